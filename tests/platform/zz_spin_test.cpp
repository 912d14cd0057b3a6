#include "platform/zz_spin.h"

#include <functional>
#include <gtest/gtest.h>
#include <sched.h>

namespace {

// A waiter whose recent pieces of work came gapNs apart.
void settle(CzzSpinWait& wait, int64_t gapNs)
{
    for (int i = 0; i < 40; ++i)
        wait.record(gapNs);
}

TEST(SpinWait, PollsOnlyWhenWorkHasComeCloseTogether)
{
    if (CzzSpinWait::slots() == 0)
        GTEST_SKIP() << "fewer than four usable processors: nothing polls";
    CzzSpinWait wait;
    int calls = 0;
    // No history yet: the first wait sleeps at once.
    EXPECT_FALSE(wait.poll([&] { return ++calls > 1000000; }));
    EXPECT_EQ(calls, 0);

    settle(wait, 100000);
    calls = 0;
    EXPECT_TRUE(wait.poll([&] { return ++calls == 50; }));
    EXPECT_EQ(calls, 50);

    // Work that does not come ends the poll after its window (a few times the
    // gap), not never.
    const int64_t start = CzzSpinWait::nowNs();
    EXPECT_FALSE(wait.poll([] { return false; }));
    const int64_t took = CzzSpinWait::nowNs() - start;
    EXPECT_GE(took, 100000);
    EXPECT_LT(took, CzzSpinWait::kMaxNs * 20);

    // One long wait (the server fell idle) stops polling at once.
    wait.record(CzzSpinWait::kMaxNs * 10);
    calls = 0;
    EXPECT_FALSE(wait.poll([&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
}

TEST(SpinWait, ArrivalsCountTheTimeBetweenThem)
{
    if (CzzSpinWait::slots() == 0)
        GTEST_SKIP() << "fewer than four usable processors: nothing polls";
    CzzSpinWait wait;
    for (int i = 0; i < 40; ++i)
        wait.arrived();  // back to back
    int calls = 0;
    EXPECT_TRUE(wait.poll([&] { return ++calls == 3; }));
}

TEST(SpinWait, PollersAreAQuarterOfTheUsableProcessorsAtMost)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_LE(CzzSpinWait::slots(), CPU_COUNT(&set) / 4);
    if (CzzSpinWait::slots() == 0)
        return;
    // Every slot taken by waiters that are polling: one more sleeps at once.
    CzzSpinWait inner;
    settle(inner, 100000);
    int depth = 0;
    bool outerFound = false;
    std::function<bool()> nest = [&]() -> bool {
        if (depth >= CzzSpinWait::slots()) {
            int calls = 0;
            EXPECT_FALSE(inner.poll([&] { return ++calls > 0; }));
            EXPECT_EQ(calls, 0);
            return true;
        }
        ++depth;
        CzzSpinWait w;
        settle(w, 100000);
        return w.poll(nest);
    };
    outerFound = nest();
    EXPECT_TRUE(outerFound);
}

} // namespace
