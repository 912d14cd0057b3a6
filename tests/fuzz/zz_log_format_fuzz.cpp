// The logging library's format check and length estimate on any format text with
// values of the types its conversions take (up to four of them): the estimate is never
// below what the text formats to, and the whole message path (check, limits, work
// area, cut, a session that writes nowhere) takes it.
#include "logging/dasklog.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

enum Kind { kInt, kUnsigned, kDouble, kText };

struct Value
{
    Kind kind = kInt;
    int i = 0;
    unsigned u = 0;
    double d = 0;
    std::string s;
};

HLOG g_log = -1;

// The conversions before the first unsupported one; false when there is one.
bool conversions(const std::string& format, std::vector<Kind>& kinds)
{
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        char c = i + 1 < format.size() ? format[i + 1] : '\0';
        if (c == '%') {
            ++i;
            continue;
        }
        if (c == 'd' || c == 'i') kinds.push_back(kInt);
        else if (c == 'u') kinds.push_back(kUnsigned);
        else if (c == 'f') kinds.push_back(kDouble);
        else if (c == 's') kinds.push_back(kText);
        else if (c == 'l' && i + 2 < format.size() && format[i + 2] == 'd') {
            kinds.push_back(kInt);
            ++i;
        } else
            return false;
        ++i;
    }
    return true;
}

template <typename... A>
void check(const std::string& format, bool supported, A... a)
{
    const int32_t estimate = logLen(format.c_str(), a...);
    logMsg(g_log, 2, 0, 1, "zz_log_format_fuzz", format.c_str(), a...);
    if (!supported)
        return;
    // The standard library's reading of the same text; its ld takes a long.
    std::string standard;
    for (size_t i = 0; i < format.size(); ++i) {
        standard += format[i];
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'l')
                ++i;
            else if (format[i + 1] == '%')
                standard += format[++i];
        }
    }
    // The format is the input under test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int printed = std::snprintf(nullptr, 0, standard.c_str(), a...);
#pragma GCC diagnostic pop
    if (estimate < printed)
        std::abort();
}

template <typename... A>
void call(const std::string& format, bool supported, const std::vector<Value>& values, size_t next, A... a)
{
    if constexpr (sizeof...(A) < 4) {
        if (next < values.size()) {
            const Value& v = values[next];
            switch (v.kind) {
            case kInt: return call(format, supported, values, next + 1, a..., v.i);
            case kUnsigned: return call(format, supported, values, next + 1, a..., v.u);
            case kDouble: return call(format, supported, values, next + 1, a..., v.d);
            case kText: return call(format, supported, values, next + 1, a..., v.s.c_str());
            }
        }
    }
    check(format, supported, a...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_log < 0) {
        const std::string ini = zzFuzzFolder() + "/log.ini";
        std::ofstream(ini) << "[fuzz]\nlevel=0\ndestination=6\n";
        if (!logInitExEx(&g_log, "fuzz", ini.c_str()))
            std::abort();
    }
    FuzzedDataProvider input(data, size);
    const std::string format = input.ConsumeRandomLengthString(2000);
    std::vector<Kind> kinds;
    const bool supported = conversions(format, kinds);
    if (kinds.size() > 4)
        return 0;
    std::vector<Value> values;
    for (Kind k : kinds) {
        Value v;
        v.kind = k;
        switch (k) {
        case kInt: v.i = input.ConsumeIntegral<int>(); break;
        case kUnsigned: v.u = input.ConsumeIntegral<unsigned>(); break;
        case kDouble: v.d = input.ConsumeFloatingPoint<double>(); break;
        case kText: v.s = input.ConsumeRandomLengthString(2000); break;
        }
        values.push_back(std::move(v));
    }
    call(format, supported, values, 0);
    // The logged records of level 4 and 5 are not made here; nothing to pop.
    return 0;
}
