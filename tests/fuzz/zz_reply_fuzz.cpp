// A reply made from a program's output, read back by a client: the status is 200, every
// header line is one "name: value" line (no line end of the program's gets into one),
// and the body is the output after the first header-block end (all of it when there is
// none), followed by CR LF CR LF.
#include "tests/fuzz/zz_fuzz_config.h"
#include "tests/fuzz/zz_fuzz_support.h"
#include "inet/zz_http_request.h"

#include <cstdlib>
#include <cstring>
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
        worker.replyFromOutput(output.data(), static_cast<int>(output.size()), "", 1087);
    }
    const std::string reply = readAll(c.client);
    closesocket(c.client);

    const size_t headerEnd = reply.find("\r\n\r\n");
    if (reply.compare(0, 17, "HTTP/1.0 200 OK\r\n") != 0 || headerEnd == std::string::npos)
        std::abort();
    for (size_t at = 17; at < headerEnd;) {
        size_t end = reply.find("\r\n", at);
        const std::string line = reply.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string::npos || line.find(": ") == std::string::npos)
            std::abort();
        at = end + 2;
    }
    if (reply.substr(headerEnd + 4) != expectedBody(output) + "\r\n\r\n")
        std::abort();
    return 0;
}
