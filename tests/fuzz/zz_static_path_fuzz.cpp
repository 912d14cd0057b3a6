// Static path resolution of any URL: a path it gives lies below the document root or
// below the folder of the URL's alias, as the system will open it (slashes, UTF-8,
// cut at a NUL); anything else is a CzzException (404 or a missing alias).
#include "tests/fuzz/zz_fuzz_config.h"
#include "tests/fuzz/zz_fuzz_support.h"
#include "base/zz_exception.h"
#include "platform/zz_text.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string opened(const std::string& path)
{
    std::string os = zzOsPath(path);
    os.resize(std::char_traits<char>::length(os.c_str()));
    return std::filesystem::path(os).lexically_normal().string();
}

bool below(const std::string& path, const std::string& folder)
{
    const std::string root = opened(folder) + "/";
    return path.compare(0, root.size(), root) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool configured = [] {
        zzFuzzConfig(kFuzzKestoIni);
        const std::string& dir = zzFuzzFolder();
        // Some variants exist, so every candidate of the lookup is taken somewhere.
        for (const char* folder : {"/htdocs/sv/blue", "/htdocs/relpics/sv", "/pics/sv/blue"})
            std::filesystem::create_directories(dir + folder);
        return true;
    }();
    (void)configured;
    const std::string dir = zzFuzzFolder();
    std::string url(reinterpret_cast<const char*>(data), size);
    CzzFuzzWorker worker(zzFuzzRequest("GET / HTTP/1.0\r\n\r\n"));
    try {
        const std::string path = opened(worker.resolvePath(url));
        // Setting names match without regard to case and blanks around them (/IMAGES is
        // the alias /images) and are texts (a zero byte ends one).
        std::string segment = url.substr(0, url.find('/', 1));
        segment.resize(std::char_traits<char>::length(segment.c_str()));
        const size_t last = segment.find_last_not_of(" \t\r\n\v\f");
        segment.erase(last == std::string::npos ? 0 : last + 1);
        segment.erase(0, segment.find_first_not_of(" \t\r\n\v\f"));
        for (char& ch : segment)
            ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        if (!below(path, dir + "/htdocs") && !(segment == "/images" && below(path, dir + "/pics")))
            std::abort();
    } catch (const CzzException&) {
    }
    return 0;
}
