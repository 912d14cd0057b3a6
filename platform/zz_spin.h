// Polling for work before sleeping.
//
// A thread that sleeps until its next piece of work and is then woken by another
// costs the waker a system call and itself the wake-up of its processor: tens of
// microseconds on a virtual machine, more than a small request takes to answer.
// When work follows work closely, polling for it a while first finds it without
// either. A CzzSpinWait, one per kind of waiter (the listener waiting for its next
// connection, idle threads waiting for their next routine), decides how long:
// four times the average time between pieces of work, when that is short, else not at
// all (so a server that falls idle polls once more, then sleeps).
//
// Polling threads are limited process-wide to a quarter of the processors the
// process may use (its affinity and its cgroup's CPU quota, read once): a process
// held to fewer than four processors never polls, since its polling would take
// the time its own work needs.
//
// Threads: any thread may use any CzzSpinWait; the figures are atomics.
#pragma once
#include <atomic>
#include <cstdint>

class CzzSpinWait
{
public:
    // Waits of this length and more are not polled for.
    static constexpr int64_t kMaxNs = 2000000;

    // Polls ready() for up to the current window, holding one of the process's
    // polling slots meanwhile; true as soon as ready() is. False at once when the
    // window is empty or every slot is taken: the caller then sleeps.
    template <class Ready>
    bool poll(Ready&& ready)
    {
        const int64_t window = windowNs();
        if (window <= 0 || !takeSlot())
            return false;
        const int64_t start = nowNs();
        bool found = false;
        for (unsigned i = 0;; ++i) {
            if ((found = ready()))
                break;
            if ((i & 15) == 15 && nowNs() - start > window)
                break;
            __builtin_ia32_pause();
        }
        giveSlot();
        return found;
    }

    // The wait that just ended in work took waitedNs (polled, slept, or both).
    // Short waits move the average by a quarter; one long wait ends polling at once.
    void record(int64_t waitedNs)
    {
        const int64_t average = averageNs_.load(std::memory_order_relaxed);
        averageNs_.store(waitedNs >= kMaxNs ? kMaxNs : average + (waitedNs - average) / 4, std::memory_order_relaxed);
    }

    // For waiters of which any one may take the next piece of work: work has just
    // come, and the time since it last came counts as the wait.
    void arrived()
    {
        const int64_t now = nowNs();
        record(now - lastArrivalNs_.exchange(now, std::memory_order_relaxed));
    }

    // The average of the recent waits (kMaxNs and more: long or none yet).
    int64_t averageNs() const { return averageNs_.load(std::memory_order_relaxed); }

    // CLOCK_MONOTONIC in nanoseconds.
    static int64_t nowNs();

    // Polling slots of the process (a quarter of its usable processors).
    static int slots();

private:
    int64_t windowNs() const;
    static bool takeSlot();
    static void giveSlot();

    std::atomic<int64_t> averageNs_{kMaxNs};
    std::atomic<int64_t> lastArrivalNs_{0};
};
