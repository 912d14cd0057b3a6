// CzzDbPool: a fixed set of database connections lent to one request at a time.
//
// All connections are made by the constructor; the pool owns them and closes
// them when it goes. getConnection never waits: with every connection lent it
// throws. A lent connection belongs to the borrower until releaseConnection;
// the borrower ends its transaction (Commit or Rollback) before it gives the
// connection back.
//
// Threads: getConnection and releaseConnection may be called from any thread
// and serialise on CzzLocks::dbPool(). The constructor and destructor run
// alone (service start and stop), with nothing lent.
#pragma once
#include "base/zz_log.h"

#include <map>
#include <memory>
#include <string>

class CzzDb;

class CzzDbPool
{
public:
    // size connections (none for 0 or less) to connectString; the first that
    // fails aborts with its CzzDbException, closing those already made.
    CzzDbPool(const std::string& connectString, int size);
    // Closes every connection; a failing disconnect is logged and the others
    // are closed all the same.
    virtual ~CzzDbPool();
    CzzDbPool(const CzzDbPool&) = delete;
    CzzDbPool& operator=(const CzzDbPool&) = delete;

    // The free connection of lowest identity, now lent; throws CzzLogException
    // 4711 "No available data connection" when none is free.
    CzzDb* getConnection();
    // Marks the connection of that identity (CzzDb::identity) free. One the pool
    // has not lent changes nothing and is logged.
    void releaseConnection(int identity);

private:
    CzzLog log_;
    std::string connectString_;
    int size_;
    std::map<int, std::unique_ptr<CzzDb>> connections_;
    std::map<int, bool> inUse_;
};
