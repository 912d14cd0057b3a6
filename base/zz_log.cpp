#include "base/zz_log.h"
#include "base/zz_lock.h"
#include <cstdint>

namespace {
// Shared by every holder; guarded by CzzLocks::sharedLog(). Constant-initialised.
int32_t sessionHandle = 0;
uint16_t holderCount = 0;
} // namespace

void CzzLog::acquire(const char* sessionName, const char* settingsFile)
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    (void)sessionName;
    (void)settingsFile;
    (void)sessionHandle;
    ++holderCount;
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
    --holderCount;
}

int CzzLog::log(int level, int code, int line, const char* file, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    int result = vlog(level, code, line, file, format, args);
    va_end(args);
    return result;
}

int CzzLog::vlog(int, int, int, const char*, const char*, va_list) const
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    return 0;
}

int CzzLog::holders()
{
    CzzLockGuard guard(CzzLocks::sharedLog());
    return holderCount;
}
