#include "inet/zz_http_date.h"

#include <cstdio>
#include <cstring>

namespace
{
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t daysFromCivil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// A cursor over the text; every read fails softly (ok_ false) rather than throws.
class Reader
{
public:
    explicit Reader(const std::string& text) : p_(text.c_str()), end_(text.c_str() + text.size()) {}

    bool literal(const char* word)
    {
        const size_t n = std::strlen(word);
        if (!ok_ || static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return ok_ = false;
        p_ += n;
        return true;
    }
    // Exactly count digits (count 0: one or more, at most 9).
    int digits(int count)
    {
        int value = 0, n = 0;
        while (ok_ && p_ < end_ && *p_ >= '0' && *p_ <= '9' && (count == 0 ? n < 9 : n < count)) {
            value = value * 10 + (*p_++ - '0');
            ++n;
        }
        if (n == 0 || (count != 0 && n != count))
            ok_ = false;
        return value;
    }
    int month()
    {
        for (int i = 0; i < 12; ++i)
            if (end_ - p_ >= 3 && std::memcmp(p_, kMonths[i], 3) == 0) {
                p_ += 3;
                return i + 1;
            }
        ok_ = false;
        return 0;
    }
    bool oneOf(const char* const* words, int count)
    {
        for (int i = 0; i < count; ++i) {
            const size_t n = std::strlen(words[i]);
            if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, words[i], n) == 0) {
                p_ += n;
                return true;
            }
        }
        return ok_ = false;
    }
    bool peek(char c) const { return ok_ && p_ < end_ && *p_ == c; }
    bool atEnd() const { return ok_ && p_ == end_; }
    bool ok() const { return ok_; }

private:
    const char* p_;
    const char* end_;
    bool ok_ = true;
};

int64_t seconds(int64_t year, int month, int day, int hour, int minute, int second)
{
    static const int kLength[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > kLength[month - 1] || hour > 23 || minute > 59 || second > 60)
        return -1;
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// "hh:mm:ss"
bool clock(Reader& r, int& h, int& m, int& s)
{
    h = r.digits(2);
    r.literal(":");
    m = r.digits(2);
    r.literal(":");
    s = r.digits(2);
    return r.ok();
}
}  // namespace

std::string CzzHttpDate::format(int64_t t)
{
    if (t < 0)
        t = 0;
    const int64_t days = t / 86400;
    const int64_t rest = t % 86400;
    int64_t y;
    int m, d;
    civilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[(days + 4) % 7], d,
                  kMonths[m - 1], static_cast<long long>(y), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

int64_t CzzHttpDate::parse(const std::string& text)
{
    int h, mi, s;
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        Reader r(text);
        if (r.oneOf(kDays, 7) && r.literal(", ")) {
            const int d = r.digits(2);
            r.literal(" ");
            const int m = r.month();
            r.literal(" ");
            const int y = r.digits(4);
            r.literal(" ");
            if (clock(r, h, mi, s) && r.literal(" GMT") && r.atEnd())
                return seconds(y, m, d, h, mi, s);
            return -1;
        }
    }
    {
        // Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year is the one within 50 years of 2000.
        Reader r(text);
        if (r.oneOf(kLongDays, 7) && r.literal(", ")) {
            const int d = r.digits(2);
            r.literal("-");
            const int m = r.month();
            r.literal("-");
            int y = r.digits(2);
            y += y < 50 ? 2000 : 1900;
            r.literal(" ");
            if (clock(r, h, mi, s) && r.literal(" GMT") && r.atEnd())
                return seconds(y, m, d, h, mi, s);
            return -1;
        }
    }
    // Sun Nov  6 08:49:37 1994
    Reader r(text);
    if (!r.oneOf(kDays, 7) || !r.literal(" "))
        return -1;
    const int m = r.month();
    r.literal(" ");
    if (r.peek(' '))
        r.literal(" ");
    const int d = r.digits(0);
    r.literal(" ");
    clock(r, h, mi, s);
    r.literal(" ");
    const int y = r.digits(4);
    if (!r.atEnd() || d > 31)
        return -1;
    return seconds(y, m, d, h, mi, s);
}
