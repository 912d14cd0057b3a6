// The INI reader on any file: the input is a section name, a key name and a buffer size
// (one line each), then the file's bytes. A value comes back zero-ended within the
// buffer, its count is its length, and the cached reader (256 bytes) gives the same text.
#include "base/zz_exception.h"
#include "base/zz_thread_safe_config.h"
#include "platform/zz_profile.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string line(const std::string& text, size_t& at)
{
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
        end = text.size();
    std::string out = text.substr(at, end - at);
    at = end < text.size() ? end + 1 : end;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string file = zzFuzzFolder() + "/fuzz.ini";
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string section = line(input, at);
    const std::string key = line(input, at);
    const DWORD bufferSize = static_cast<DWORD>(std::atoi(line(input, at).c_str())) % 300 + 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input.substr(at);

    std::vector<char> buffer(bufferSize, '\x7f');
    DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buffer.data(), bufferSize, file.c_str());
    if (n >= bufferSize || buffer[n] != '\0' || std::strlen(buffer.data()) != n)
        std::abort();
    const std::string value(buffer.data(), n);
    GetPrivateProfileIntA(section.c_str(), key.c_str(), -1, file.c_str());

    CzzThreadSafeConfig config(file);
    try {
        const std::string cached = config.get(section, key);
        if (bufferSize == 256 && cached != value)
            std::abort();
    } catch (const CzzException&) {
    }
    return 0;
}
