/*
 * Keeps the process-wide count of polling threads in one atomic, which takeSlot raises and
 * giveSlot lowers, and derives each waiter's polling window from its average wait.
 */
#include "platform/zz_spin.h"
#include "platform/zz_threads.h"

#include <algorithm>
#include <ctime>

namespace {

std::atomic<int> g_polling{0};

} // namespace

int64_t CzzSpinWait::nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int CzzSpinWait::slots()
{
    static const int n = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) / 4;
    return n;
}

int64_t CzzSpinWait::windowNs() const
{
    const int64_t average = averageNs_.load(std::memory_order_relaxed);
    if (average >= kMaxNs)
        return 0;
    // An average of 100000 ns gives 450000; from 487500 upwards the cap kMaxNs applies.
    return std::min<int64_t>(kMaxNs, 4 * average + 50000);
}

bool CzzSpinWait::takeSlot()
{
    const int limit = slots();
    int n = g_polling.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so the limit is tested again before each retry.
    while (n < limit)
        if (g_polling.compare_exchange_weak(n, n + 1, std::memory_order_acquire))
            return true;
    return false;
}

void CzzSpinWait::giveSlot() { g_polling.fetch_sub(1, std::memory_order_release); }
