// Basic credentials as the worker checks them: the input is the "authorization" value,
// or (first byte odd) the bytes a client would encode after "Basic ". Only the one user
// (in any letter case) with her password is let in; the access log's user name decoder never goes beyond
// its 99 bytes.
#include "tests/fuzz/zz_fuzz_config.h"
#include "tests/fuzz/zz_fuzz_support.h"
#include "base/zz_exception.h"
#include "inet/zz_http_request.h"

#include <cstdlib>
#include <string>

namespace {

std::string base64(const std::string& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool configured = (zzFuzzConfig(kFuzzKestoIni), true);
    (void)configured;
    if (size < 1)
        return 0;
    std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        value = "Basic " + base64(value);
    // A header value holds no line end; the parser would have split it there.
    if (value.find_first_of("\r\n") != std::string::npos)
        return 0;
    std::unique_ptr<CzzHttpRequest> request;
    try {
        request = zzFuzzRequest("GET /a.html HTTP/1.0\r\nAuthorization: " + value + "\r\n\r\n");
    } catch (const CzzException&) {
        return 0;  // a GET whose header line names the multipart encoding
    }
    const std::string logged = request->authorizationUser();
    if (logged.size() > 99 || logged.find(':') != std::string::npos)
        std::abort();
    CzzFuzzWorker worker(std::move(request));
    // User names match the settings without regard to case, as setting names do.
    std::string user = worker.authenticate() ? worker.userName() : "anna";
    for (char& c : user)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (user != "anna")
        std::abort();
    return 0;
}
