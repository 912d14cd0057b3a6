// The server's counters at their interface: which count a reply lands in.
#include "base/zz_metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// A case counts one reply on a fresh object and then compares all cells of the snapshot, so a
// count that also lands in a second cell fails just like a missing one.
TEST(Metrics, ARepliesCountsLandInItsSourceClassAndBucket)
{
    struct Case
    {
        int source;
        int status;
        uint32_t ms;
        int statusClass;  // 0 for 2xx ... 3 for 5xx
        // The bounds are inclusive: 5 ms is still bucket 0 and 6 ms is bucket 1; 10000 ms is
        // bucket 10 and 10001 ms falls beyond the last bound, into 11.
        int bucket;       // index into kBoundMs; kBounds for beyond the last
    };
    const Case cases[] = {
        {CzzMetrics::kStatic, 200, 0, 0, 0},      {CzzMetrics::kStatic, 404, 5, 2, 0},
        {CzzMetrics::kCgi, 302, 6, 1, 1},         {CzzMetrics::kNative, 500, 10000, 3, 10},
        {CzzMetrics::kJava, 503, 10001, 3, 11},   {CzzMetrics::kJava, 599, 250, 3, 5},
        // Statuses kesto does not send count as server faults.
        {CzzMetrics::kStatic, 100, 1, 3, 0},      {CzzMetrics::kStatic, 600, 1, 3, 0},
    };
    for (const Case& c : cases) {
        CzzMetrics metrics;
        metrics.countReply(c.source, c.status, 1234, c.ms);
        const CzzMetrics::Snapshot s = metrics.snapshot();
        for (int source = 0; source < CzzMetrics::kSources; ++source) {
            for (int k = 0; k < CzzMetrics::kClasses; ++k)
                EXPECT_EQ(source == c.source && k == c.statusClass ? 1u : 0u, s.requests[source][k])
                    << c.status << " source " << source << " class " << k;
            // The loop runs to kBounds inclusive, because the bucket for times beyond the last
            // bound comes after the bounded ones.
            for (int b = 0; b <= CzzMetrics::kBounds; ++b)
                EXPECT_EQ(source == c.source && b == c.bucket ? 1u : 0u, s.buckets[source][b])
                    << c.ms << " ms, bucket " << b;
            EXPECT_EQ(source == c.source ? c.ms : 0u, s.durationMs[source]);
        }
        EXPECT_EQ(1234u, s.sentBytes);
    }
}

TEST(Metrics, UncountedRepliesAndGauges)
{
    CzzMetrics metrics;
    metrics.countReply(CzzMetrics::kUncounted, 200, 99, 1);
    // kSources is one past the last valid source. Like kUncounted it must leave the byte sum alone
    // too, which is why sentBytes is still 0 below despite the two 99s.
    metrics.countReply(CzzMetrics::kSources, 200, 99, 1);
    metrics.countReply(CzzMetrics::kStatic, 200, -5, 1);  // nothing went out
    CzzMetrics::Snapshot s = metrics.snapshot();
    EXPECT_EQ(1u, s.requests[CzzMetrics::kStatic][0]);
    EXPECT_EQ(0u, s.sentBytes);

    metrics.workerStarted();
    metrics.workerStarted();
    metrics.workerEnded();
    metrics.cgiTimedOut();
    s = metrics.snapshot();
    EXPECT_EQ(1, s.workersBusy);
    EXPECT_EQ(1u, s.cgiTimeouts);
    EXPECT_GE(s.uptimeSeconds, 0.0);
}

TEST(Metrics, ACgiRunCountsOnTheServersObjectWhileItLives)
{
    // The server's object is shared by the whole process, so the test compares with the count it
    // found instead of with 0.
    const int64_t before = CzzMetrics::server().snapshot().cgiRunning;
    {
        CzzMetrics::CgiRun a, b;
        EXPECT_EQ(before + 2, CzzMetrics::server().snapshot().cgiRunning);
    }
    EXPECT_EQ(before, CzzMetrics::server().snapshot().cgiRunning);
}

TEST(Metrics, ConcurrentRepliesAreEachCountedOnce)
{
    CzzMetrics metrics;
    const int threads = 8, replies = 20000;
    std::vector<std::thread> running;
    // The thread number is captured by value, since the loop changes t while the threads run.
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&metrics, t] {
            for (int i = 0; i < replies; ++i)
                metrics.countReply(t % CzzMetrics::kSources, 200, 10, 1);
        });
    for (auto& t : running)
        t.join();
    // Taken after the joins, so the totals are final: 8 * 20000 is 160000 replies and 1600000
    // bytes. A lost update would make either sum smaller.
    const CzzMetrics::Snapshot s = metrics.snapshot();
    uint64_t total = 0;
    for (int source = 0; source < CzzMetrics::kSources; ++source)
        total += s.requests[source][0];
    EXPECT_EQ(static_cast<uint64_t>(threads) * replies, total);
    EXPECT_EQ(static_cast<uint64_t>(threads) * replies * 10, s.sentBytes);
}
