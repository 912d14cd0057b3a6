// The clock.
#pragma once
#include "platform/zz_types.h"

#include <ctime>

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// Local wall-clock time with milliseconds (clock_gettime + localtime_r).
void GetLocalTime(SYSTEMTIME* time);

// The instant broken down as local time and as UTC (localtime_r, gmtime_r; either
// may be null). The calling thread keeps the last second it asked for, so the
// conversions run once a second rather than once a call; a time zone set since
// (tzset) is taken at once.
void zzBreakDownTime(std::time_t now, std::tm* local, std::tm* utc);
