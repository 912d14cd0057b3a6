#include "platform/zz_time.h"

#include <ctime>

void GetLocalTime(SYSTEMTIME* t)
{
    if (!t)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt;
    localtime_r(&ts.tv_sec, &lt);
    t->wYear = static_cast<WORD>(lt.tm_year + 1900);
    t->wMonth = static_cast<WORD>(lt.tm_mon + 1);
    t->wDayOfWeek = static_cast<WORD>(lt.tm_wday);
    t->wDay = static_cast<WORD>(lt.tm_mday);
    t->wHour = static_cast<WORD>(lt.tm_hour);
    t->wMinute = static_cast<WORD>(lt.tm_min);
    t->wSecond = static_cast<WORD>(lt.tm_sec);
    t->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}
