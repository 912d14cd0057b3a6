/*
 * Builds an HTTP/1.0 request in memory, sends it over a new connection and takes the reply apart.
 * Calls go in the order requestLine(), header() for each header, endOfHeaders(), send(),
 * receiveReply(). The last one collects the reply until the connection ends, then parseReply()
 * files the header lines by number and passes the position of the content to body(). m_request
 * lives until it is sent, m_reply until it is parsed.
 */
#include "inet/zz_http.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_winsock.h"
#include "sock/zz_socket.h"

namespace {
const char* const kSource = "zz_http";
constexpr int kBlock = 64000;        // initial size and growth of request and reply buffers
constexpr int kReadSize = 10240;     // one receive
const char kContentLength[] = "content-length:";
}

CzzHttpClient::CzzHttpClient(const std::string& host, const std::string& port, const std::string& agentComment,
                             unsigned short sendTimeout, unsigned short receiveTimeout)
    : m_host(host), m_port(port), m_agentComment(agentComment),
      m_sendTimeout(sendTimeout), m_receiveTimeout(receiveTimeout) {
    // The zeroed array and the length one short of it keep the name terminated even when it is cut
    // off.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) == 0) m_localHostName = name;
}

CzzHttpClient::~CzzHttpClient() = default;

void CzzHttpClient::requestLine(const char* method, const std::string& path) {
    std::string encoded;
    encoded.reserve(path.size());
    for (char c : path) {
        if (c == ' ') encoded += "%20";
        else encoded += c;
    }
    // Under HTTP/1.0 the server normally closes the connection after its reply, which is the end
    // receiveReply() waits for.
    std::string line = std::string(method) + " " + encoded + " HTTP/1.0\r\n";
    // A new buffer drops whatever an earlier, unsent request had gathered, so this must come
    // before header().
    m_request = std::make_unique<CzzBuffer>(kBlock, kBlock);
    m_request->append(line.data(), static_cast<int>(line.size()));
}

void CzzHttpClient::header(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = zzFormatV(format, args);
    va_end(args);
    // The line end is added here, so callers pass the header without one.
    line += "\r\n";
    if (!m_request) m_request = std::make_unique<CzzBuffer>(kBlock, kBlock);
    m_request->append(line.data(), static_cast<int>(line.size()));
}

void CzzHttpClient::endOfHeaders() {
    if (!m_request) m_request = std::make_unique<CzzBuffer>(kBlock, kBlock);
    m_request->append("\r\n", 2);
}

void CzzHttpClient::send() {
    m_socket.reset();
    m_socket = std::make_unique<CzzSocket>(m_host, m_port, m_sendTimeout, m_receiveTimeout);
    // Taken over only once the socket exists: if making it throws, the request is still there.
    // After this line it is gone even when sending fails.
    std::unique_ptr<CzzBuffer> request = std::move(m_request);
    int wanted = request ? request->used() : 0;
    int sent = wanted > 0 ? m_socket->send(request->data(), wanted, 0) : 0;
    if (sent < wanted) throw CzzLogException(328, kSource, 4711, "Send failed");
}

int CzzHttpClient::receiveReply() {
    if (!m_socket) throw CzzLogException(182, kSource, 4711, "No request done");
    m_reply = std::make_unique<CzzBuffer>(kBlock, kBlock);
    int total = 0;
    char work[kReadSize];
    for (;;) {
        memset(work, 0, sizeof work);
        int n = m_socket->receive(work, kReadSize, 1, 0);
        // Bytes received before an error are kept and parsed like a complete reply.
        if (n == 0 || n == -1) break;
        m_reply->append(work, n);
        total += n;
    }
    m_socket.reset();
    if (total < 1) {
        m_reply.reset();
        throw CzzLogException(233, kSource, 4711, "No reply");
    }
    parseReply();
    m_reply.reset();

    // A reply too short to hold a status is a malformed reply, reported like any other failure.
    auto status = m_replyLines.find(0);
    if (status == m_replyLines.end() || status->second.size() < 13)
        throw CzzLogException(__LINE__, kSource, 4711, "invalid string position");
    // In "HTTP/1.0 404 Not Found" the code is at offset 9 and the reason at 13, hence the minimum
    // size of 13 above. This reply throws code 404 with the text "Not Found"; body() has already
    // been called by then. The total returned on success includes the header bytes.
    int code = atoi(status->second.substr(9, 3).c_str());
    if (code < 300) return total;
    throw CzzLogException(230, kSource, code, status->second.substr(13));
}

void CzzHttpClient::body(int position, int length) {}

// Meant for use inside body(), whose position counts from this pointer; once receiveReply() has
// returned, it is null.
const char* CzzHttpClient::replyBytes() const { return m_reply ? m_reply->data() : nullptr; }

void CzzHttpClient::parseReply() {
    m_replyLines.clear();
    m_contentLength = 0;
    const char* bytes = m_reply->data();
    const int used = m_reply->used();
    short number = 0;
    int start = 0;
    for (int i = 0; i < used; ++i) {
        if (bytes[i] != '\n') continue;
        // a server that ends its lines with a bare line feed loses no character
        int end = (i > start && bytes[i - 1] == '\r') ? i - 1 : i;
        std::string line(bytes + start, static_cast<size_t>(end - start));
        start = i + 1;
        // The name with its colon takes 15 characters and a blank follows, so in "Content-Length:
        // 42" the digits start at offset 16.
        if (zzLowerCopy(line).find(kContentLength) != std::string::npos)
            m_contentLength = line.size() > 16 ? atoi(line.c_str() + 16) : 0;
        // Noted before the move below, which may leave line empty.
        const bool headersEnd = line.empty();
        m_replyLines[number++] = std::move(line);
        if (headersEnd) {
            int rest = used - start;
            // With 100 bytes left, an announced 42 gives 42, 500 gives 100 and a negative number
            // 0. A missing or zero length gives all 100.
            int length = m_contentLength != 0 ? std::clamp(m_contentLength, 0, rest) : rest;
            body(start, length);
            return;
        }
    }
}
