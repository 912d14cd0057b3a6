// The message format: a few conversions, formatted and measured in one pass. Integers
// are 32-bit whatever the platform's long, as the callers' format texts expect.
#include <cstdio>
#include <cstring>

#include "logging/zz_log_table.h"

namespace {

struct CzzLogSink {
    char* out;
    size_t cap;
    size_t used;  // characters produced, kept or not

    void put(const char* s, size_t n)
    {
        if (out && used < cap) {
            size_t k = n < cap - used ? n : cap - used;
            memcpy(out + used, s, k);
        }
        used += n;
    }
};

}  // namespace

int32_t zzLogFormat(const char* format, va_list args, char* out, size_t cap)
{
    CzzLogSink sink{out, cap, 0};
    size_t extra = 0;  // the estimate counts %% as two characters and %ld as its value plus one
    char num[512];
    const char* p = format;
    while (*p) {
        const char* pct = strchr(p, '%');
        if (!pct) {
            sink.put(p, strlen(p));
            break;
        }
        sink.put(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        int n;
        switch (*p) {
        case '%':
            sink.put("%", 1);
            ++extra;
            ++p;
            continue;
        case 'd':
        case 'i':
            n = snprintf(num, sizeof num, "%d", va_arg(args, int));
            break;
        case 'u':
            n = snprintf(num, sizeof num, "%u", va_arg(args, unsigned));
            break;
        case 'f':
            n = snprintf(num, sizeof num, "%f", va_arg(args, double));
            break;
        case 'l':
            if (p[1] != 'd')
                return -1;
            ++p;
            ++extra;
            n = snprintf(num, sizeof num, "%d", va_arg(args, int));
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "(null)";
            sink.put(s, strlen(s));
            ++p;
            continue;
        }
        default:
            return -1;
        }
        // a double too wide for num is still counted whole
        sink.put(num, static_cast<size_t>(n) < sizeof num ? static_cast<size_t>(n) : sizeof num - 1);
        if (static_cast<size_t>(n) >= sizeof num)
            sink.used += static_cast<size_t>(n) - (sizeof num - 1);
        ++p;
    }
    if (out)
        out[sink.used < cap ? sink.used : cap] = '\0';
    size_t estimate = sink.used + extra;
    return estimate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(estimate);
}

extern "C" int32_t vlogLen(const char* format, va_list args)
{
    if (!format)
        return 0;
    va_list copy;
    va_copy(copy, args);
    int32_t n = zzLogFormat(format, copy, nullptr, 0);
    va_end(copy);
    return n < 0 ? 0 : n;
}

extern "C" int32_t logLen(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t n = vlogLen(format, args);
    va_end(args);
    return n;
}
