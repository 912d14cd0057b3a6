/*
 * Counts claimed bytes in shared atomics without a lock, while each claim remembers its own part.
 * A claim passes on only the difference between its old and new size, so growing from 100 to 150
 * takes 50.
 */
#include "base/zz_memory_budget.h"

CzzMemoryBudget& CzzMemoryBudget::server()
{
    // Requests outlive any exit handler that would destroy a static object.
    static CzzMemoryBudget* budget = new CzzMemoryBudget;
    return *budget;
}

bool CzzMemoryBudget::take(int64_t bytes)
{
    const int64_t total = total_;
    // A failed exchange reloads held, so the total is tested again after another thread's change.
    // With total 100 and 90 held, 10 more fit and 11 are refused.
    int64_t held = held_;
    do {
        if (total > 0 && held + bytes > total)
            return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

CzzMemoryClaim& CzzMemoryClaim::operator=(CzzMemoryClaim&& other) noexcept
{
    if (this != &other) {
        // Its own bytes go back first; overwriting bytes_ would leave them counted.
        release();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool CzzMemoryClaim::growTo(int64_t bytes)
{
    if (bytes <= bytes_)
        return true;
    if (!CzzMemoryBudget::server().take(bytes - bytes_))
        return false;
    bytes_ = bytes;
    return true;
}

void CzzMemoryClaim::forceTo(int64_t bytes)
{
    if (bytes > bytes_) {
        CzzMemoryBudget::server().force(bytes - bytes_);
        bytes_ = bytes;
    }
}

void CzzMemoryClaim::shrinkTo(int64_t bytes)
{
    if (bytes < bytes_) {
        CzzMemoryBudget::server().give(bytes_ - bytes);
        bytes_ = bytes;
    }
}

void CzzMemoryClaim::release()
{
    shrinkTo(0);
}
