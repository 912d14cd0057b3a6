#include "server/zz_library.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "server/zz_worker_thread.h"

namespace
{
const char* const kFile = "zz_library";

[[noreturn]] void throwNotFound(const std::string& name)
{
    throw CzzLogException(16, kFile, 404, zzFormat("'%s' not found", name.c_str()));
}
}  // namespace

CzzLibrary::CzzLibrary(const std::string& name) : module_(nullptr), name_(name)
{
    log_.log(0, 0, 11, kFile, "Loading library: %s", name.c_str());
    module_ = CzzWorkerThread::refusedScript(name) ? nullptr : LoadLibraryA(name.c_str());
    if (!module_) {
        log_.log(0, 0, 15, kFile, "%s", zzModuleErrorText());
        throwNotFound(name);
    }
}

std::string CzzLibrary::cacheKey(const std::string& name)
{
    if (CzzWorkerThread::refusedScript(name))
        throwNotFound(name);
    // A canonical path begins with "/", which no accepted name does.
    std::string file = zzModuleFile(name.c_str());
    return file.empty() ? name : file;
}

FARPROC CzzLibrary::resolve(const std::string& entry)
{
    CzzLockGuard guard(CzzLocks::worker());
    log_.log(0, 0, 28, kFile, "Trying to access service %s!%s()", name_.c_str(), entry.c_str());
    auto it = entries_.find(entry);
    if (it != entries_.end()) {
        log_.log(0, 0, 40, kFile, "Service %s!%s() was in the cache", name_.c_str(), entry.c_str());
        return it->second;
    }
    log_.log(0, 0, 32, kFile, "Resolving service %s!%s()", name_.c_str(), entry.c_str());
    // Services have plain C names: a C++ name ("_Z...") is one of the template
    // and inline functions every C++ library exports, never to be called with a
    // service's arguments. A name with a NUL byte is none an export can have,
    // and each would be a cache entry of its own.
    const bool plain = entry.compare(0, 2, "_Z") != 0 && entry.find('\0') == std::string::npos;
    FARPROC address = plain ? GetProcAddress(module_, entry.c_str()) : nullptr;
    if (!address)
        throw CzzLogException(37, kFile, 500,
                              zzFormat("Entry '%s' not found in script %s", entry.c_str(), name_.c_str()));
    entries_.emplace(entry, address);
    return address;
}
