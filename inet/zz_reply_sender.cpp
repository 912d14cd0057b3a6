/*
 * Finishes partly sent replies on a thread of its own. take copies the unsent bytes into a Reply,
 * queues it in incoming_ and wakes the thread; run moves it to sending_, registers its socket with
 * the poll, calls advance when the poll reports it and finish when it has ended. The queue, the
 * count and the stop flag are shared under the mutex, while sending_ belongs to the thread alone
 * and needs no lock. That list is ordered by last progress, so its front is the next to time out.
 */
#include "inet/zz_reply_sender.h"

#include "base/zz_exception.h"
#include "base/zz_memory_budget.h"
#include "base/zz_metrics.h"
#include "inet/zz_http_request.h"
#include "server/zz_access_log.h"
#include "sock/zz_socket.h"

#include <chrono>
#include <climits>
#include <string>

namespace {

const char* const kFile = "inet/zz_reply_sender";
typedef std::chrono::steady_clock Clock;

// The key under which the poll reports the waker.
char g_wakerKey;

bool empty(const ZZSEND_PARTS& parts) { return parts.headBytes + parts.bodyBytes + parts.tailBytes == 0; }

} // namespace

// Has to stay at one address: parts points into front and back, and the poll holds the address as
// its key. It is therefore passed around by unique_ptr only.
struct CzzReplySender::Reply
{
    ~Reply() { zzCloseSendFile(parts.file); }

    std::unique_ptr<CzzHttpRequest> request;
    int status = 0;
    // The unsent bytes before and after a file part (all of them without one).
    std::string front;
    std::string back;
    ZZSEND_PARTS parts{};
    int64_t sent = 0;
    CzzMemoryClaim claim;
    // Set when the thread picks the reply up, and again whenever the peer takes bytes.
    Clock::time_point lastProgress;
    // Its own place in sending_. List iterators survive a splice and the removal of other entries,
    // so finish can erase it without a search.
    Replies::iterator at;
};

CzzReplySender::CzzReplySender(CzzAccessLog* accessLog, int timeoutMs)
    : accessLog_(accessLog), timeoutMs_(timeoutMs > 0 ? timeoutMs : 0), poll_(zzPollCreate())
{
    if (poll_ == ZZPOLL_INVALID)
        throw CzzSockException(__LINE__, kFile);
    waker_ = zzPollAddWaker(poll_, &g_wakerKey);
    if (waker_ < 0) {
        CzzSockException e(__LINE__, kFile);
        zzPollClose(poll_);
        throw e;
    }
    try {
        // Started last, because run uses the poll and the waker at once. If that fails the
        // destructor will not run, so both are released here.
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
        zzPollCloseWaker(waker_);
        zzPollClose(poll_);
        throw CzzException(__LINE__, kFile, 4711, "Couldn't spawn new thread");
    }
}

CzzReplySender::~CzzReplySender()
{
    // The thread uses the poll and the waker until it is joined, so they are closed after it.
    stop();
    zzPollCloseWaker(waker_);
    zzPollClose(poll_);
}

void CzzReplySender::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    zzPollWake(waker_);
    // A second call finds nothing to join, and a call from the sender's own thread must not wait
    // for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool CzzReplySender::take(std::unique_ptr<CzzHttpRequest>& request, int status, const ZZSEND_PARTS& parts,
                          int64_t sent)
{
    if (!request || !request->connection())
        return false;
    auto reply = std::make_unique<Reply>();
    // The bytes of a file part stay in the file and cost no memory: 300 header bytes, 10 MB of
    // file and a tail of 4 claim 304.
    const int64_t memory = static_cast<int64_t>(parts.headBytes) + (parts.body ? parts.bodyBytes : 0)
                           + parts.tailBytes;
    if (!reply->claim.growTo(memory))
        return false;
    reply->front.assign(parts.head, static_cast<size_t>(parts.headBytes));
    reply->parts = parts;
    // Whatever lies in memory is joined into front, so 50000 body bytes left and a tail of 4
    // become one part of 50004. A file part already sent to its end comes here as well, since only
    // the tail remains and the file is no longer needed.
    if (parts.body || parts.bodyBytes == 0) {
        if (parts.body)
            reply->front.append(parts.body, static_cast<size_t>(parts.bodyBytes));
        reply->front.append(parts.tail, static_cast<size_t>(parts.tailBytes));
        reply->parts = ZZSEND_PARTS{nullptr, 0, nullptr, -1, 0, 0, nullptr, 0, parts.corked};
        reply->parts.headBytes = static_cast<int>(reply->front.size());
    } else {
        reply->back.assign(parts.tail, static_cast<size_t>(parts.tailBytes));
        reply->parts.file = zzKeepSendFile(parts.file);
        if (reply->parts.file < 0)
            return false;
        reply->parts.headBytes = static_cast<int>(reply->front.size());
    }
    // Set only now, since appending may move the strings' storage.
    reply->parts.head = reply->front.data();
    reply->parts.tail = reply->back.data();
    reply->status = status;
    reply->sent = sent;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Tested under the same lock as the queueing, so no reply can slip in after the thread has
        // seen the stop flag and emptied the queue. The request is moved only past this last
        // refusal, which leaves it with the caller after a false.
        if (stopping_ || count_ >= kMaxReplies)
            return false;
        ++count_;
        reply->request = std::move(request);
        incoming_.push_back(std::move(reply));
    }
    zzPollWake(waker_);
    return true;
}

void CzzReplySender::run()
{
    ZZPOLL_EVENT events[64];
    for (;;) {
        int waitMs = -1;
        if (timeoutMs_ > 0 && !sending_.empty()) {
            const auto due = sending_.front()->lastProgress + std::chrono::milliseconds(timeoutMs_);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            // The cast drops fractions: with 2.7 ms left it gives 2, and the added one keeps the
            // wait from ending just before the time-out is due.
            waitMs = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        const int n = zzPollWait(poll_, events, 64, waitMs);
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].key == &g_wakerKey) {
                woken = true;
                continue;
            }
            // finish destroys the Reply behind the key. Time-outs are handled after this loop, as
            // ending another reply earlier could leave an event of this batch with a dangling key.
            Reply& reply = *static_cast<Reply*>(events[i].key);
            if (advance(reply))
                finish(reply.at, empty(reply.parts));
        }
        if (woken) {
            // Reset before the queue is emptied. A reply queued in between costs one extra round;
            // in the opposite order its wake could be lost and the reply left lying.
            zzPollWoken(waker_);
            std::vector<std::unique_ptr<Reply>> arrived;
            bool stopping;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                arrived.swap(incoming_);
                stopping = stopping_;
            }
            for (auto& reply : arrived) {
                reply->lastProgress = Clock::now();
                Reply* r = reply.get();
                r->at = sending_.insert(sending_.end(), std::move(reply));
                if (zzPollAddWriter(poll_, r->request->connection()->handle(), r) != 0)
                    finish(r->at, false);
            }
            // Tested after the arrivals have joined sending_, so that the loop at the end logs and
            // closes them too.
            if (stopping)
                break;
        }
        const auto now = Clock::now();
        while (timeoutMs_ > 0 && !sending_.empty()
               && now - sending_.front()->lastProgress >= std::chrono::milliseconds(timeoutMs_))
            finish(sending_.begin(), false);
    }
    // Stopped: what has not gone by now does not go.
    while (!sending_.empty())
        finish(sending_.begin(), false);
}

bool CzzReplySender::advance(Reply& reply)
{
    const int n = reply.request->connection()->sendNow(reply.parts);
    // True here means ended, not whole: bytes are left in parts, and from that run tells finish
    // that the reply failed.
    if (n < 0)
        return true;
    if (n > 0) {
        reply.sent += n;
        reply.lastProgress = Clock::now();
        // The oldest progress stays first: the next time-out is always the front's.
        sending_.splice(sending_.end(), sending_, reply.at);
    }
    return empty(reply.parts);
}

void CzzReplySender::recordReply(CzzAccessLog* accessLog, const CzzHttpRequest& request, int status, int64_t sent)
{
    // 3 GiB sent, 3221225472 bytes, is logged as 2147483647; the metrics get the full number.
    if (accessLog)
        accessLog->write(request, status, static_cast<int>(std::min<int64_t>(sent, INT_MAX)));
    CzzMetrics::server().countReply(request.source(), status, sent, request.elapsedMs());
}

void CzzReplySender::finish(Replies::iterator at, bool whole)
{
    // Taken out of the list first, so that erasing the entry does not destroy the reply still in
    // use.
    std::unique_ptr<Reply> reply = std::move(*at);
    sending_.erase(at);
    CzzHttpRequest& request = *reply->request;
    // Done while the handle is still open, before the request closes it.
    zzPollRemove(poll_, request.connection()->handle());
    if (whole) {
        log_.log(1, 0, 248, kFile, "Sent %ld bytes to '%s'", static_cast<long>(reply->sent),
                 request.peerAddress().c_str());
    } else {
        // the exception logs itself when made
        CzzLogException(246, kFile, 4711, "Couldn't send a complete reply");
    }
    recordReply(accessLog_, request, reply->status, reply->sent);
    // Closes the connection outside the lock, and before the count drops, so that a place becomes
    // free only when its reply is really gone.
    reply.reset();
    std::lock_guard<std::mutex> guard(mutex_);
    --count_;
}
