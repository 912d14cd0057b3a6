// The clock.
#pragma once
#include "platform/zz_types.h"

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
