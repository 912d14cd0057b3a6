// The lock type of the server and its process-wide instances.
//
// CzzLock is the abstract lock; CzzCriticalSection is the one implementation
// (recursive: the holder may lock again and must unlock as often). Take locks
// with CzzLockGuard so that every way out of a section, a throw included,
// releases them.
//
// The process-wide locks are reached through CzzLocks. Each is made on first
// use (or before main, whichever comes first) and is never destroyed, so code
// that runs during static initialisation or at exit, on any thread, can take
// them. Nesting: the shared log lock is the innermost (a record may be written
// while any other is held); the session lock may be held while the
// configuration lock is taken. Nothing else nests.
#pragma once
#include "platform/zz_threads.h"

class CzzLock
{
public:
    virtual ~CzzLock() = default;
    // Waits for the lock; returns true. wait is accepted for callers that
    // pass it (always 1) and does not change anything.
    virtual bool lock(bool wait = true) = 0;
    virtual void unlock() = 0;
};

class CzzCriticalSection : public CzzLock
{
public:
    CzzCriticalSection();
    ~CzzCriticalSection() override;
    CzzCriticalSection(const CzzCriticalSection&) = delete;
    CzzCriticalSection& operator=(const CzzCriticalSection&) = delete;

    bool lock(bool wait = true) override;
    void unlock() override;

private:
    CRITICAL_SECTION cs_;
};

// Holds a lock for its lifetime.
class CzzLockGuard
{
public:
    explicit CzzLockGuard(CzzLock& lock) : lock_(lock) { lock_.lock(true); }
    ~CzzLockGuard() { lock_.unlock(); }
    CzzLockGuard(const CzzLockGuard&) = delete;
    CzzLockGuard& operator=(const CzzLockGuard&) = delete;

private:
    CzzLock& lock_;
};

// The process-wide locks and what each guards.
class CzzLocks
{
public:
    static CzzCriticalSection& sharedLog();  // the shared log handle and its holder count
    static CzzCriticalSection& date();       // local-time conversion for the reply's "date" header
    static CzzCriticalSection& config();     // the server's INI file and its value cache
    static CzzCriticalSection& session();    // the session table
    static CzzCriticalSection& worker();     // library cache, environment during a service call, workers' dates
    static CzzCriticalSection& dbPool();     // the connection pool's in-use map
    static CzzCriticalSection& dbLogin();    // a database login: drivers' connects are not safe beside each other
    static CzzCriticalSection& accessLog();  // the access-log file
};
