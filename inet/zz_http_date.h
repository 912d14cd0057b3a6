// CzzHttpDate: the HTTP date of the reply headers (Last-Modified) and of the
// request headers that carry one (If-Modified-Since).
//
// Plain arithmetic on seconds since 1970, UTC: no time zone, no lock, no
// shared state; any thread.
#pragma once
#include <cstdint>
#include <string>

class CzzHttpDate
{
public:
    // "Fri, 01 Jan 2027 14:20:38 GMT" (IMF-fixdate); times before 1970 read as 1970.
    static std::string format(int64_t seconds);
    // Seconds since 1970 of a date in any of the three forms HTTP/1.0 clients
    // send: IMF-fixdate, RFC 850 ("Friday, 01-Jan-27 14:20:38 GMT") and
    // asctime ("Fri Jan  1 14:20:38 2027"); -1 for anything else.
    static int64_t parse(const std::string& text);
};
