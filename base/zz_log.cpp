#include "base/zz_log.h"
#include "base/zz_lock.h"
#include "logging/dasklog.h"
#include <cstdint>

namespace {
// Shared by every holder; guarded by CzzLocks::sharedLog(). Constant-initialised.
HLOG sessionHandle = 0;
uint16_t holderCount = 0;
} // namespace

void CzzLog::acquire(const char* sessionName, const char* settingsFile)
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    if (holderCount++ == 0) {
        if (settingsFile)
            logInitExEx(&sessionHandle, sessionName, settingsFile);
        else
            logInitEx(&sessionHandle, sessionName);
    }
}

CzzLog::CzzLog() { acquire("Default", nullptr); }
CzzLog::CzzLog(const char* sessionName) { acquire(sessionName, nullptr); }
CzzLog::CzzLog(const char* sessionName, const char* settingsFile) { acquire(sessionName, settingsFile); }

CzzLog::CzzLog(const CzzLog&)
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    ++holderCount;
}

CzzLog::~CzzLog()
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    if (--holderCount == 0)
        logFree(sessionHandle);
}

int CzzLog::log(int level, int code, int line, const char* file, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    int result = vlog(level, code, line, file, format, args);
    va_end(args);
    return result;
}

int CzzLog::vlog(int level, int code, int line, const char* file, const char* format, va_list args) const
{
    // No lock here: this holder keeps the session open (the handle cannot change
    // under it), and the logging library orders the writes itself. A record
    // below the session's level thus takes no lock at all.
    return logvMsg(sessionHandle, level, code, line, file, format, args);
}

int CzzLog::holders()
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    return holderCount;
}
