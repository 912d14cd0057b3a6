/*
 * Takes requests in through one or more readers on a listening socket and writes HTTP/1.0 replies.
 * receiveRequest turns what a reader has finished into a request for the caller, an answer given
 * on the spot, or an exception. The public reply operations build a header text and meet in
 * deliver, which tries one send, offers an unfinished reply to the reply sender and otherwise
 * waits for the peer itself. Refusals take a shorter way: sendRefusal writes them directly and
 * gives the connection back to its reader. The request owns its connection and is moved along
 * these paths, so whoever holds it last closes the connection.
 */
#include "inet/zz_http_server.h"

#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_memory_budget.h"
#include "base/zz_metrics.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "inet/zz_http_date.h"
#include "inet/zz_reply_sender.h"
#include "inet/zz_request_reader.h"
#include "platform/zz_time.h"
#include "server/zz_access_log.h"
#include "server/zz_server_config.h"
#include "sock/zz_socket.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

namespace {

const char* const kFile = "inet/zz_http_server";
// Bodies in memory from this size on are sent where they lie rather than copied behind the header.
const int kInPlaceBody = 64 * 1024;

// text goes into the status line, number into the access log. The two are kept apart because "<not
// supported>" has no digits to log and is recorded as 500.
struct Status
{
    const char* text;
    int number;
};
// The position in the table is the status index callers pass, so entries must keep their places
// and a new one goes at the end together with a higher kStatusCount. A count raised without an
// entry would leave a null text here. statusLine takes the first three characters of a text as the
// number, so a new text has to start with its three digits.
const Status kStatus[CzzHttpServer::kStatusCount] = {
    {"100 Info", 100},
    {"200 OK", 200},
    {"400 Bad request", 400},
    {"403 Forbidden", 403},
    {"404 Not found", 404},
    {"401 Unauthorized", 401},
    {"500 Internal server error", 500},
    {"<not supported>", 500},
    {"503 Service Unavailable", 503},
    {"504 Gateway Timeout", 504},
    {"206 Partial Content", 206},
    {"304 Not Modified", 304},
    {"416 Range Not Satisfiable", 416},
    {"301 Moved Permanently", 301},
};

// The answers the listener gives itself, before a request reaches a worker.
const Status kRefusals[] = {
    {"400 Bad request", 400},
    {"501 Not Implemented", 501},
    {"413 Payload Too Large", 413},
    {"431 Request Header Fields Too Large", 431},
};
const int kNotSupported = 7;

const char* const kContentTypes[CzzHttpServer::kContentTypeCount] = {
    "audio/x-mpegurl", "audio/mpeg", "text/css", "text/plain", "text/html", "image/gif",
    "image/x-xbitmap", "image/jpeg", "image/pjpeg", "zip/gzip", "*/*", "<not supported>",
};

// Maps an index outside the table to entry 7, so that -1 or 14 gives "<not supported>" and 500
// instead of a read past the end.
const Status& status(int index)
{
    return kStatus[index >= 0 && index < CzzHttpServer::kStatusCount ? index : kNotSupported];
}

} // namespace

const char* CzzHttpServer::statusText(int index) { return status(index).text; }
int CzzHttpServer::statusNumber(int index) { return status(index).number; }

const char* CzzHttpServer::contentType(int index)
{
    // The last entry doubles as the answer to an unknown index, so "<not supported>" has to stay
    // last: 12 and -1 both end at entry 11.
    return kContentTypes[index >= 0 && index < kContentTypeCount ? index : kContentTypeCount - 1];
}

CzzHttpServer::CzzHttpServer(const std::string& port, int backlog, CzzAccessLog* accessLog,
                             int requestTimeout, const std::string& address, int readers)
    : accessLog_(accessLog)
{
    // Stands before the try so that the WSACleanup in the catch block is reached only after a
    // start that succeeded.
    CzzSocket::startWinsock();
    try {
        listener_ = std::make_unique<CzzSocket>(port, backlog, address);
        // All readers accept from this one socket. A connection announced to two of them goes to
        // one, and a blocking accept would then hold up the other along with the connections it is
        // reading.
        listener_->setBlocking(false);
        int64_t requestLimit = 0;
        if (requestTimeout == kFromSettings) {
            CzzServerConfig& config = getConfig();
            requestTimeout = config.request_timeout();
            // The cast comes before the shift because megabytes turned into bytes soon leave 32
            // bits: 4096 MB is 4294967296. With a time-out given by the caller this block is
            // skipped, so the request limit stays 0 and the memory budget and the proxies stay as
            // they were.
            requestLimit = static_cast<int64_t>(config.request_max_mb()) << 20;
            CzzMemoryBudget::server().setTotal(static_cast<int64_t>(config.memory_mb()) << 20);
            trustedProxies_ = CzzTrustedProxies(config.trusted_proxies());
        }
        // A count of 0 or less still makes one reader, since receiveRequest uses reader 0 by
        // default.
        for (int i = 0; i < std::max(1, readers); ++i) {
            readers_.push_back(std::make_unique<CzzRequestReader>(*listener_, requestTimeout, log_));
            readers_.back()->setRequestLimit(requestLimit);
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so its steps are repeated
        // here. The readers were built on the listener and go before it, and Winsock is released
        // last, when the sockets are closed.
        readers_.clear();
        listener_.reset();
        WSACleanup();
        throw;
    }
}

CzzHttpServer::CzzHttpServer(CzzAccessLog* accessLog)
    : accessLog_(accessLog)
{
}

CzzHttpServer::~CzzHttpServer()
{
    // listener_ tells the two forms apart: a reply-only object never started Winsock here and must
    // not release it.
    if (listener_) {
        readers_.clear();
        listener_.reset();
        WSACleanup();
    }
}

int CzzHttpServer::localPort() const
{
    return listener_ ? listener_->localPort() : 0;
}

std::unique_ptr<CzzHttpRequest> CzzHttpServer::receiveRequest(int reader)
{
    // A reply-only object ends here too, as its reader count is 0.
    if (reader < 0 || reader >= readerCount())
        return nullptr;
    CzzRequestReader::Finished f = readers_[reader]->next();
    switch (f.state) {
    case CzzRequestReader::Finished::kFailed:
        // Both are released before the exception is made, because making it writes the log line;
        // the connection is closed by then.
        f.message.reset();
        f.connection.reset();  // may have gone already
        throw CzzLogException(f.failedLine, kFile, 4711, "Couldn't recieve message");
    case CzzRequestReader::Finished::kRefused:
        sendRefusal(std::move(f.message), std::move(f.connection), f.status, *readers_[reader]);
        return nullptr;
    case CzzRequestReader::Finished::kEmpty:
        // Only the program log hears of such a connection, not the access log. It closes when f
        // goes out of scope.
        log_.log(1, 0, 101, kFile, "Recevied %ld bytes from '%s'", 0L, f.connection->host().c_str());
        log_.log(1, 0, 102, kFile, "Command: 'NULL' 'NULL'");
        return nullptr;
    case CzzRequestReader::Finished::kComplete:
        break;
    }
    // Read now, because the next line moves the message into the request and leaves f.message
    // null.
    long bytes = f.message->used();
    auto request = std::make_unique<CzzHttpRequest>(std::move(f.message), std::move(f.connection));
    // Has to come before the log lines and the error reply below, so that they name the client and
    // not the proxy.
    forwardedClient(*request);
    log_.log(1, 0, 96, kFile, "Recevied %ld bytes from '%s'", bytes, request->peerAddress().c_str());
    log_.log(1, 0, 97, kFile, "Command: '%s' '%s'", request->commandName(), request->url().c_str());
    // A body that could not be taken is answered here: 400 becomes status index 2, any other
    // failure index 6, the 500. The request is gone after that, so the caller gets nullptr as for
    // a refusal.
    if (const int failed = request->bodyFailure()) {
        const int status = failed == 400 ? 2 : 6;
        replyErrorPage(std::move(request), status, statusText(status));
        return nullptr;
    }
    return request;
}

void CzzHttpServer::reply(std::unique_ptr<CzzHttpRequest> request, int status, int contentTypeIndex,
                          const CzzBuffer& body, const std::string& reason)
{
    reply(std::move(request), status, std::string(contentType(contentTypeIndex)), body, reason);
}

CzzReplyHeaders CzzHttpServer::replyHeaders(const std::string& contentType, long length)
{
    CzzReplyHeaders headers;
    // Fits what happens afterwards: the request is destroyed once the reply has ended, and the
    // connection with it.
    headers.emplace("connection", "close");
    headers.emplace("content-length", std::to_string(length));
    headers.emplace("content-type", contentType);
    headers.emplace("date", dateText());
    headers.emplace("server", "zoduzuviz/1.0");
    return headers;
}

std::string CzzHttpServer::statusLine(int status, const std::string& reason)
{
    if (reason.empty())
        return statusText(status);
    // Keeps the three digits and replaces the words: index 2 with the reason "Bad port" gives "400
    // Bad port".
    return std::string(statusText(status), 3) + ' ' + reason;
}

std::string CzzHttpServer::headText(const std::string& statusLine, const CzzReplyHeaders& headers)
{
    std::string head;
    head.reserve(256);
    head += "HTTP/1.0 ";
    head += statusLine;
    head += "\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // The empty line ends the header, so a body can be appended to the result directly, as refusal
    // does.
    head += "\r\n";
    return head;
}

void CzzHttpServer::reply(std::unique_ptr<CzzHttpRequest> request, int status, const std::string& contentType,
                          const CzzBuffer& body, const std::string& reason)
{
    send(std::move(request), status, body, replyHeaders(contentType, static_cast<long>(body.used())), reason);
}

void CzzHttpServer::sendFile(std::unique_ptr<CzzHttpRequest> request, int status, const CzzReplyHeaders& headers,
                             int file, int64_t offset, int bytes)
{
    // The null body makes deliver take the file branch. The caller may close the descriptor as
    // soon as this returns, because a reply sender that takes the rest works on a duplicate.
    deliver(std::move(request), statusNumber(status), headText(statusLine(status, ""), headers), nullptr, file, offset,
            bytes);
}

void CzzHttpServer::send(std::unique_ptr<CzzHttpRequest> request, int status, const CzzBuffer& body,
                         const CzzReplyHeaders& headers, const std::string& reason)
{
    deliver(std::move(request), statusNumber(status), headText(statusLine(status, reason), headers), &body, -1, 0,
            body.used());
}

void CzzHttpServer::sendStatus(std::unique_ptr<CzzHttpRequest> request, int number, const std::string& text,
                               const CzzBuffer& body, const CzzReplyHeaders& headers)
{
    // The number bypasses the status table and serves both the status line and the access log.
    // deliver tests this number, not an index, so a 304 sent this way goes without a body too.
    deliver(std::move(request), number, headText(std::to_string(number) + ' ' + text, headers), &body, -1, 0,
            body.used());
}

void CzzHttpServer::deliver(std::unique_ptr<CzzHttpRequest> request, int number, const std::string& head,
                            const CzzBuffer* body, int file, int64_t offset, int bodyBytes)
{
    // The request is tested first because a null one is turned away only further down, inside the
    // try.
    const bool withBody = request && request->command() != CzzHttpRequest::kHead && number != 304;
    // 64 bits: a body near the buffer's 2 GiB limit plus the header would overflow an int.
    const int64_t total = static_cast<int64_t>(head.size()) + (withBody ? bodyBytes + 4 : 0);
    const int headBytes = static_cast<int>(head.size());
    int64_t sent = 0;
    try {
        if (!request || !request->connection())
            throw CzzLogException(203, kFile, 4711, "No message, can't reply");
        ZZSEND_PARTS parts{head.data(), headBytes, nullptr, -1, 0, 0, nullptr, 0, false};
        // Declared outside the branches because parts merely points at its bytes, which have to
        // last until the final send below.
        std::optional<CzzBuffer> message;
        if (withBody) {
            parts.tail = "\r\n\r\n";
            parts.tailBytes = 4;
            if (!body) {
                parts.file = file;
                parts.offset = offset;
                parts.bodyBytes = bodyBytes;
            } else if (bodyBytes >= kInPlaceBody) {
                // A large body goes out in place behind the header instead of
                // being copied into one reply block.
                parts.body = body->data();
                parts.bodyBytes = bodyBytes;
            } else {
                // Header, body and end go out as one block: a header of 200 bytes and a body of
                // 1000 make 1204. The separate body and tail in parts are then cleared, or they
                // would be sent a second time.
                message.emplace(static_cast<int>(total), 10240);
                message->append(head.data(), headBytes);
                message->append(body->data(), bodyBytes);
                message->append("\r\n\r\n", 4);
                parts = ZZSEND_PARTS{message->data(), message->used(), nullptr, -1, 0, 0, nullptr, 0, false};
            }
        }
        // Usually the socket buffer takes the whole reply at once.
        CzzSocket& connection = *request->connection();
        const int n = connection.sendNow(parts);
        if (n > 0)
            sent += n;
        // sendNow takes what went out off the counts in parts, so three zeros mean the whole reply
        // is gone. A result of 0 only means that the peer took nothing for now; a negative one is
        // a failure, and nothing more is tried.
        bool complete = n >= 0 && parts.headBytes + parts.bodyBytes + parts.tailBytes == 0;
        if (n >= 0 && !complete) {
            // The sender finishes it, and this thread is free for the next request.
            if (sender_ && sender_->take(request, number, parts, sent))
                return;
            complete = sendRest(connection, parts, sent);
        }
        if (!complete)
            throw CzzLogException(246, kFile, 4711, "Couldn't send a complete reply");
        log_.log(1, 0, 248, kFile, "Sent %ld bytes to '%s'", static_cast<long>(sent), request->peerAddress().c_str());
    } catch (const CzzException&) {
        // on record already: the exception logged itself when made
    }
    // Reached after success and failure alike. sent lives outside the try, so a reply that broke
    // off is recorded with the bytes that did go out. The record reads the request and therefore
    // comes before its destruction.
    if (request)
        CzzReplySender::recordReply(accessLog_, *request, number, sent);
    request.reset();
}

bool CzzHttpServer::sendRest(CzzSocket& connection, ZZSEND_PARTS& parts, int64_t& sent)
{
    // A peer that takes no byte for the send time-out (request_timeout) is
    // given up; one that keeps taking bytes, however slowly, gets its whole reply.
    for (;;) {
        if (!connection.waitWritable())
            return false;
        // A result of 0 is no failure; the loop goes back to waiting, and parts already stands at
        // the first unsent byte.
        const int n = connection.sendNow(parts);
        if (n < 0)
            return false;
        sent += n;
        if (parts.headBytes + parts.bodyBytes + parts.tailBytes == 0)
            return true;
    }
}

void CzzHttpServer::replyErrorPage(std::unique_ptr<CzzHttpRequest> request, int status, const std::string& text)
{
    const std::string page = errorPage(text);
    CzzBuffer body(static_cast<int>(page.size()));
    body.append(page.data(), static_cast<int>(page.size()));
    // Content type 4 is text/html. The empty reason keeps the table's words in the status line,
    // whatever text the page shows.
    reply(std::move(request), status, 4, body, "");
}

std::string CzzHttpServer::errorPage(const std::string& text)
{
    return "<html><h1><b>" + zzHtmlEscape(text) + "</b></h1></html>";
}

void CzzHttpServer::forwardedClient(CzzHttpRequest& request) const
{
    // Without configured proxies the header is not consulted and the peer stays the address of the
    // connection. The list is filled only when the constructor reads the settings.
    if (!trustedProxies_.empty())
        request.setPeerAddress(trustedProxies_.clientOf(request.peerAddress(), request.headerValue("x-forwarded-for")));
}

std::string CzzHttpServer::refusal(int status, bool methodNotServed)
{
    // The first entry is the fallback: a number missing from the table, such as 408, is answered
    // as "400 Bad request".
    const Status* refused = &kRefusals[0];
    for (const Status& s : kRefusals)
        if (s.number == status)
            refused = &s;
    const std::string page = errorPage(refused->text);
    CzzReplyHeaders headers = replyHeaders("text/html", static_cast<long>(page.size()));
    // The header map sorts by byte value, so this capitalised name goes out ahead of the
    // lower-case ones.
    if (methodNotServed)
        headers.emplace("Allow", "GET, HEAD, POST");
    return headText(refused->text, headers) + page;
}

void CzzHttpServer::sendRefusal(std::unique_ptr<CzzBuffer> message, std::unique_ptr<CzzSocket> connection,
                                int status, CzzRequestReader& reader)
{
    // What could be read of it names the request in the log lines.
    std::unique_ptr<CzzHttpRequest> request;
    try {
        request = std::make_unique<CzzHttpRequest>(std::move(message), std::move(connection),
                                                   CzzHttpRequest::HeaderOnly{});
    } catch (const std::bad_alloc&) {
        return;  // the connection closes unanswered
    }
    forwardedClient(*request);
    // A request line that reads has a protocol: its 501 is for the method.
    const bool method = status == 501 && request->command() == CzzHttpRequest::kNone;
    const std::string reply = refusal(status, method);
    log_.log(2, 0, __LINE__, kFile, "Refused request from '%s': %d", request->peerAddress().c_str(), status);
    // The reply fits the empty send buffer of a new connection, so this does
    // not wait. A client may be sending its body all the while: closed with
    // its bytes unread the connection would be reset, and the reply lost with
    // it, so the reader lingers on it.
    const int sent = request->connection()->send(reply.data(), static_cast<int>(reply.size()), 0);
    // A failed send returns a negative number, which is logged as 0 bytes.
    if (accessLog_)
        accessLog_->write(*request, status, sent > 0 ? sent : 0);
    // Lingering protects a reply that went out whole. releaseConnection takes the socket out of
    // the request, whose end would otherwise close it; after a partial or failed send that is just
    // what happens.
    if (sent == static_cast<int>(reply.size()))
        reader.linger(request->releaseConnection());
}

bool CzzHttpServer::readerHoldsNothing(int reader, bool unread) const
{
    if (reader < 0 || reader >= readerCount())
        return true;
    // The looser question ignores connections whose request is still arriving; the strict one
    // counts every connection the reader has in hand.
    return unread ? readers_[reader]->nothingFinished() : readers_[reader]->holdsNothing();
}

DWORD CzzHttpServer::msUntilTimeout(int reader) const
{
    // A reader out of range counts as having nothing due. Every negative value becomes INFINITE,
    // while 0 means that a time-out is due now and the caller should not wait.
    const int ms = reader >= 0 && reader < readerCount() ? readers_[reader]->msUntilDue() : -1;
    return ms < 0 ? INFINITE : static_cast<DWORD>(ms);
}

void CzzHttpServer::dropTimedOut(int reader)
{
    if (reader >= 0 && reader < readerCount())
        readers_[reader]->expireDue();
}

std::string CzzHttpServer::dateText()
{
    // Each thread keeps the text of the last second it made one for.
    thread_local std::time_t cachedAt = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    // Compares for inequality rather than for later, so a clock that was set back renews the text
    // too. cachedAt is set after the formatting, so a format that throws does not leave an old
    // text marked as current.
    if (now != cachedAt) {
        cached = CzzHttpDate::format(now);
        cachedAt = now;
    }
    return cached;
}
