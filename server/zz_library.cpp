#include "server/zz_library.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"

#include <cctype>

namespace
{
const char* const kFile = "zz_library";

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A name that could reach a library outside the CGI folder: a ".." segment, a
// drive letter, or a leading "\" or "/".
bool refusedName(const std::string& name)
{
    if (name.empty() || isSeparator(name[0]))
        return true;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        return true;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || isSeparator(name[i])) {
            if (i - start == 2 && name.compare(start, 2, "..") == 0)
                return true;
            start = i + 1;
        }
    }
    return false;
}
}  // namespace

CzzLibrary::CzzLibrary(const std::string& name) : module_(nullptr), name_(name)
{
    log_.log(0, 0, 11, kFile, "Loading library: %s", name.c_str());
    module_ = refusedName(name) ? nullptr : LoadLibraryA(name.c_str());
    if (!module_) {
        log_.log(0, 0, 15, kFile, "%s", zzModuleErrorText());
        throw CzzLogException(16, kFile, 404, zzFormat("'%s' not found", name.c_str()));
    }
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
    FARPROC address = GetProcAddress(module_, entry.c_str());
    if (!address)
        throw CzzLogException(37, kFile, 500,
                              zzFormat("Entry '%s' not found in script %s", entry.c_str(), name_.c_str()));
    entries_.emplace(entry, address);
    return address;
}
