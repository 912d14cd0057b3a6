/*
 * Turns the system clock into calendar fields, keeping the last converted second per thread so
 * that repeated calls within it skip the C library's conversions. GetLocalTime passes the seconds
 * through zzBreakDownTime and takes the milliseconds straight from the timespec.
 */
#include "platform/zz_time.h"

#include <ctime>
#include <cstring>

namespace {

// What the conversion to local time depends on besides the instant.
struct Zone
{
    long offset;
    int summer;
    const char* name;
    // Names are compared by address, not by text.
    bool operator==(const Zone& o) const { return offset == o.offset && summer == o.summer && name == o.name; }
};

Zone currentZone() { return Zone{timezone, daylight, tzname[0]}; }

struct BrokenDown
{
    // A first call for -1 still converts: the null name in the empty zone differs from tzname[0].
    std::time_t at = -1;
    Zone zone{};
    std::tm local{};
    std::tm utc{};
};

}  // namespace

void zzBreakDownTime(std::time_t now, std::tm* local, std::tm* utc)
{
    thread_local BrokenDown last;
    if (now != last.at || !(currentZone() == last.zone)) {
        localtime_r(&now, &last.local);
        gmtime_r(&now, &last.utc);
        // localtime_r may have read the zone for the first time
        last.zone = currentZone();
        last.at = now;
    }
    if (local)
        *local = last.local;
    if (utc)
        *utc = last.utc;
}

void GetLocalTime(SYSTEMTIME* t)
{
    if (!t)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt;
    zzBreakDownTime(ts.tv_sec, &lt, nullptr);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    t->wYear = static_cast<WORD>(lt.tm_year + 1900);
    t->wMonth = static_cast<WORD>(lt.tm_mon + 1);
    t->wDayOfWeek = static_cast<WORD>(lt.tm_wday);
    t->wDay = static_cast<WORD>(lt.tm_mday);
    t->wHour = static_cast<WORD>(lt.tm_hour);
    t->wMinute = static_cast<WORD>(lt.tm_min);
    t->wSecond = static_cast<WORD>(lt.tm_sec);
    t->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}
