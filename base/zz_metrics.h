// CzzMetrics: the server's running counts for its status page: replies by
// source and status class with their bytes and durations, busy workers and
// running CGI programs. What other classes hold already (sessions, pools,
// the memory budget) is read from them when the page is made, not counted here.
//
// The one object is made at program start and never destroyed. Every
// operation may be called from any thread: the counts are relaxed atomics,
// so counting takes no lock and a snapshot is a moment's reading of each
// count on its own (two counts may be a reply apart).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

class CzzMetrics
{
public:
    // The route a reply is counted under.
    enum Source { kStatic, kCgi, kNative, kJava, kSources };
    // A reply that is counted nowhere (the status page's own).
    static constexpr int kUncounted = -1;
    static const char* sourceName(int source);
    // Status classes 2xx to 5xx.
    static constexpr int kClasses = 4;
    // Upper bounds of the duration buckets, in milliseconds; a last bucket
    // takes the rest.
    static constexpr int kBounds = 11;
    static const int kBoundMs[kBounds];

    struct Snapshot
    {
        uint64_t requests[kSources][kClasses] = {};
        uint64_t sentBytes = 0;
        uint64_t buckets[kSources][kBounds + 1] = {};  // not cumulative
        uint64_t durationMs[kSources] = {};
        int64_t workersBusy = 0;
        int64_t cgiRunning = 0;
        uint64_t cgiTimeouts = 0;
        double uptimeSeconds = 0;
    };

    static CzzMetrics& server();

    // One reply that has ended: its status number, the bytes that went out
    // and the milliseconds since its request arrived. A status outside 200 to
    // 599 counts as 5xx.
    void countReply(int source, int status, int64_t bytes, uint32_t elapsedMs);
    void workerStarted() { workersBusy_.fetch_add(1, std::memory_order_relaxed); }
    void workerEnded() { workersBusy_.fetch_sub(1, std::memory_order_relaxed); }
    // A CGI program killed because it ran past its time.
    void cgiTimedOut() { cgiTimeouts_.fetch_add(1, std::memory_order_relaxed); }

    // A CGI program from its start until it has ended; on the stack of the
    // thread that runs it.
    class CgiRun
    {
    public:
        CgiRun() { server().cgiRunning_.fetch_add(1, std::memory_order_relaxed); }
        ~CgiRun() { server().cgiRunning_.fetch_sub(1, std::memory_order_relaxed); }
        CgiRun(const CgiRun&) = delete;
        CgiRun& operator=(const CgiRun&) = delete;
    };

    Snapshot snapshot() const;

    CzzMetrics();
    CzzMetrics(const CzzMetrics&) = delete;
    CzzMetrics& operator=(const CzzMetrics&) = delete;

private:
    // One source's counts lie together, apart from the others': a reply
    // touches the cache lines of its own source only.
    struct alignas(64) PerSource
    {
        std::atomic<uint64_t> requests[kClasses];
        std::atomic<uint64_t> sentBytes;
        std::atomic<uint64_t> durationMs;
        std::atomic<uint64_t> buckets[kBounds + 1];
    };

    PerSource sources_[kSources];
    alignas(64) std::atomic<int64_t> workersBusy_{0};
    std::atomic<int64_t> cgiRunning_{0};
    std::atomic<uint64_t> cgiTimeouts_{0};
    const std::chrono::steady_clock::time_point started_;
};
