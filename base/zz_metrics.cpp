/*
 * Collects reply counts in one block of atomics per source and copies them into a plain struct on
 * request. A finished reply is sorted by status class and by duration, then added to its source's
 * counts. Readers and writers share only the atomics, so neither waits for the other.
 */
#include "base/zz_metrics.h"

namespace {

// Made before main and never destroyed: replies may still end while the
// process exits.
CzzMetrics* const g_metrics = new CzzMetrics;

} // namespace

// Must stay in ascending order, as countReply stops at the first bound that is not exceeded.
const int CzzMetrics::kBoundMs[kBounds] = {5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};

const char* CzzMetrics::sourceName(int source)
{
    static const char* const kNames[kSources] = {"static", "cgi", "native", "java"};
    return source >= 0 && source < kSources ? kNames[source] : "static";
}

CzzMetrics& CzzMetrics::server() { return *g_metrics; }

// The steady clock keeps the uptime right when the system time is changed.
CzzMetrics::CzzMetrics() : started_(std::chrono::steady_clock::now()) {}

void CzzMetrics::countReply(int source, int status, int64_t bytes, uint32_t elapsedMs)
{
    // Drops kUncounted too, before source is used as an index.
    if (source < 0 || source >= kSources)
        return;
    PerSource& s = sources_[source];
    // 404 gives 4 - 2 = 2, the 4xx slot; 101 or 0 falls into the last slot, 3.
    const int statusClass = status >= 200 && status < 600 ? status / 100 - 2 : kClasses - 1;
    int bucket = 0;
    // Bounds are inclusive: 25 ms lands in bucket 2, 26 ms in bucket 3, and 10001 ms runs past
    // them all into bucket 11.
    while (bucket < kBounds && static_cast<int64_t>(elapsedMs) > kBoundMs[bucket])
        ++bucket;
    s.requests[statusClass].fetch_add(1, std::memory_order_relaxed);
    // A negative count would turn into a huge number in the unsigned sum, so it adds 0.
    s.sentBytes.fetch_add(static_cast<uint64_t>(bytes > 0 ? bytes : 0), std::memory_order_relaxed);
    s.durationMs.fetch_add(elapsedMs, std::memory_order_relaxed);
    s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
}

CzzMetrics::Snapshot CzzMetrics::snapshot() const
{
    Snapshot out;
    for (int i = 0; i < kSources; ++i) {
        const PerSource& s = sources_[i];
        for (int c = 0; c < kClasses; ++c)
            out.requests[i][c] = s.requests[c].load(std::memory_order_relaxed);
        out.sentBytes += s.sentBytes.load(std::memory_order_relaxed);
        out.durationMs[i] = s.durationMs.load(std::memory_order_relaxed);
        // Runs to kBounds inclusive, because the bucket past the last bound is counted too.
        for (int b = 0; b <= kBounds; ++b)
            out.buckets[i][b] = s.buckets[b].load(std::memory_order_relaxed);
    }
    out.workersBusy = workersBusy_.load(std::memory_order_relaxed);
    out.cgiRunning = cgiRunning_.load(std::memory_order_relaxed);
    out.cgiTimeouts = cgiTimeouts_.load(std::memory_order_relaxed);
    out.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return out;
}
