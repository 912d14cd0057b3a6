// The session table of native and Java services, and its sweep thread.
//
// One process-wide table maps a session id (compared byte for byte) to its
// CzzSessionRecord (server/zz_service_sdk.h), which the table owns. A request
// gets its record with RequestSession and gives it back with ReleaseSession.
// Several requests of one session may hold the record at once: the table
// counts them beside the record, and its inUse field reads 1 until the last
// lets go. Each of them works on a view of its own (a copy of the record taken
// under the lock), since the next request rewrites the record's user, address,
// level and connection while the first still runs. A session in use is never
// swept; a logout while it is in use takes it out of the table at once (a
// later request of that id starts a new session) and frees it when its last
// request releases it.
//
// The table owns the user data, the services never free it. User data that a
// view replaces becomes the session's when its request releases it; when two
// requests of the session replace it, the later release wins. A GlobalAlloc
// block (kind 0) that a view began with is counted as held until its request
// releases: a block replaced meanwhile (by that request or another) is freed
// when the last request holding it releases, one that no request holds at
// once. The session's own user data is freed with the session: kind 0 with
// GlobalFree, kind 1 (a Java global reference) through the function given to
// setJavaRelease, none for other kinds or when no such function is set.
//
// Threads: every operation may be called from any thread; all of them take
// CzzLocks::session() and release it on every way out. RequestSession takes
// the configuration lock under it; the user-data release functions run under it.
#pragma once
#include "base/zz_lock.h"
#include "base/zz_log.h"
#include "server/zz_service_sdk.h"
#include "win/zz_win_thread.h"

#include <cstdint>
#include <string>

struct JavaVM_;
typedef JavaVM_ JavaVM;

class CzzSessionHandler
{
public:
    // Finds or makes the session and marks it in use; the record it returns is
    // the handle for ReleaseSession, and view, when given, receives the
    // record as it then stands and holds its user data until the release
    // with the three arguments. With onlyExisting an id not in the table
    // gives nullptr and changes nothing: a client's id names a session, it
    // never makes one. A new session in a full table (session_size) takes the
    // place of the oldest session that has had only its first request and is
    // not in use (a client that never came back); without one it is
    // CzzLogException 4100 "Maximum number of users reached". The id, user and
    // address are cut to their fields.
    static CzzSessionRecord* RequestSession(const std::string& id, const std::string& userName,
                                            const std::string& address, void* connection, int level, int kind,
                                            CzzSessionRecord* view = nullptr, bool onlyExisting = false);
    // Gives back a record of RequestSession made without a view; each request
    // releases once.
    static void ReleaseSession(CzzSessionRecord* record);
    // The same for a request whose view began with the user data handed and
    // ended with userData (see the header comment); userData is the table's
    // from then on.
    static void ReleaseSession(CzzSessionRecord* record, void* handed, void* userData);
    // Ends the session; nothing for an id not in the table.
    static void LogoutSession(const std::string& id);
    // Runs work with a record of RequestSession itself (not a view) under the
    // session lock: the Java path reads and replaces its global reference
    // there, so that two requests of a session never use or delete a reference
    // the other deleted. work must not throw.
    template <class Work>
    static void withRecord(CzzSessionRecord* record, Work work)
    {
        CzzLockGuard guard(CzzLocks::session());
        work(*record);
    }

    // One walk of the sweep at the time now: removes every session idle for
    // more than timeout seconds that no request holds.
    static void sweep(int timeout, int64_t now);
    // The number of sessions in the table.
    static int count();
    // The number of sessions made since the start.
    static uint64_t created();

    // What frees a Java session's user data (called with the virtual machine
    // and the reference), or null. Set before requests run.
    typedef void (*JavaRelease)(JavaVM* jvm, void* globalReference);
    static void setJavaRelease(JavaRelease release);
    // The virtual machine the sweep thread was made with (null without one).
    static JavaVM* javaVm();

private:
    friend class CzzSessionThread;
    static void setJavaVm(JavaVM* jvm);
};

// A request's use of one session: RequestSession when made, ReleaseSession
// when it goes, with the request's view of the record in between. The user
// data the view began with stays allocated until then; one the view ends with
// instead goes to the session. On the stack of one request thread.
class CzzSessionUse
{
public:
    // onlyExisting: see RequestSession; held() then tells whether id named one.
    CzzSessionUse(const std::string& id, const std::string& userName, const std::string& address,
                  void* connection, int level, int kind, bool onlyExisting = false)
        : record_(CzzSessionHandler::RequestSession(id, userName, address, connection, level, kind, &view_,
                                                    onlyExisting)),
          userData_(view_.userData)
    {
    }
    ~CzzSessionUse() { release(); }
    CzzSessionUse(const CzzSessionUse&) = delete;
    CzzSessionUse& operator=(const CzzSessionUse&) = delete;

    bool held() const { return record_ != nullptr; }
    // The request's view, handed to the service.
    CzzSessionRecord* record() { return &view_; }
    // The session's own record, for CzzSessionHandler::withRecord; null once
    // released.
    CzzSessionRecord* shared() { return record_; }
    // Ends the use now, so that the next request of the session sees what
    // this one kept; once only.
    void release()
    {
        if (record_)
            CzzSessionHandler::ReleaseSession(record_, userData_, view_.userData);
        record_ = nullptr;
    }

private:
    CzzSessionRecord view_{};
    CzzSessionRecord* record_;
    void* userData_;
};

// Sweeps the table every session_timeout seconds. Made and started by the
// service start and never stopped; it ends with the process, or at once with
// a log record when session_timeout cannot be read.
class CzzSessionThread : public CzzWinThread
{
public:
    explicit CzzSessionThread(JavaVM* jvm);
    ~CzzSessionThread() override = default;

protected:
    void run() override;

private:
    CzzLog log_;
};
