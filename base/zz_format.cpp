/*
 * Builds new strings by formatting or by going through a text byte by byte, and reads numbers with
 * limits instead of overflow; the caller's texts stay unchanged.
 */
#include "base/zz_format.h"
#include <cstdlib>
#include <cctype>
#include <cstdio>

std::string zzFormatV(const char* format, va_list args)
{
    if (!format)
        return std::string();
    char work[4096];
    int n = std::vsnprintf(work, sizeof work, format, args);
    if (n < 0)
        return std::string();
    // vsnprintf returns the full length, not what fitted: for 5000 characters n is 5000 and 4095
    // are kept, the last place holding the terminator.
    return std::string(work, n < static_cast<int>(sizeof work) ? n : sizeof work - 1);
}

std::string zzFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = zzFormatV(format, args);
    va_end(args);
    return text;
}

std::string zzLowerCopy(const std::string& text)
{
    std::string copy(text);
    for (char& c : copy)
        c = zzLower(c);
    return copy;
}

std::string zzUpperCopy(const std::string& text)
{
    std::string copy(text);
    for (char& c : copy)
        c = zzUpper(c);
    return copy;
}

std::string zzHtmlEscape(const std::string& text)
{
    if (text.find_first_of("&<>\"'") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size() + 16);
    // One pass over the source, so the & of a new entity is not escaped again: "a<b" becomes
    // "a&lt;b".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

int32_t zzDecimal(const char* text)
{
    // strtoll stops at the 64-bit limits itself, so longer digit runs are held too: "3000000000"
    // gives 2147483647.
    long long n = std::strtoll(text, nullptr, 10);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}
