/*
 * Checks the life of a thread object: created idle, started, asked to stop or ended by force, and
 * destroyed in different states. A small body notes its progress in atomics, which the test thread
 * polls with a bounded wait while the body runs on its own thread. The last test covers the mode
 * in which the body runs on the caller's thread, so its results can be read directly after the
 * call.
 */
#include "base/zz_exception.h"
#include "win/zz_win_thread.h"
#include <gtest/gtest.h>
#include <atomic>
#include <memory>

namespace {
// Counts its runs; loops until asked to stop when told to, or blocks for good.
class Body : public CzzWinThread
{
public:
    enum Kind { Quick, UntilStopRequested, Blocking };
    explicit Body(Kind kind, CzzWinThread::Kind where = kOwnThread) : CzzWinThread(where), kind_(kind) {}
    std::atomic<bool> runningInside{false};

    std::atomic<int> runs{0};
    std::atomic<bool> ended{false};
    std::atomic<DWORD> tid{0};

    template <typename Pred> static bool waitFor(Pred pred)
    {
        // At most 5000 polls with a 1 ms sleep, so a condition that stays false fails after
        // roughly five seconds or a little more.
        for (int i = 0; i < 5000; ++i) {
            if (pred())
                return true;
            Sleep(1);
        }
        return false;
    }

protected:
    void run() override
    {
        tid = GetCurrentThreadId();
        runningInside = running();
        ++runs;
        if (kind_ == UntilStopRequested)
            while (!stopRequested())
                Sleep(1);
        // Far longer than waitFor() lasts, so ended stays false unless the body is left to run
        // out.
        if (kind_ == Blocking)
            Sleep(60000);
        // Set before clearRunning(), so a test that has seen running() turn false can rely on
        // ended being true.
        ended = true;
        clearRunning();
    }

private:
    Kind kind_;
};
} // namespace

TEST(WinThread, RunsOnlyAfterStartOnItsOwnThread)
{
    Body body(Body::Quick);
    EXPECT_NE(body.threadId(), 0u);
    Sleep(20);
    EXPECT_EQ(body.runs, 0);
    EXPECT_FALSE(body.running());
    body.start();
    EXPECT_EQ(body.resumeResult(), 1);
    ASSERT_TRUE(Body::waitFor([&] { return body.ended.load(); }));
    EXPECT_EQ(body.runs, 1);
    EXPECT_EQ(body.tid, body.threadId());
    ASSERT_TRUE(Body::waitFor([&] { return !body.running(); }));
}

TEST(WinThread, StopNotForcedOnlyAsksTheBody)
{
    Body body(Body::UntilStopRequested);
    body.start();
    ASSERT_TRUE(Body::waitFor([&] { return body.runs == 1; }));
    EXPECT_TRUE(body.running());
    body.stop(false, 3);
    EXPECT_TRUE(body.stopRequested());
    EXPECT_EQ(body.exitCode(), 3);
    ASSERT_TRUE(Body::waitFor([&] { return !body.running(); }));
    EXPECT_TRUE(body.ended);
}

TEST(WinThread, ForcedStopEndsABlockedBodyAtOnce)
{
    Body body(Body::Blocking);
    body.start();
    ASSERT_TRUE(Body::waitFor([&] { return body.runs == 1; }));
    body.stop(true, 9);
    // No polling here: a forced stop must have cleared the running state by the time it returns.
    EXPECT_FALSE(body.running());
    EXPECT_EQ(body.exitCode(), 9);
    Sleep(20);
    EXPECT_FALSE(body.ended);
}

TEST(WinThread, DestroyingARunningThreadTerminatesItAndOthersNot)
{
    // never started, ended and still running: each destroy returns promptly
    { Body never(Body::Quick); }
    {
        Body done(Body::Quick);
        done.start();
        // Waits for ended, not for running(), so the destructor may meet a thread that is still
        // leaving run().
        ASSERT_TRUE(Body::waitFor([&] { return done.ended.load(); }));
    }
    auto blocked = std::make_unique<Body>(Body::Blocking);
    blocked->start();
    ASSERT_TRUE(Body::waitFor([&] { return blocked->runs == 1; }));
    blocked.reset();
    SUCCEED();
}

TEST(WinThread, BaseRunClearsRunningAndTheExitCode)
{
    CzzWinThread plain;
    // Stores exit code 5 before the start, so the 0 seen later must come from the run.
    plain.stop(false, 5);
    plain.start();
    ASSERT_TRUE(Body::waitFor([&] { return !plain.running(); }));
    ASSERT_TRUE(Body::waitFor([&] { return plain.exitCode() == 0; }));
}

// A body made to run on its owner's thread: start marks it running and runs
// nothing; runHere runs it there, and it cannot be ended from outside.
TEST(WinThread, OnTheCallerTheBodyRunsWhereRunHereIsCalled)
{
    Body body(Body::Quick, CzzWinThread::kOnCaller);
    EXPECT_EQ(body.threadId(), GetCurrentThreadId());
    body.start();
    EXPECT_TRUE(body.running());
    Sleep(20);
    EXPECT_EQ(body.runs, 0);
    body.runHere();
    EXPECT_EQ(body.runs, 1);
    EXPECT_TRUE(body.runningInside);
    EXPECT_EQ(body.tid, GetCurrentThreadId());
    EXPECT_FALSE(body.running());

    Body other(Body::Quick, CzzWinThread::kOnCaller);
    other.start();
    // Ending this thread by force would end the caller itself, so the call throws; the body can
    // still be run afterwards.
    EXPECT_THROW(other.stop(true, 1), CzzWinException);
    other.runHere();
    EXPECT_FALSE(other.running());
}
