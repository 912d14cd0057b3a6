#include "base/zz_lock.h"

CzzCriticalSection::CzzCriticalSection() { InitializeCriticalSection(&cs_); }
CzzCriticalSection::~CzzCriticalSection() { DeleteCriticalSection(&cs_); }

bool CzzCriticalSection::lock(bool)
{
    EnterCriticalSection(&cs_);
    return true;
}

void CzzCriticalSection::unlock() { LeaveCriticalSection(&cs_); }

// Made on first use and left alive at exit: threads that outlive main and
// destructors of other statics may still take them.
#define ZZ_PROCESS_LOCK(name)                                   \
    CzzCriticalSection& CzzLocks::name()                        \
    {                                                           \
        static CzzCriticalSection* lock = new CzzCriticalSection; \
        return *lock;                                           \
    }

ZZ_PROCESS_LOCK(sharedLog)
ZZ_PROCESS_LOCK(date)
ZZ_PROCESS_LOCK(config)
ZZ_PROCESS_LOCK(session)
ZZ_PROCESS_LOCK(worker)
ZZ_PROCESS_LOCK(dbPool)
ZZ_PROCESS_LOCK(dbLogin)
ZZ_PROCESS_LOCK(accessLog)

namespace {
// Every lock exists before main, so no thread races to make one.
const bool made = [] {
    CzzLocks::sharedLog();
    CzzLocks::date();
    CzzLocks::config();
    CzzLocks::session();
    CzzLocks::worker();
    CzzLocks::dbPool();
    CzzLocks::dbLogin();
    CzzLocks::accessLog();
    return true;
}();
} // namespace
