/*
 * Opens a fixed number of database connections up front and lends them out by flipping a flag. Two
 * maps share the connection's identity as key: one owns the objects, the other records which are
 * lent. Both keep their keys from the constructor to the destructor, so lending and returning
 * change only the flags, under the pool's lock.
 */
#include "server/zz_db_pool.h"
#include "base/zz_exception.h"
#include "base/zz_lock.h"
#include "server/zz_db.h"

namespace {
const char* const kFile = "zz_db_pool";
enum { kTrace = 1, kInfo = 2, kWarning = 3 };
}

CzzDbPool::CzzDbPool(const std::string& connectString, int size) : connectString_(connectString), size_(size)
{
    std::string shown = CzzDb::masked(connectString);
    for (int i = 0; i < size; ++i) {
        log_.log(kTrace, 0, __LINE__, kFile, "Creating a new db-connection (%s)", shown.c_str());
        auto db = std::make_unique<CzzDb>(connectString);
        // Read before the move below, which leaves db null.
        int identity = db->identity();
        log_.log(kTrace, 0, __LINE__, kFile, "Connection (%d) created", identity);
        connections_[identity] = std::move(db);
        inUse_[identity] = false;
    }
}

CzzDbPool::~CzzDbPool()
{
    for (auto& [identity, db] : connections_) {
        log_.log(kTrace, 0, __LINE__, kFile, "Closing db-connection (%d)", identity);
        try {
            db->close();
        } catch (const CzzException&) {
            // Logged when made; the remaining connections are closed all the same.
        }
    }
    connections_.clear();
    inUse_.clear();
}

CzzDb* CzzDbPool::getConnection()
{
    // Written before the lock: the number never changes, and a record written
    // under it would make every borrower wait for the log file.
    log_.log(kInfo, 0, __LINE__, kFile, "Trying to get a free db-connection (%d)",
             static_cast<int>(connections_.size()));
    {
        CzzLockGuard guard(CzzLocks::dbPool());
        // The map runs in ascending key order: with 3, 5 and 8 in the pool and 3 lent, 5 is
        // returned. The binding is a reference, so setting used changes the map itself.
        for (auto& [identity, used] : inUse_) {
            if (used) {
                log_.log(kTrace, 0, __LINE__, kFile, "Db-connection at (%d) is in use", identity);
                continue;
            }
            log_.log(kTrace, 0, __LINE__, kFile, "Found free db-connection at (%d)", identity);
            used = true;
            return connections_.at(identity).get();
        }
    }
    throw CzzLogException(__LINE__, kFile, 4711, "No available data connection");
}

void CzzDbPool::releaseConnection(int identity)
{
    CzzLockGuard guard(CzzLocks::dbPool());
    log_.log(kTrace, 0, __LINE__, kFile, "Releasing db-connection at (%d)", identity);
    // Looked up with find because operator[] would add an unknown identity as free, and
    // getConnection would then offer an entry with no connection behind it.
    auto used = inUse_.find(identity);
    if (used == inUse_.end() || !used->second) {
        log_.log(kWarning, 0, __LINE__, kFile, "Db-connection (%d) was not lent out: nothing released", identity);
        return;
    }
    used->second = false;
}
