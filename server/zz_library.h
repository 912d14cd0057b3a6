// CzzLibrary: one loaded service library and the exports found in it.
//
// The worker's library cache keeps every library loaded for the life of the
// process under the file it was loaded from (cacheKey), so every spelling of
// one name shares one entry; nothing is ever unloaded, so a changed library
// takes effect after a restart.
//
// Threads: construct under CzzLocks::worker() (a library's start-up code runs
// under it); resolve takes that lock itself for the entry cache.
#pragma once
#include "base/zz_log.h"
#include "platform/zz_module.h"

#include <map>
#include <string>

class CzzLibrary
{
public:
    // Loads the library; one that cannot be loaded (missing, unresolved
    // symbols) or whose name is refused (CzzWorkerThread::refusedScript) is
    // CzzLogException 404 "'%s' not found".
    explicit CzzLibrary(const std::string& name);
    virtual ~CzzLibrary() = default;
    CzzLibrary(const CzzLibrary&) = delete;
    CzzLibrary& operator=(const CzzLibrary&) = delete;

    // The library cache's key for a script name: the canonical path of the file
    // it loads, or the name itself when the system's library path is left to
    // find it. A refused name fails as the constructor refuses it.
    static std::string cacheKey(const std::string& name);

    // The export of that name; a missing one, a C++ name ("_Z...") or one with
    // a NUL byte is CzzLogException 500 "Entry '%s' not found in script %s",
    // asked again at the next call.
    FARPROC resolve(const std::string& entry);

    const std::string& name() const { return name_; }

private:
    HMODULE module_;
    std::string name_;
    std::map<std::string, FARPROC> entries_;
    CzzLog log_;
};
