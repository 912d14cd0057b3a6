// CzzDbPool: a fixed set of database connections lent to one request at a time.
//
// All connections are made by the constructor; the pool owns them and closes
// them when it goes. A call that finds every connection lent waits up to the
// pool's wait for one to come back, in the order the calls came; then it
// throws. A lent connection belongs to the borrower until releaseConnection;
// the borrower ends its transaction (Commit or Rollback) before it gives the
// connection back.
//
// A connection given back lost (CzzDb::lost) is closed, and it and every
// connection made before it are made anew before their next loan: the
// database went away for all of them. When making one anew fails, no other
// attempt is made for a second: calls that need one meanwhile fail at once
// with that failure, so a database that is down is asked at most once a
// second.
//
// Threads: getConnection, releaseConnection and stopWaiting may be called
// from any thread and serialise on CzzLocks::dbPool(); no lock is held while
// a connection is made. The constructor and destructor run alone (service
// start and stop), with nothing lent and nobody waiting.
#pragma once
#include "base/zz_log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

class CzzDb;

class CzzDbPool
{
public:
    // size connections (none for 0 or less) to connectString; the first that
    // fails aborts with its CzzDbException, closing those already made.
    // waitMs: how long a call waits when every connection is lent (0 or less:
    // it fails at once).
    CzzDbPool(const std::string& connectString, int size, int waitMs = 0);
    // Closes every connection; a failing disconnect is logged and the others
    // are closed all the same.
    virtual ~CzzDbPool();
    CzzDbPool(const CzzDbPool&) = delete;
    CzzDbPool& operator=(const CzzDbPool&) = delete;

    // The free connection of lowest identity, now lent, waiting for one up to
    // the pool's wait; throws CzzLogException 4711 "No available data
    // connection" when none came, and the connection's CzzDbException when it
    // had to be made anew and could not be.
    CzzDb* getConnection();
    // The same with a wait of its own, at most the pool's.
    CzzDb* getConnection(int waitMs);
    // Marks the connection of that identity (CzzDb::identity) free, or hands
    // it to the call that has waited longest. One the pool has not lent
    // changes nothing and is logged.
    void releaseConnection(int identity);
    // The stop: waiting calls fail at once, later ones do not wait.
    void stopWaiting();

    // The connections lent and free now, the calls that had to wait and the
    // calls that failed (no connection came, or it could not be made anew)
    // since the pool was made.
    struct Usage
    {
        int lent = 0;
        int free = 0;
        uint64_t waits = 0;
        uint64_t failures = 0;
    };
    Usage usage() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Slot
    {
        std::unique_ptr<CzzDb> db;
        bool lent = false;
        unsigned generation = 0;  // the pool's generation when it was made
    };
    struct Waiter;

    // Under the lock: a free slot (a sound one first, of lowest identity), or null.
    Slot* freeSlot();
    // Under the lock: the slot to the longest waiter, else free.
    void handBack(Slot& slot);
    // The lent slot's connection, made anew first when it has to be.
    CzzDb* usable(Slot& slot);

    CzzLog log_;
    int waitMs_;
    std::map<int, Slot> slots_;  // by identity; the set never changes after the constructor
    std::deque<Waiter*> waiters_;
    // Raised when a connection of the current generation is found lost.
    unsigned generation_ = 0;
    // The last failed attempt to make a connection anew; "" once one worked.
    std::string failure_;
    Clock::time_point failedAt_;
    bool stopping_ = false;
    uint64_t waits_ = 0;                    // under the lock
    std::atomic<uint64_t> failures_{0};
};
