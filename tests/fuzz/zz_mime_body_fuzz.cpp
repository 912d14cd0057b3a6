// Multipart bodies: the first line of the input is the content-type line, the rest the
// body. Parsing reads only the body's bytes, element names are lower case, and every file
// written lies in the upload folder (the boundary comes from the client).
#include "base/zz_exception.h"
#include "cgi/zz_mime_body.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zzFuzzFolder();
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* eol = static_cast<const char*>(std::memchr(bytes, '\n', size));
    const size_t typeLength = eol ? static_cast<size_t>(eol - bytes) : size;
    const std::string contentType(bytes, typeLength);
    const size_t bodyStart = eol ? typeLength + 1 : size;
    // A copy of exactly the body's size, so a read past its end shows.
    std::vector<char> body(bytes + bodyStart, bytes + size);

    std::vector<std::string> files;
    try {
        CzzMimeBody mime(body.data(), static_cast<int>(body.size()), contentType);
        for (auto& [name, value] : mime.elements())
            for (char c : name)
                if (c >= 'A' && c <= 'Z')
                    std::abort();
        const std::string folder = CzzMimeBody::uploadFolder() + "/";
        for (auto& [name, path] : mime.savedFiles()) {
            if (path.compare(0, folder.size(), folder) != 0 || path.find('/', folder.size()) != std::string::npos
                || path.find("..") != std::string::npos)
                std::abort();
            files.push_back(path);
        }
    } catch (const CzzException&) {
    } catch (const std::out_of_range&) {
        // A content type without "--": the string library's range error.
    }
    for (const std::string& path : files)
        std::remove(path.c_str());
    return 0;
}
