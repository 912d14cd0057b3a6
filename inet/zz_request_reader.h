// CzzRequestReader: reads the requests of all accepted connections at once.
//
// The listening form of CzzHttpServer owns one. It accepts on the listening
// socket (non-blocking) and reads each connection without waiting, so a slow
// or silent client holds up no other: a request is complete when its header
// (up to CR LF CR LF) and the body its "content-length: " announces have
// arrived, or when the peer closed. A chunked body ("Transfer-Encoding:
// chunked") is decoded as it arrives and the request then reads as one with a
// "Content-Length" of the decoded size. Refused with a status for the caller
// to answer, and not read on: a request line that cannot be read (400) or
// names another method (501), a header beyond 64 KiB (431), a body announced
// or sent beyond the request limit (413), another transfer coding (501) or
// chunked framing that is malformed (400). A client that expects "100
// Continue" gets it once its header is taken. A connection that takes longer
// than the time-out from its acceptance is dropped, and a reply send on it that
// moves nothing for that long fails. A refused connection whose answer has
// gone comes back to linger: shut for sending, what its client still sends is
// read away until the client closes, for a short time at most, so that the
// close does not reset the connection and lose the answer. Owns every
// connection until it hands it out, and those it lingers on. Used by one
// thread at a time (the caller orders the uses of different threads); several
// readers may share one listening socket (each new connection wakes one of
// them that waits).
#pragma once
#include "platform/zz_winsock.h"
#include <chrono>
#include <deque>
#include <memory>

class CzzBuffer;
class CzzLog;
class CzzSocket;

class CzzRequestReader
{
public:
    // What became of one connection.
    struct Finished
    {
        enum State { kComplete, kEmpty, kFailed, kRefused };
        State state = kFailed;
        // kFailed: the source line of the failure (header or body phase).
        int failedLine = 0;
        // kRefused: the HTTP status to answer with (400, 413, 431, 501).
        int status = 0;
        std::unique_ptr<CzzBuffer> message;
        std::unique_ptr<CzzSocket> connection;
    };

    // timeoutSeconds 0: no time limit.
    CzzRequestReader(CzzSocket& listener, int timeoutSeconds, const CzzLog& log);
    ~CzzRequestReader();
    CzzRequestReader(const CzzRequestReader&) = delete;
    CzzRequestReader& operator=(const CzzRequestReader&) = delete;

    // Blocks until some connection is finished. A failure of accept throws
    // (CzzSockException) after the connections read so far are kept.
    Finished next();

    // Takes a refused connection whose answer was sent (see above); from the
    // reader's thread. Closed at once when many linger already or descriptors
    // run short.
    void linger(std::unique_ptr<CzzSocket> connection);

    // A request (header and body) beyond this many bytes is refused (413);
    // 0 (the default): no limit but the 2 GiB of a buffer.
    // A chunked body counts both as read (framing included) and as decoded.
    // Every message also counts against CzzMemoryBudget::server() until it is
    // destroyed.
    void setRequestLimit(int64_t bytes) { limit_ = bytes; }

    // Connections accepted and not yet finished.
    size_t pending() const { return count_; }
    // No connection accepted and not yet handed out by next().
    bool holdsNothing() const { return count_ == 0 && ready_.empty(); }
    // No finished connection waits for next(); some may still be read.
    bool nothingFinished() const { return ready_.empty(); }
    // For a caller that cannot call next() for a while: milliseconds until
    // the oldest connection's time-out (-1: none), and the finishing (as
    // failed, for next() to report) of those whose time-out has come.
    int msUntilDue() const;
    void expireDue();

private:
    struct Connection;
    typedef std::chrono::steady_clock Clock;

    void acceptAll();
    // Reads what is there; true when the connection is finished (moved to ready_).
    bool read(Connection* c);
    // Appends to the connection's message; std::bad_alloc when it cannot grow.
    void append(Connection* c, const char* bytes, int count);
    void finish(Connection* c, Finished::State state, int failedLine);
    void refuse(Connection* c, int status);
    // "100 Continue" to a client whose header asks for it before its body.
    void sendContinue(Connection* c, size_t headerEnd);
    // The "Transfer-Encoding" line of the header data[0, headerEnd), when it has one.
    struct CodingLine;
    static CodingLine codingLine(const char* data, size_t headerEnd);
    // A header that names a transfer coding: the start of its body; true when
    // the connection is finished.
    bool startChunked(Connection* c, const CodingLine& coding, size_t bodyStart);
    // Reads and decodes what is there of a chunked body: kRead when the whole
    // piece was taken and more may be waiting.
    enum ChunkedRead { kWait, kRead, kFinished };
    ChunkedRead readChunked(Connection* c);
    // After a decode: finishes the connection unless its body goes on.
    bool chunkedEnded(Connection* c);
    void expire(Clock::time_point now);
    int waitMs(Clock::time_point now) const;
    void unlink(Connection* c);
    // Reads away what a lingering connection's client sent; true when it is
    // closed (and gone).
    bool drain(Connection* c);
    void endLinger(Connection* c);

    CzzSocket& listener_;
    const CzzLog& log_;
    Clock::duration timeout_;
    bool limited_;
    int64_t limit_ = 0;
    // The reply to a connection may stall as long as its request could.
    unsigned short sendTimeout_;
    ZZPOLL poll_;
    // Accepted connections in acceptance order, which is deadline order.
    Connection* oldest_ = nullptr;
    Connection* newest_ = nullptr;
    size_t count_ = 0;
    // Lingering connections, oldest first (deadline order too).
    Connection* lingerOldest_ = nullptr;
    Connection* lingerNewest_ = nullptr;
    size_t lingering_ = 0;
    // Accepting pauses briefly after accept failed (out of descriptors).
    Clock::time_point acceptPausedUntil_{};
    // The listening socket is in the poll.
    bool listening_ = false;
    std::deque<Finished> ready_;
    std::unique_ptr<char[]> work_;
};
