#include "server/zz_db_pool.h"
#include "base/zz_exception.h"
#include "base/zz_lock.h"
#include "server/zz_db.h"

#include <algorithm>
#include <condition_variable>

namespace {
const char* const kFile = "zz_db_pool";
enum { kTrace = 1, kInfo = 2, kWarning = 3 };
// A database that is down costs at most one login a second per connection.
const auto kRetryEvery = std::chrono::seconds(1);
}

struct CzzDbPool::Waiter
{
    Slot* given = nullptr;
    std::condition_variable_any ready;
};

CzzDbPool::CzzDbPool(const std::string& connectString, int size, int waitMs)
    : waitMs_(waitMs > 0 ? waitMs : 0)
{
    std::string shown = CzzDb::masked(connectString);
    for (int i = 0; i < size; ++i) {
        log_.log(kTrace, 0, __LINE__, kFile, "Creating a new db-connection (%s)", shown.c_str());
        auto db = std::make_unique<CzzDb>(connectString);
        int identity = db->identity();
        log_.log(kTrace, 0, __LINE__, kFile, "Connection (%d) created", identity);
        slots_[identity].db = std::move(db);
    }
}

CzzDbPool::~CzzDbPool()
{
    for (auto& [identity, slot] : slots_) {
        log_.log(kTrace, 0, __LINE__, kFile, "Closing db-connection (%d)", identity);
        try {
            slot.db->close();
        } catch (const CzzException&) {
            // Logged when made; the remaining connections are closed all the same.
        }
    }
    slots_.clear();
}

CzzDb* CzzDbPool::getConnection() { return getConnection(waitMs_); }

CzzDb* CzzDbPool::getConnection(int waitMs)
{
    // Written before the lock: the number never changes, and a record written
    // under it would make every borrower wait for the log file.
    log_.log(kInfo, 0, __LINE__, kFile, "Trying to get a free db-connection (%d)", static_cast<int>(slots_.size()));
    Slot* slot = nullptr;
    {
        CzzCriticalSection& lock = CzzLocks::dbPool();
        CzzLockGuard guard(lock);
        // Calls that already wait come first.
        if (waiters_.empty())
            slot = freeSlot();
        // A pool of no connections has none to come back.
        waitMs = slots_.empty() ? 0 : std::min(waitMs, waitMs_);
        if (!slot && waitMs > 0 && !stopping_) {
            Waiter me;
            waiters_.push_back(&me);
            ++waits_;
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitMs);
            while (!me.given && !stopping_)
                if (me.ready.wait_until(lock, until) == std::cv_status::timeout)
                    break;
            if (!me.given)
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
            slot = me.given;
        }
        if (slot)
            slot->lent = true;
    }
    try {
        if (!slot)
            throw CzzLogException(__LINE__, kFile, 4711, "No available data connection");
        return usable(*slot);
    } catch (const CzzException&) {
        failures_.fetch_add(1, std::memory_order_relaxed);
        throw;
    }
}

CzzDbPool::Slot* CzzDbPool::freeSlot()
{
    Slot* broken = nullptr;
    for (auto& [identity, slot] : slots_) {
        if (slot.lent) {
            log_.log(kTrace, 0, __LINE__, kFile, "Db-connection at (%d) is in use", identity);
            continue;
        }
        const bool sound = slot.db->connected() && slot.generation == generation_;
        if (sound) {
            log_.log(kTrace, 0, __LINE__, kFile, "Found free db-connection at (%d)", identity);
            return &slot;
        }
        if (!broken)
            broken = &slot;
    }
    return broken;
}

CzzDb* CzzDbPool::usable(Slot& slot)
{
    CzzDb& db = *slot.db;
    unsigned generation = 0;
    Clock::time_point tried;
    std::string failure;
    {
        CzzLockGuard guard(CzzLocks::dbPool());
        if (db.connected() && slot.generation == generation_)
            return &db;
        tried = Clock::now();
        generation = generation_;
        if (!failure_.empty() && tried - failedAt_ < kRetryEvery) {
            failure = failure_;
            handBack(slot);
        }
    }
    // Tried less than a second ago: the same answer, not another login.
    if (!failure.empty())
        throw CzzException(__LINE__, kFile, 2010, failure);
    log_.log(kInfo, 0, __LINE__, kFile, "Making db-connection (%d) anew", db.identity());
    try {
        // The PostgreSQL driver sets the process's locale while it connects.
        CzzLockGuard login(CzzLocks::dbLogin());
        db.reconnect();
    } catch (const CzzException& e) {
        CzzLockGuard guard(CzzLocks::dbPool());
        failure_ = e.text();
        failedAt_ = tried;
        handBack(slot);
        throw;
    }
    CzzLockGuard guard(CzzLocks::dbPool());
    slot.generation = generation;
    failure_.clear();
    return &db;
}

void CzzDbPool::releaseConnection(int identity)
{
    auto found = slots_.find(identity);
    {
        CzzLockGuard guard(CzzLocks::dbPool());
        log_.log(kTrace, 0, __LINE__, kFile, "Releasing db-connection at (%d)", identity);
        if (found == slots_.end() || !found->second.lent) {
            log_.log(kWarning, 0, __LINE__, kFile, "Db-connection (%d) was not lent out: nothing released", identity);
            return;
        }
    }
    Slot& slot = found->second;
    // Still the caller's: looked at and closed without the lock.
    const bool lost = slot.db->lost();
    if (lost) {
        log_.log(kWarning, 0, __LINE__, kFile, "Db-connection (%d) lost: made anew before its next loan", identity);
        try {
            slot.db->close();
        } catch (const CzzException&) {
        }
    }
    CzzLockGuard guard(CzzLocks::dbPool());
    // The first loss of a generation marks all of it; the others of that
    // generation, found lost later, are already marked.
    if (lost && slot.generation == generation_)
        ++generation_;
    handBack(slot);
}

void CzzDbPool::handBack(Slot& slot)
{
    if (waiters_.empty()) {
        slot.lent = false;
        return;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->given = &slot;
    first->ready.notify_one();
}

CzzDbPool::Usage CzzDbPool::usage() const
{
    Usage usage;
    CzzLockGuard guard(CzzLocks::dbPool());
    for (const auto& [identity, slot] : slots_)
        ++(slot.lent ? usage.lent : usage.free);
    usage.waits = waits_;
    usage.failures = failures_.load(std::memory_order_relaxed);
    return usage;
}

void CzzDbPool::stopWaiting()
{
    CzzLockGuard guard(CzzLocks::dbPool());
    stopping_ = true;
    for (Waiter* waiter : waiters_)
        waiter->ready.notify_one();
}
