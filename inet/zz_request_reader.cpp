#include "inet/zz_request_reader.h"
#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_log.h"
#include "base/zz_memory_budget.h"
#include "inet/zz_chunked_body.h"
#include "inet/zz_http_request.h"
#include "sock/zz_socket.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

namespace {

const char* const kFile = "inet/zz_http_server";
constexpr int kWorkSize = 10240;
constexpr int kMaxEvents = 256;
constexpr int kAcceptBatch = 256;
// Bytes read from one connection before the others get their turn: a client
// that sends faster than it is read must not keep the listener to itself.
constexpr int kTurnBytes = 256 * 1024;
constexpr int kGrowth = 64000;
constexpr std::chrono::milliseconds kAcceptPause(100);
// Lines of the failures, as the reads of one connection one after another had them.
constexpr int kHeaderFailed = 133;
constexpr int kBodyFailed = 77;
// The most a header block may take, its empty line included.
constexpr size_t kHeaderMax = 64 * 1024;
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// A refused connection lingers this long at most, reads away this much of what
// its client still sends, and so many linger at once.
constexpr std::chrono::seconds kLingerTime(2);
constexpr int64_t kLingerBytes = 16 << 20;
constexpr size_t kLingerMax = 1024;

// Thrown by append for a request beyond the request limit.
struct TooLarge {};

// The number after the first "content-length: " (any case) in the message,
// read as atol reads it (saturating instead of overflowing); 0 when none.
long long contentLength(const char* data, size_t used)
{
    static const char kName[] = "content-length: ";
    constexpr size_t kLen = sizeof kName - 1;
    for (size_t i = 0; i + kLen <= used; ++i) {
        if (zzLower(data[i]) != 'c')
            continue;
        size_t k = 1;
        while (k < kLen && zzLower(data[i + k]) == kName[k])
            ++k;
        if (k < kLen)
            continue;
        size_t p = i + kLen;
        while (p < used && (data[p] == ' ' || (data[p] >= '\t' && data[p] <= '\r')))
            ++p;
        bool negative = false;
        if (p < used && (data[p] == '+' || data[p] == '-'))
            negative = data[p++] == '-';
        long long value = 0;
        for (; p < used && data[p] >= '0' && data[p] <= '9'; ++p)
            value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (data[p] - '0');
        return negative ? -value : value;
    }
    return 0;
}

bool startsWithName(const char* line, const char* end, std::string_view name)
{
    if (static_cast<size_t>(end - line) < name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (zzLower(line[i]) != name[i])
            return false;
    return true;
}

// An HTTP/1.1 (or later 1.x) client that waits for "100 Continue" before its
// body: its header data[0, headerEnd) has "Expect: 100-continue".
bool expectsContinue(const char* data, size_t headerEnd)
{
    const std::string_view head(data, headerEnd);
    const size_t lf = head.find('\n');
    if (lf == std::string_view::npos)
        return false;
    const std::string_view requestLine = head.substr(0, lf);
    const size_t http = requestLine.rfind("HTTP/1.");
    if (http == std::string_view::npos || requestLine.substr(http, 8) == "HTTP/1.0")
        return false;
    for (size_t at = lf + 1; at < headerEnd;) {
        size_t next = head.find('\n', at);
        const char* stop = data + (next == std::string_view::npos ? headerEnd : next);
        const char* line = data + at;
        if (zzLower(*line) == 'e' && startsWithName(line, stop, "expect:")) {
            std::string_view value(line + 7, static_cast<size_t>(stop - line - 7));
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.remove_suffix(1);
            return value.size() == 12 && startsWithName(value.data(), value.data() + 12, "100-continue");
        }
        if (next == std::string_view::npos)
            break;
        at = next + 1;
    }
    return false;
}

} // namespace

// Found by its name before the colon (any case), as the request parser names headers.
struct CzzRequestReader::CodingLine
{
    const char* line = nullptr;  // none
    size_t length = 0;           // line feed included
    bool chunkedAlone = false;   // the only such line, and its value is "chunked"
    bool contentLength = false;  // a "Content-Length" line stands beside it
};

CzzRequestReader::CodingLine CzzRequestReader::codingLine(const char* data, size_t headerEnd)
{
    CodingLine found;
    const char* const end = data + headerEnd;
    // The first line is the request line.
    const char* line = static_cast<const char*>(std::memchr(data, '\n', headerEnd));
    int lines = 0;
    bool contentLength = false;
    for (; line && ++line < end;) {
        const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* stop = lf ? lf : end;
        const char first = zzLower(*line);
        if (first == 'c' && startsWithName(line, stop, "content-length:")) {
            contentLength = true;
        } else if (first == 't' && startsWithName(line, stop, "transfer-encoding:")) {
            ++lines;
            found.line = line;
            found.length = static_cast<size_t>((lf ? lf + 1 : end) - line);
            std::string_view value(line + 18, static_cast<size_t>(stop - line - 18));
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.remove_suffix(1);
            found.chunkedAlone = value.size() == 7 && startsWithName(value.data(), value.data() + 7, "chunked");
        }
        line = lf;
    }
    found.chunkedAlone = found.chunkedAlone && lines == 1;
    found.contentLength = found.line && contentLength;
    return found;
}

namespace {

// A message whose block counts against the server's memory budget for as long as
// it lives, on whichever thread it is destroyed.
class CzzHeldMessage : public CzzBuffer
{
public:
    CzzHeldMessage(CzzMemoryClaim claim, int capacity)
        : CzzBuffer(capacity, kGrowth), claim_(std::move(claim))
    {
    }

private:
    CzzMemoryClaim claim_;
};

} // namespace

struct CzzRequestReader::Connection
{
    std::unique_ptr<CzzSocket> socket;
    std::unique_ptr<CzzBuffer> message;
    Clock::time_point deadline;
    Connection* older = nullptr;
    Connection* newer = nullptr;
    // The header end is searched for from here on.
    size_t scanned = 0;
    bool headerDone = false;
    long long bodyLeft = 0;
    bool polled = false;
    // A refused connection lingering: what may still be read away.
    bool lingering = false;
    int64_t lingerLeft = 0;
    // A chunked body: its decoder, the header's end and its coding line (offset, length).
    std::unique_ptr<CzzChunkedBody> chunked;
    size_t headerEnd = 0;
    size_t codingAt = 0;
    size_t codingLength = 0;
};

namespace {
// When accepts began to fail for want of descriptors (nanoseconds of the
// steady clock), 0 while they do not: one for all readers, until one of them
// accepts again.
std::atomic<int64_t> g_outOfFilesSince{0};
// The last accept that failed so.
std::atomic<int64_t> g_outOfFilesLast{0};
constexpr int64_t kOutOfFilesOverNs = 1000000000;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}

CzzRequestReader::CzzRequestReader(CzzSocket& listener, int timeoutSeconds, const CzzLog& log)
    : listener_(listener),
      log_(log),
      timeout_(std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0)),
      limited_(timeoutSeconds > 0),
      sendTimeout_(static_cast<unsigned short>(std::clamp(timeoutSeconds, 0, 65535))),
      poll_(zzPollCreate()),
      work_(new char[kWorkSize])
{
    if (poll_ == ZZPOLL_INVALID)
        throw CzzSockException(__LINE__, kFile);
    // Accepted connections inherit the send time-out from the listening socket.
    if (sendTimeout_)
        listener_.setSendTimeout(sendTimeout_);
    if (zzPollAdd(poll_, listener_.handle(), nullptr, true) != 0) {
        CzzSockException e(__LINE__, kFile);
        zzPollClose(poll_);
        throw e;
    }
    listening_ = true;
}

CzzRequestReader::~CzzRequestReader()
{
    while (oldest_) {
        Connection* c = oldest_;
        unlink(c);
        delete c;
    }
    while (lingerOldest_)
        endLinger(lingerOldest_);
    zzPollClose(poll_);
}

CzzRequestReader::Finished CzzRequestReader::next()
{
    ZZPOLL_EVENT events[kMaxEvents];
    while (ready_.empty()) {
        Clock::time_point now = Clock::now();
        expire(now);
        if (!ready_.empty())
            break;
        if (!listening_ && now >= acceptPausedUntil_) {
            if (zzPollAdd(poll_, listener_.handle(), nullptr, true) == 0)
                listening_ = true;
            else
                acceptPausedUntil_ = now + kAcceptPause;
        }
        const int n = zzPollWait(poll_, events, kMaxEvents, waitMs(now));
        for (int i = 0; i < n; ++i) {
            if (Connection* c = static_cast<Connection*>(events[i].key); c && c->lingering)
                drain(c);
            else if (c)
                read(c);
            else
                acceptAll();
        }
    }
    Finished f = std::move(ready_.front());
    ready_.pop_front();
    return f;
}

void CzzRequestReader::acceptAll()
{
    // A bounded batch: the connections already read must not wait behind a
    // flood of new ones; the poll reports the rest next time round.
    for (int i = 0; i < kAcceptBatch; ++i) {
        CzzSocket* s;
        try {
            s = listener_.accept();
        } catch (const CzzException& e) {
            // Stop asking for a moment rather than spin on a queue that stays
            // readable; the waiting connections stay queued until descriptors
            // are free again (an idle one's time-out frees its own).
            zzPollRemove(poll_, listener_.handle());
            listening_ = false;
            acceptPausedUntil_ = Clock::now() + kAcceptPause;
            if (e.code() != WSAEMFILE)
                throw;
            // Said once, and again when it is over: a log file cannot be
            // opened for the first line.
            const int64_t now = nowNs();
            g_outOfFilesLast.store(now, std::memory_order_relaxed);
            int64_t none = 0;
            if (g_outOfFilesSince.compare_exchange_strong(none, now, std::memory_order_relaxed))
                log_.log(3, 0, __LINE__, kFile, "Out of file descriptors: new connections wait");
            return;
        }
        if (!s)
            return;
        if (g_outOfFilesSince.load(std::memory_order_relaxed) != 0) {
            // Over once accepts have worked for a while: at the limit, one that
            // works between two that fail is no end.
            const int64_t now = nowNs();
            if (now - g_outOfFilesLast.load(std::memory_order_relaxed) >= kOutOfFilesOverNs) {
                const int64_t since = g_outOfFilesSince.exchange(0, std::memory_order_relaxed);
                if (since != 0)
                    log_.log(3, 0, __LINE__, kFile, "File descriptors free again after %d ms: accepting",
                             static_cast<int>((now - since) / 1000000));
            }
        }
        auto c = std::make_unique<Connection>();
        c->socket.reset(s);
        log_.log(1, 0, 61, kFile, "Accepted call from [%s]", s->host().c_str());
        // Every connection can be read at all, whatever the others hold.
        CzzMemoryClaim claim;
        claim.forceTo(kWorkSize);
        c->message = std::make_unique<CzzHeldMessage>(std::move(claim), kWorkSize);
        c->deadline = Clock::now() + timeout_;
        c->older = newest_;
        (newest_ ? newest_->newer : oldest_) = c.get();
        newest_ = c.get();
        ++count_;
        Connection* raw = c.release();
        // The request has usually arrived with the connection. A finished one
        // goes to its worker before the next accept: the poll reports the
        // connections still queued again.
        if (read(raw))
            return;
        if (zzPollAdd(poll_, raw->socket->handle(), raw) == 0)
            raw->polled = true;
        else
            finish(raw, Finished::kFailed, kHeaderFailed);
    }
}

bool CzzRequestReader::read(Connection* c)
{
    char* work = work_.get();
    int turn = 0;
    try {
        for (;; turn += kWorkSize) {
            // Not finished: the poll reports the connection again at once.
            if (turn >= kTurnBytes)
                return false;
            if (!c->headerDone) {
                int n = c->socket->receiveNow(work, kWorkSize);
                if (n == CzzSocket::kNothingYet)
                    return false;
                if (n < 0) {
                    finish(c, Finished::kFailed, kHeaderFailed);
                    return true;
                }
                log_.log(1, 0, 135, kFile, "recv: %d bytes", n);
                if (n == 0) {
                    // Closed before a header end: what arrived is the request.
                    const CzzBuffer& m = *c->message;
                    if (const int status = m.used() ? CzzHttpRequest::refusalStatus(m.data(), m.used()) : 0)
                        refuse(c, status);
                    else
                        finish(c, m.used() == 0 ? Finished::kEmpty : Finished::kComplete, 0);
                    return true;
                }
                if (n > INT_MAX - c->message->used()) {
                    finish(c, Finished::kFailed, kHeaderFailed);
                    return true;
                }
                append(c, work, n);
                const CzzBuffer& m = *c->message;
                size_t used = static_cast<size_t>(m.used());
                size_t from = c->scanned > 3 ? c->scanned - 3 : 0;
                c->scanned = used;
                std::string_view seen(m.data() + from, used - from);
                size_t end = seen.find("\r\n\r\n");
                if (end == std::string_view::npos && used > kHeaderMax + 3) {
                    refuse(c, 431);
                    return true;
                }
                if (end != std::string_view::npos) {
                    size_t bodyStart = from + end + 4;
                    c->headerDone = true;
                    if (bodyStart > kHeaderMax) {
                        refuse(c, 431);
                        return true;
                    }
                    // Refused before any body is read.
                    if (const int status = CzzHttpRequest::refusalStatus(m.data(), bodyStart)) {
                        refuse(c, status);
                        return true;
                    }
                    if (const CodingLine coding = codingLine(m.data(), bodyStart); coding.line) {
                        if (startChunked(c, coding, bodyStart))
                            return true;
                        sendContinue(c, bodyStart);
                        if (n < kWorkSize)
                            return false;
                        continue;
                    }
                    c->bodyLeft = contentLength(m.data(), used) - static_cast<long long>(used - bodyStart);
                    if (c->bodyLeft <= 0) {
                        finish(c, Finished::kComplete, 0);
                        return true;
                    }
                    // A body that would not fit the message buffer, or pass the
                    // request limit, is refused before it is read.
                    if (c->bodyLeft > static_cast<long long>(INT_MAX - m.used())
                        || (limit_ > 0 && m.used() + c->bodyLeft > limit_)) {
                        refuse(c, 413);
                        return true;
                    }
                    sendContinue(c, bodyStart);
                }
                if (n < kWorkSize)
                    return false;  // drained; the poll says when more comes
            } else if (c->chunked) {
                const ChunkedRead r = readChunked(c);
                if (r != kRead)
                    return r == kFinished;
            } else {
                int want = c->bodyLeft < kWorkSize ? static_cast<int>(c->bodyLeft) : kWorkSize;
                int n = c->socket->receiveNow(work, want);
                if (n == CzzSocket::kNothingYet)
                    return false;
                if (n < 0) {
                    finish(c, Finished::kFailed, kBodyFailed);
                    return true;
                }
                if (n > 0) {
                    append(c, work, n);
                    c->bodyLeft -= n;
                }
                // A peer that announced more than it sent and closed: the
                // request is what did arrive.
                if (n == 0 || c->bodyLeft <= 0) {
                    finish(c, Finished::kComplete, 0);
                    return true;
                }
                if (n < want)
                    return false;
            }
        }
    } catch (const TooLarge&) {
        refuse(c, c->headerDone ? 413 : 431);
        return true;
    } catch (const std::bad_alloc&) {
        finish(c, Finished::kFailed, c->headerDone ? kBodyFailed : kHeaderFailed);
        return true;
    }
}

void CzzRequestReader::sendContinue(Connection* c, size_t headerEnd)
{
    // Sent once, on a new connection's empty send buffer: it does not wait. A
    // client that sends its body at once reads it before the reply.
    if (expectsContinue(c->message->data(), headerEnd))
        c->socket->send(kContinue, sizeof kContinue - 1, 0);
}

void CzzRequestReader::append(Connection* c, const char* bytes, int count)
{
    // The buffer's own growth adds a fixed amount, so a large body would be
    // copied again every 64000 bytes: a message that outgrows its block moves
    // to one half as large again, yet never larger than the body announced.
    // The new block is claimed from the memory budget before it is made; what the
    // budget or the request limit refuses fails the request like memory that
    // cannot be had.
    CzzBuffer& m = *c->message;
    const int64_t used = m.used();
    const int64_t needed = used + count;
    if (limit_ > 0 && needed > limit_)
        throw TooLarge();
    if (needed > static_cast<int64_t>(m.capacity())) {
        int64_t size = std::max(needed + kGrowth, used + used / 2);
        if (c->headerDone && !c->chunked)
            size = std::min<int64_t>(size, std::max<int64_t>(needed, used + c->bodyLeft));
        size = std::min<int64_t>(size, INT_MAX);
        if (limit_ > 0)
            size = std::min(size, limit_);
        CzzMemoryClaim claim;
        if (!claim.growTo(size) && !claim.growTo(size = needed))
            throw std::bad_alloc();
        auto grown = std::make_unique<CzzHeldMessage>(std::move(claim), static_cast<int>(size));
        grown->append(m.data(), m.used());
        c->message = std::move(grown);
    }
    c->message->append(bytes, count);
}

bool CzzRequestReader::startChunked(Connection* c, const CodingLine& coding, size_t bodyStart)
{
    CzzBuffer& m = *c->message;
    if (!coding.chunkedAlone) {
        refuse(c, 501);
        return true;
    }
    // Two lengths that may disagree: the way requests are smuggled past a proxy.
    if (coding.contentLength) {
        refuse(c, 400);
        return true;
    }
    const int64_t room = limit_ > 0 ? limit_ : INT_MAX;
    c->chunked = std::make_unique<CzzChunkedBody>(room - static_cast<int64_t>(bodyStart));
    c->headerEnd = bodyStart;
    c->codingAt = static_cast<size_t>(coding.line - m.data());
    c->codingLength = coding.length;
    // What came with the header is decoded where it lies.
    const int decoded = c->chunked->decode(m.data() + bodyStart, m.used() - static_cast<int>(bodyStart));
    m.truncate(static_cast<int>(bodyStart) + decoded);
    return chunkedEnded(c);
}

CzzRequestReader::ChunkedRead CzzRequestReader::readChunked(Connection* c)
{
    char* work = work_.get();
    const int n = c->socket->receiveNow(work, kWorkSize);
    if (n == CzzSocket::kNothingYet)
        return kWait;
    if (n < 0) {
        finish(c, Finished::kFailed, kBodyFailed);
        return kFinished;
    }
    if (n == 0) {
        // Closed before the last chunk: the body is incomplete.
        refuse(c, 400);
        return kFinished;
    }
    const int decoded = c->chunked->decode(work, n);
    append(c, work, decoded);
    if (chunkedEnded(c))
        return kFinished;
    return n < kWorkSize ? kWait : kRead;
}

bool CzzRequestReader::chunkedEnded(Connection* c)
{
    switch (c->chunked->state()) {
    case CzzChunkedBody::kMore:
        return false;
    case CzzChunkedBody::kMalformed:
        refuse(c, 400);
        return true;
    case CzzChunkedBody::kTooLarge:
        refuse(c, 413);
        return true;
    case CzzChunkedBody::kDone:
        break;
    }
    // The rest of the server reads the request as one with a content-length:
    // the coding line gives way to a "Content-Length" of the decoded size, put
    // last, and the body moves to stay behind the header.
    const size_t headerEnd = c->headerEnd;
    const char* old = c->message->data();
    const size_t body = static_cast<size_t>(c->message->used()) - headerEnd;
    const size_t afterCoding = c->codingAt + c->codingLength;
    std::string head(old, c->codingAt);
    head.append(old + afterCoding, headerEnd - 2 - afterCoding);
    head += "Content-Length: ";
    head += std::to_string(body);
    head += "\r\n\r\n";
    if (head.size() > headerEnd) {
        const std::string room(head.size() - headerEnd, ' ');
        append(c, room.data(), static_cast<int>(room.size()));
    }
    CzzBuffer& m = *c->message;
    std::memmove(m.data() + head.size(), m.data() + headerEnd, body);
    std::memcpy(m.data(), head.data(), head.size());
    m.truncate(static_cast<int>(head.size() + body));
    finish(c, Finished::kComplete, 0);
    return true;
}

void CzzRequestReader::refuse(Connection* c, int status)
{
    finish(c, Finished::kRefused, 0);
    ready_.back().status = status;
}

void CzzRequestReader::finish(Connection* c, Finished::State state, int failedLine)
{
    if (c->polled)
        zzPollRemove(poll_, c->socket->handle());
    unlink(c);
    Finished f;
    f.state = state;
    f.failedLine = failedLine;
    f.message = std::move(c->message);
    f.connection = std::move(c->socket);
    delete c;
    ready_.push_back(std::move(f));
}

void CzzRequestReader::linger(std::unique_ptr<CzzSocket> connection)
{
    if (!connection || lingering_ >= kLingerMax || g_outOfFilesSince.load(std::memory_order_relaxed) != 0
        || !connection->shutdownSending())
        return;
    auto c = std::make_unique<Connection>();
    c->socket = std::move(connection);
    c->lingering = true;
    c->lingerLeft = kLingerBytes;
    c->deadline = Clock::now() + kLingerTime;
    c->older = lingerNewest_;
    (lingerNewest_ ? lingerNewest_->newer : lingerOldest_) = c.get();
    lingerNewest_ = c.get();
    ++lingering_;
    Connection* raw = c.release();
    if (drain(raw))
        return;
    if (zzPollAdd(poll_, raw->socket->handle(), raw) == 0)
        raw->polled = true;
    else
        endLinger(raw);
}

bool CzzRequestReader::drain(Connection* c)
{
    char* work = work_.get();
    for (int turn = 0;; turn += kWorkSize) {
        // Not finished: the poll reports the connection again at once.
        if (turn >= kTurnBytes)
            return false;
        const int n = c->socket->receiveNow(work, kWorkSize);
        if (n == CzzSocket::kNothingYet)
            return false;
        // Closed, failed, or more than is worth reading: a close with bytes
        // unread resets only a client that keeps sending that much.
        if (n <= 0 || (c->lingerLeft -= n) <= 0)
            break;
        if (n < kWorkSize)
            return false;  // drained; the poll says when more comes
    }
    endLinger(c);
    return true;
}

void CzzRequestReader::endLinger(Connection* c)
{
    if (c->polled)
        zzPollRemove(poll_, c->socket->handle());
    (c->older ? c->older->newer : lingerOldest_) = c->newer;
    (c->newer ? c->newer->older : lingerNewest_) = c->older;
    --lingering_;
    delete c;
}

void CzzRequestReader::expire(Clock::time_point now)
{
    while (lingerOldest_ && lingerOldest_->deadline <= now)
        endLinger(lingerOldest_);
    if (!limited_)
        return;
    while (oldest_ && oldest_->deadline <= now) {
        Connection* c = oldest_;
        // What arrived in time counts, even when the listener was too busy to read it.
        if (!read(c))
            finish(c, Finished::kFailed, c->headerDone ? kBodyFailed : kHeaderFailed);
    }
}

int CzzRequestReader::msUntilDue() const
{
    return waitMs(Clock::now());
}

void CzzRequestReader::expireDue()
{
    expire(Clock::now());
    // Their clients learn it now, not when next() reports them.
    for (Finished& f : ready_)
        if (f.state == Finished::kFailed)
            f.connection.reset();
}

int CzzRequestReader::waitMs(Clock::time_point now) const
{
    Clock::time_point until = Clock::time_point::max();
    if (limited_ && oldest_)
        until = oldest_->deadline;
    if (lingerOldest_ && lingerOldest_->deadline < until)
        until = lingerOldest_->deadline;
    if (!listening_ && acceptPausedUntil_ < until)
        until = acceptPausedUntil_;
    if (until == Clock::time_point::max())
        return -1;
    if (until <= now)
        return 0;
    // Rounded up, so the wait does not end just before the deadline.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now + std::chrono::microseconds(999)).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void CzzRequestReader::unlink(Connection* c)
{
    (c->older ? c->older->newer : oldest_) = c->newer;
    (c->newer ? c->newer->older : newest_) = c->older;
    c->older = c->newer = nullptr;
    --count_;
}
