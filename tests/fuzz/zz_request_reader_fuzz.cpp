// The listener's request reader on a real loopback connection, the bytes sent in pieces
// as they would arrive: the first input byte gives the number of pieces, the next ones
// their sizes, the rest is what the client sends before it closes. The message read is a
// prefix of what was sent and holds at least the header and the body it announced;
// without a header end it is all of it (unless the header names a transfer coding,
// whose body is decoded or refused). The message then goes through the parser.
#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_log.h"
#include "cgi/zz_mime_body.h"
#include "inet/zz_http_request.h"
#include "inet/zz_request_reader.h"
#include "sock/zz_socket.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A body announced beyond this may be refused at once, as too large to hold.
constexpr long long kLargeBody = 1 << 20;

// What the reader must at least have read: the header end and the announced body;
// -1 when the announced body is large enough to be refused.
long long atLeast(const std::string& sent)
{
    size_t end = sent.find("\r\n\r\n");
    if (end == std::string::npos)
        return sent.size();
    size_t body = end + 4;
    // The first "content-length: " (any case) within the header counts; one in the body
    // may be seen or not, as the pieces fall.
    std::string lower(sent, 0, body);
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    size_t at = lower.find("content-length: ");
    if (at == std::string::npos)
        return body;
    long long length = std::atoll(lower.c_str() + at + 16);
    if (length <= 0)
        return body;
    if (length > kLargeBody)
        return -1;
    return std::min<long long>(sent.size(), body + length);
}

// The header names a transfer coding: the reader decodes or refuses the body,
// so the message is no prefix of what was sent.
bool namesCoding(const std::string& sent)
{
    std::string lower(sent, 0, std::min(sent.size(), sent.find("\r\n\r\n")));
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower.find("\ntransfer-encoding:") != std::string::npos;
}

// Whether the reader may refuse what was sent with this status.
bool mayRefuse(const std::string& sent, int status)
{
    if (namesCoding(sent) && (status == 400 || status == 413 || status == 501))
        return true;
    switch (status) {
    case 400:
    case 501: {
        // the request line: no protocol, or a method not served
        const int refused = CzzHttpRequest::refusalStatus(sent.data(), sent.size());
        return refused == status;
    }
    case 413:
        return atLeast(sent) < 0;
    case 431:
        return std::min(sent.size(), sent.find("\r\n\r\n")) > (64u << 10);
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CzzLog log("fuzz");
    static CzzRequestReader* reader = [] {
        zzFuzzFolder();
        zzFuzzListener().setBlocking(false);
        return new CzzRequestReader(zzFuzzListener(), 0, log);
    }();
    if (size < 1)
        return 0;
    size_t pieces = data[0] % 8 + 1;
    if (size < 1 + pieces)
        return 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < pieces; ++i)
        cuts.push_back(data[1 + i]);
    const std::string sent(reinterpret_cast<const char*>(data) + 1 + pieces, size - 1 - pieces);

    int client = zzFuzzConnectClient();
    if (client < 0)
        std::abort();
    std::thread sender([&] {
        size_t at = 0;
        for (size_t i = 0; at < sent.size(); ++i) {
            size_t n = i + 1 < cuts.size() ? std::min(cuts[i] * 37 + 1, sent.size() - at) : sent.size() - at;
            if (send(client, sent.data() + at, static_cast<int>(n), 0) != static_cast<int>(n))
                break;
            at += n;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        closesocket(client);
    });
    CzzRequestReader::Finished f = reader->next();
    sender.join();

    const std::string got = f.message ? std::string(f.message->data(), f.message->used()) : std::string();
    switch (f.state) {
    case CzzRequestReader::Finished::kEmpty:
        if (!sent.empty())
            std::abort();
        return 0;
    case CzzRequestReader::Finished::kFailed:
        // Nothing sent here is too slow; only an announced body may be too large.
        if (atLeast(sent) >= 0 && !namesCoding(sent))
            std::abort();
        return 0;
    case CzzRequestReader::Finished::kRefused:
        if (!mayRefuse(sent, f.status))
            std::abort();
        return 0;
    case CzzRequestReader::Finished::kComplete:
        break;
    }
    if (!namesCoding(sent)
        && (static_cast<long long>(got.size()) < atLeast(sent) || sent.compare(0, got.size(), got) != 0))
        std::abort();
    std::vector<std::string> files;
    try {
        CzzHttpRequest request(std::move(f.message), std::move(f.connection));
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
