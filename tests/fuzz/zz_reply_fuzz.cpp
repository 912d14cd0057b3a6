// A reply made from a program's output, read back by a client: the status line is
// "HTTP/1.0 " and three digits, every header line is one "name: value" line (no line end
// of the program's gets into one), there is one length header, and the body is the output
// after the first header-block end (all of it when there is none), followed by CR LF CR LF
// (none for a 304).
// Output whose Status line is no status is a CzzException 500 and sends nothing.
#include "tests/fuzz/zz_fuzz_config.h"
#include "tests/fuzz/zz_fuzz_support.h"
#include "base/zz_exception.h"
#include "inet/zz_http_request.h"

#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

std::string expectedBody(const std::string& out)
{
    for (size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 4, "\r\n\r\n") == 0 || out.compare(i, 4, "\n\r\n\r") == 0)
            return out.substr(i + 4);
        if (out.compare(i, 2, "\n\n") == 0 || out.compare(i, 2, "\r\r") == 0)
            return out.substr(i + 2);
    }
    return out;
}

std::string readAll(int fd)
{
    std::string got;
    char buffer[16384];
    for (int n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        got.append(buffer, n);
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool configured = (zzFuzzConfig(kFuzzKestoIni), true);
    (void)configured;
    const std::string output(reinterpret_cast<const char*>(data), size);
    CzzFuzzConnection c = zzFuzzConnect();
    {
        CzzFuzzWorker worker(zzFuzzRequest("GET /cgi-bin/x.cgi HTTP/1.0\r\n\r\n", std::move(c.accepted)));
        try {
            worker.replyFromOutput(output.data(), static_cast<int>(output.size()), "", 1087);
        } catch (const CzzException& e) {
            if (e.code() != 500)
                std::abort();
        }
    }
    const std::string reply = readAll(c.client);
    closesocket(c.client);

    if (reply.empty())
        return 0;
    const size_t headerEnd = reply.find("\r\n\r\n");
    const size_t statusEnd = reply.find("\r\n");
    if (reply.compare(0, 9, "HTTP/1.0 ") != 0 || headerEnd == std::string::npos || statusEnd < 12 ||
        !std::isdigit(static_cast<unsigned char>(reply[9])) || !std::isdigit(static_cast<unsigned char>(reply[10])) ||
        !std::isdigit(static_cast<unsigned char>(reply[11])) || reply[12] != ' ')
        std::abort();
    int lengths = 0;
    for (size_t at = statusEnd + 2; at < headerEnd;) {
        size_t end = reply.find("\r\n", at);
        const std::string line = reply.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string::npos || line.find(": ") == std::string::npos)
            std::abort();
        if (strncasecmp(line.c_str(), "content-length: ", 16) == 0)
            ++lengths;
        at = end + 2;
    }
    if (lengths != 1)
        std::abort();
    // A 304 (a program's "Status: 304") carries no body.
    const std::string body = reply.compare(9, 3, "304") == 0 ? "" : expectedBody(output) + "\r\n\r\n";
    if (reply.substr(headerEnd + 4) != body)
        std::abort();
    return 0;
}
