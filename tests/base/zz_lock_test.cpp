/*
 * Checks that a critical section is recursive, that a guard releases it during an exception, and
 * that the process-wide locks are separate objects. Whether a lock is free is judged from a second
 * thread, since the holding thread could simply enter a recursive lock again.
 */
#include "base/zz_lock.h"
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {
// True when another thread can take the lock within a short wait.
bool freeForOthers(CzzLock& lock)
{
    // Shared ownership, because a detached thread may set the flag after this function has
    // returned.
    auto got = std::make_shared<std::atomic<bool>>(false);
    std::thread other([&lock, got] {
        CzzLockGuard guard(lock);
        *got = true;
    });
    // Waits for about a second at most, 500 steps of 2 ms.
    for (int i = 0; i < 500 && !*got; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!*got) {
        other.detach();  // it ends once the holder lets go
        return false;
    }
    other.join();
    return true;
}
} // namespace

TEST(Locks, RecursiveLockIsFreeOnlyAfterAsManyUnlocks)
{
    CzzCriticalSection cs;
    EXPECT_TRUE(cs.lock(true));
    EXPECT_TRUE(cs.lock(false));  // the flag changes nothing
    cs.unlock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        cs.lock();
        got = true;
        cs.unlock();
    });
    // One of two locks is still held, so the other thread must not get through in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got);
    cs.unlock();
    other.join();
    EXPECT_TRUE(got);
}

TEST(Locks, AThrowInsideAGuardedSectionLeavesTheLockFree)
{
    CzzCriticalSection& lock = CzzLocks::session();
    try {
        CzzLockGuard guard(lock);
        // Unwinding destroys the guard before the handler runs, which is what unlocks.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(freeForOthers(lock));
}

TEST(Locks, ProcessLocksAreDistinctAndStable)
{
    CzzCriticalSection* all[] = {&CzzLocks::sharedLog(), &CzzLocks::date(),   &CzzLocks::config(),
                                 &CzzLocks::session(),   &CzzLocks::worker(), &CzzLocks::dbPool(),
                                 &CzzLocks::accessLog()};
    for (size_t i = 0; i < std::size(all); ++i)
        for (size_t j = i + 1; j < std::size(all); ++j)
            EXPECT_NE(all[i], all[j]);
    // A second call must return the same object, or two callers would lock different ones.
    EXPECT_EQ(&CzzLocks::config(), all[2]);
}
