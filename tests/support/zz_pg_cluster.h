// A PostgreSQL server of the test's own: a new cluster (initdb) in a temporary
// folder, started with pg_ctl on a free loopback port, listening on 127.0.0.1
// only, with password login for its one superuser.
//
// PostgreSQL refuses to run as root: started by root, the cluster belongs to
// the "postgres" system user and its tools run as that user (runuser).
//
// The destructor stops the server and removes the folder. A guard process
// started with the cluster does the same when the test program ends in any
// other way (a crash, a kill), so no server outlives its test.
//
// While it lives, ODBCSYSINI points this process (and the programs it starts,
// such as kesto) at a driver list of the cluster's own that registers
// "PostgreSQL ANSI" and "SQLite3" by path with PostgreSQL's communication log
// off: Debian registers the driver with it on, and every process that
// connects would leave a log file in /tmp.
//
// One object belongs to one test thread; it costs a few seconds, so share one
// per test suite (SetUpTestSuite) where the tests allow. Every wait is bounded.
#pragma once
#include <string>
#include <sys/types.h>

class CzzPgCluster
{
public:
    // Throws std::runtime_error with the tools' output when the cluster cannot
    // be made or started.
    CzzPgCluster();
    ~CzzPgCluster();
    CzzPgCluster(const CzzPgCluster&) = delete;
    CzzPgCluster& operator=(const CzzPgCluster&) = delete;

    int port() const { return m_port; }
    const std::string& dir() const { return m_dir; }
    // The superuser and its password.
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

    // An ODBC driver connection string (PostgreSQL's driver by path) for the
    // database as user; the superuser when user is "".
    std::string connectString(const std::string& database = "postgres", const std::string& user = "",
                              const std::string& password = "") const;

    // Runs SQL through psql as the superuser and returns its output, one row
    // a line, columns separated by "|". Throws std::runtime_error with psql's
    // messages when a statement fails.
    std::string sql(const std::string& statements, const std::string& database = "postgres") const;

    // Stops the server now (pg_ctl stop, immediate), e.g. to see what a client
    // does when its database goes away. The folder stays until destruction.
    void kill();
    // Starts the stopped server again on the same port; throws
    // std::runtime_error with its log when it does not come up.
    void restart();

private:
    std::string tool(const std::string& name) const;
    bool startServer(std::string& failures);
    void restoreSysIni();

    std::string m_bin;       // folder of initdb, pg_ctl and psql
    std::string m_dir;       // the cluster folder: data/, server.log, sockets
    std::string m_user = "kesto";
    std::string m_password = "kesto-test";
    int m_port = 0;
    bool m_asPostgres = false;
    int m_guard = -1;        // write end of the guard's pipe
    pid_t m_guardPid = -1;
    bool m_running = false;
    bool m_sysIniSet = false;
    bool m_hadSysIni = false;
    std::string m_oldSysIni;
};
