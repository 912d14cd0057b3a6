// CzzDb: one ODBC connection with automatic commit off.
//
// The connection string has one of two forms. With an at sign that has no
// backslash directly before it, it is user/password@source for SQLConnect;
// otherwise it is an ODBC connection string for SQLDriverConnect (DSN=...,
// DRIVER=..., with UID and PWD as the driver takes them). In both forms a
// backslash directly before an at sign is dropped and the at sign kept.
//
// Failures are CzzDbException (code 2010) whose message is the driver's first
// diagnostic record. A connection the database has dropped fails every call
// until reconnect() makes it anew; lost() tells such a connection.
//
// Threads: one object is used by one thread at a time (the pool lends it to
// one request); nothing here locks.
#pragma once
#include "base/zz_log.h"
#include <string>

struct CzzDbError;

// How a connection string is read.
struct CzzDbLogin
{
    bool userForm = false;  // user/password@source
    std::string user;       // user form: the text up to the first "/", at most 255 characters
    std::string password;   // user form: the text after it up to the at sign, at most 255
    std::string source;     // user form: the text after the at sign, at most 255
    std::string connect;    // driver form: the whole string
};

class CzzDb
{
public:
    // Connects; throws CzzDbException "Could'nt connect database" with the
    // driver's diagnostics.
    explicit CzzDb(const std::string& connectString);
    // Commits and disconnects when still connected; a failure there is logged.
    virtual ~CzzDb();
    CzzDb(const CzzDb&) = delete;
    CzzDb& operator=(const CzzDb&) = delete;

    // End the transaction; nothing when not connected. Throw CzzDbException
    // "Couln't execute Commit()" / "Couldn't execute Rollback()".
    void Commit();
    void Rollback();
    // Commits, disconnects and frees the handles; afterwards not connected.
    // Throws CzzDbException "Could'nt disconnect from database" when the
    // disconnect fails (the handles are freed all the same).
    void close();
    // Closes (a failing disconnect is logged only) and connects again to the
    // same string, keeping the identity; throws as the constructor does, and
    // is then not connected.
    void reconnect();
    // Runs a trivial statement ("SELECT 1") and rolls its transaction back;
    // throws CzzDbException "Couldn't run a statement" when that fails.
    void check();
    // True when the connection is gone: a call of this object failed with a
    // connection-class error (SQLSTATE class 08, or the driver's "connection
    // lost" / "server closed the connection"), or the driver reports the
    // connection dead (after a statement of a service failed that way).
    bool lost() const;

    bool connected() const { return connected_; }
    // A number unique among the live connections of the process; the pool's key.
    int identity() const { return identity_; }
    // The ODBC connection handle (an SQLHDBC) for running statements inside
    // the open transaction; null when not connected. The object keeps it: do
    // not disconnect or free it, and end the transaction only with Commit or
    // Rollback.
    void* handle() const { return connected_ ? dbc_ : nullptr; }

    static CzzDbLogin parse(const std::string& connectString);
    // The string with the password replaced by "***" (PWD= and Password=
    // values, the password of the user form), for the log.
    static std::string masked(const std::string& connectString);

private:
    void connect();
    void freeHandles();
    // The diagnostics of the connection after a failed call; notes a
    // connection-class failure.
    CzzDbError failure(void* handle, short handleType);

    bool connected_ = false;
    void* env_ = nullptr;
    void* dbc_ = nullptr;
    short result_ = 0;
    bool lost_ = false;
    std::string connectString_;
    CzzLog log_;
    int identity_;
};
