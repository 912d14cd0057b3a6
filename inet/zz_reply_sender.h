// CzzReplySender: finishes the replies a client does not take at once, so that
// a slow or silent client holds no worker. A worker whose reply the socket
// buffer could not take whole hands the rest to the sender and ends; one
// thread waits on all such connections with one poll, sends what each peer
// takes, then writes the access-log line with the bytes that went out and
// closes the connection. A peer that takes no byte for the time-out is closed
// the same way.
//
// Ownership: take() takes the request (and with it the connection) and a copy
// of the reply's unsent bytes, counted against the server's memory budget
// until the send ends; a file part is sent from a duplicate of its descriptor,
// so the caller still closes its own. The access log is borrowed and must
// outlive stop().
//
// Threads: take() and stop() may be called from any thread; everything else
// runs on the sender's own thread. stop() (also run by the destructor) ends
// the thread and closes every connection still sending, each logged with its
// bytes.
#pragma once
#include "base/zz_log.h"
#include "platform/zz_winsock.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CzzAccessLog;
class CzzHttpRequest;

class CzzReplySender
{
public:
    // At most this many replies at once; the workers wait for more themselves.
    static constexpr int kMaxReplies = 4096;

    // timeoutMs: a peer that takes nothing for so long is given up (0: no limit).
    // Throws CzzSockException when the poll cannot be made.
    CzzReplySender(CzzAccessLog* accessLog, int timeoutMs);
    ~CzzReplySender();
    CzzReplySender(const CzzReplySender&) = delete;
    CzzReplySender& operator=(const CzzReplySender&) = delete;

    // Takes the request and the rest of its reply (parts as zzSendNow left
    // them, sent the bytes that went out so far; status the access log's
    // number). False, taking nothing, once stopped, when full or when the
    // memory budget refuses the copy.
    bool take(std::unique_ptr<CzzHttpRequest>& request, int status, const ZZSEND_PARTS& parts, int64_t sent);
    void stop();

    // The end of a reply, wherever it was sent: its access-log line (the
    // bytes held to INT_MAX; accessLog may be absent) and its count.
    static void recordReply(CzzAccessLog* accessLog, const CzzHttpRequest& request, int status, int64_t sent);

private:
    struct Reply;
    typedef std::list<std::unique_ptr<Reply>> Replies;

    void run();
    // Sends what the peer takes; true when the reply has ended (whole or failed).
    bool advance(Reply& reply);
    void finish(Replies::iterator at, bool whole);

    CzzLog log_;
    CzzAccessLog* accessLog_;
    const int timeoutMs_;
    ZZPOLL poll_;
    int waker_ = -1;
    std::mutex mutex_;          // guards incoming_, count_, stopping_
    std::vector<std::unique_ptr<Reply>> incoming_;
    int count_ = 0;
    bool stopping_ = false;
    Replies sending_;           // the thread's: oldest progress first
    std::thread thread_;
};
