// Form data and query strings: decoding reads only the given bytes and gives what a
// plain reading of the rules gives (split at "&", "+" as blank, %XX, the name before the
// first "=", the last of a name wins); a query string reaches CzzCgi the same way.
#include "cgi/zz_cgi.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

std::map<std::string, std::string> plainReading(const std::string& text)
{
    std::map<std::string, std::string> vars;
    size_t start = 0;
    for (;;) {
        size_t amp = text.find('&', start);
        std::string segment = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::string decoded;
        for (size_t i = 0; i < segment.size(); ++i) {
            if (segment[i] == '+')
                decoded += ' ';
            else if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
                decoded += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
                i += 2;
            } else
                decoded += segment[i];
        }
        size_t eq = decoded.find('=');
        vars[eq == std::string::npos ? decoded : decoded.substr(0, eq)] =
            eq == std::string::npos ? decoded : decoded.substr(eq + 1);
        if (amp == std::string::npos)
            return vars;
        start = amp + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zzFuzzFolder();
    const char* text = reinterpret_cast<const char*>(data);
    std::map<std::string, std::string> vars;
    // The fuzzer's buffer ends exactly after the bytes: a read beyond them shows.
    CzzCgi::decodeForm(text, size, vars);
    const std::string bytes(text, size);
    if (vars != plainReading(bytes))
        std::abort();

    if (bytes.find('\0') == std::string::npos) {
        ::setenv("REQUEST_METHOD", "GET", 1);
        ::setenv("QUERY_STRING", bytes.c_str(), 1);
        CzzCgi cgi;
        if (cgi.variables() != vars)
            std::abort();
    }
    return 0;
}
