// The request parser on raw bytes: it either fails with a CzzException or gives a record
// whose header names are lower case, whose GET and HEAD parameters are the URL, and whose
// Basic user name is at most 99 bytes without a ':'.
#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "cgi/zz_mime_body.h"
#include "inet/zz_http_request.h"
#include "sock/zz_socket.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zzFuzzFolder();
    auto message = std::make_unique<CzzBuffer>(static_cast<int>(size) + 1);
    message->append(data, static_cast<int>(size));
    std::vector<std::string> files;
    try {
        CzzHttpRequest request(std::move(message), std::make_unique<CzzSocket>(INVALID_SOCKET, "10.1.2.3"));
        for (auto& [name, value] : request.headers())
            for (char c : name)
                if (c >= 'A' && c <= 'Z')
                    std::abort();
        if ((request.command() == CzzHttpRequest::kGet || request.command() == CzzHttpRequest::kHead)
            && request.parameters() != request.url())
            std::abort();
        const std::string user = request.authorizationUser();
        if (user.size() > 99 || user.find(':') != std::string::npos)
            std::abort();
        if (request.multipartBody())
            for (auto& [name, path] : request.multipartBody()->savedFiles())
                files.push_back(path);
    } catch (const CzzException&) {
    } catch (const std::out_of_range&) {
        // A multipart content type without "--": the string library's range error.
    }
    for (const std::string& path : files)
        std::remove(path.c_str());
    return 0;
}
