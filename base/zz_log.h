// CzzLog: holder of the process's one log session.
//
// Every class that logs keeps a CzzLog member. The first live holder opens the
// session, the last one to go closes it; a holder made while others live joins
// the open session whatever name it passes. All holders share the handle and
// the count, guarded by CzzLocks::sharedLog(); any thread may log, and the
// logging library orders the records (a record below the level takes no lock).
// CzzLog takes no other lock while it holds that one.
#pragma once
#include <cstdarg>

class CzzLog
{
public:
    CzzLog();                                   // session "Default"
    explicit CzzLog(const char* sessionName);   // logInitEx
    CzzLog(const char* sessionName, const char* settingsFile);  // logInitExEx
    CzzLog(const CzzLog&);
    CzzLog& operator=(const CzzLog&) = default;
    virtual ~CzzLog();

    // One record of level (0 Debug .. 5 Fatal Error) with error code, the
    // caller's source line and file; returns the logging library's result.
    // A record below the session's level costs no formatting.
    int log(int level, int code, int line, const char* file, const char* format, ...) const
        __attribute__((format(printf, 6, 7)));
    int vlog(int level, int code, int line, const char* file, const char* format, va_list args) const
        __attribute__((format(printf, 6, 0)));

    // Number of live holders (for tests and diagnostics).
    static int holders();

private:
    static void acquire(const char* sessionName, const char* settingsFile);
};
