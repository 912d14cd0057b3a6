/*
 * Wraps PostgreSQL's command line tools to give a test a private server, with a shell process as a
 * safety net. The constructor works in a fixed order: folder, guard process, password file and
 * ODBC driver list, initdb, then pg_ctl start. What is made after the fork lies in the folder the
 * guard watches, so closing the guard's pipe cleans up both after a failed construction and at
 * destruction. m_running tells kill() and restart() which of them has work to do, and m_port stays
 * the same across both, so connection strings remain valid.
 */
#include "tests/support/zz_pg_cluster.h"
#include "tests/support/zz_odbc_driver.h"
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace {
// The newest PostgreSQL's tool folder (Debian keeps initdb and pg_ctl off PATH).
std::string findBin()
{
    std::string found;
    glob_t matches{};
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &matches) == 0) {
        int best = -1;
        for (size_t i = 0; i < matches.gl_pathc; ++i) {
            std::string path = matches.gl_pathv[i];
            // atoi stops at the first character that is no digit, so .../postgresql/15/bin/initdb
            // gives 15 and .../9.6/bin/initdb gives 9. Compared as numbers 15 wins, whereas glob's
            // sorted order would put 9.6 last.
            int version = std::atoi(path.c_str() + std::string("/usr/lib/postgresql/").size());
            if (version > best) {
                best = version;
                found = path.substr(0, path.size() - std::string("/initdb").size());
            }
        }
    }
    ::globfree(&matches);
    // Only without a Debian folder are the usual places tried, first match first. An empty result
    // becomes the constructor's exception.
    if (found.empty()) {
        for (const char* folder : {"/usr/bin", "/usr/local/bin", "/usr/local/pgsql/bin"})
            if (::access((std::string(folder) + "/initdb").c_str(), X_OK) == 0)
                return folder;
    }
    return found;
}

// Makes sh take the word literally. A quote inside closes the string, adds an escaped quote and
// opens it again: a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The caller's environment without what would steer the tools: a PGHOST or PGPORT of the
// developer's could lead psql to another server, and a locale would change the language of the
// messages.
std::vector<std::string> baseEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LC_", 0) != 0 && entry.rfind("LANG=", 0) != 0 && entry.rfind("PG", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LC_ALL=C");
    return env;
}
}

CzzPgCluster::CzzPgCluster()
{
    m_bin = findBin();
    if (m_bin.empty())
        throw std::runtime_error("PostgreSQL's initdb not found (Debian package postgresql)");
    m_asPostgres = ::geteuid() == 0;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (m_asPostgres) {
        passwd* pw = ::getpwnam("postgres");
        if (!pw)
            throw std::runtime_error("running as root, but there is no system user postgres to run PostgreSQL");
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // Below /tmp when root: the postgres user must reach the folder.
    const char* base = m_asPostgres ? nullptr : std::getenv("TMPDIR");
    // mkdtemp writes the final name over the six X in place, so the string must be writable and
    // holds the real path afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zzpg.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for the PostgreSQL cluster");
    m_dir = pattern;

    // The guard: removes the folder (and stops a server in it) when the pipe
    // closes, that is at destruction or when this process ends.
    std::string stop = (m_asPostgres ? "/usr/sbin/runuser -u postgres -- " : "") + shellQuoted(tool("pg_ctl")) +
                       " -D " + shellQuoted(m_dir + "/data") + " -m immediate -w -t 20 stop";
    // Nobody writes to the pipe, so read returns only when its last write end closes. Without a
    // postmaster.pid the stop is skipped, but rm comes after a semicolon and runs in either case.
    std::string script = "read _; [ -f " + shellQuoted(m_dir + "/data/postmaster.pid") + " ] && " + stop +
                         " >/dev/null 2>&1; rm -rf " + shellQuoted(m_dir);
    int pipeEnds[2];
    // Close-on-exec keeps the write end out of the programs started later. A copy inherited by the
    // PostgreSQL server would hold the pipe open and the guard would wait for ever.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed for the PostgreSQL guard");
    m_guardPid = ::fork();
    // A session of its own keeps the guard alive when a signal such as Ctrl-C goes to the test's
    // process group. The dup2 copy on descriptor 0 has no close-on-exec flag and so survives the
    // exec.
    if (m_guardPid == 0) {
        ::setsid();
        ::dup2(pipeEnds[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[0]);
    m_guard = pipeEnds[1];
    // Without a guard nobody else would remove the folder, so it is done here.
    if (m_guardPid < 0) {
        ::close(m_guard);
        std::filesystem::remove_all(m_dir);
        throw std::runtime_error("fork failed for the PostgreSQL guard");
    }

    // No destructor runs for an object whose constructor throws, so from here on the catch block
    // has to do that work itself.
    try {
        std::string passwordFile = m_dir + "/password";
        // The temporary stream is closed at the end of this statement, so the password is in the
        // file before initdb reads it.
        std::ofstream(passwordFile) << m_password << "\n";
        if (::chown(m_dir.c_str(), uid, gid) != 0 || ::chown(passwordFile.c_str(), uid, gid) != 0 ||
            ::chmod(m_dir.c_str(), 0700) != 0)
            throw std::runtime_error("cannot hand the cluster folder to its user");

        auto run = [&](std::vector<std::string> command, int timeoutMs) {
            // Root hands over to the postgres user by a prefix: {initdb, -D, ...} becomes
            // {runuser, -u, postgres, --, initdb, -D, ...}.
            if (m_asPostgres)
                command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
            CzzProgramRun result = zzRunCommand(command, baseEnvironment(), "", m_dir, true, timeoutMs);
            return result;
        };
        std::string odbc = m_dir + "/odbc";
        std::filesystem::create_directories(odbc);
        std::ofstream(odbc + "/odbcinst.ini")
            << "[PostgreSQL ANSI]\nDriver=" << zzPostgresOdbcDriver() << "\nCommLog=0\nDebug=0\n\n"
            << "[SQLite3]\nDriver=" << zzSqliteOdbcDriver() << "\n";
        // Creates an empty file: the list offers drivers but no data sources.
        std::ofstream(odbc + "/odbc.ini") << "";
        const char* old = std::getenv("ODBCSYSINI");
        // An unset variable and an empty one are different states, so the flag is kept beside the
        // text for restoreSysIni().
        m_hadSysIni = old != nullptr;
        m_oldSysIni = old ? old : "";
        ::setenv("ODBCSYSINI", odbc.c_str(), 1);
        m_sysIniSet = true;

        // scram-sha-256 asks for the password on every connection, local ones included. Skipping
        // the sync to disk saves time and costs nothing for a cluster that is thrown away.
        CzzProgramRun init = run({tool("initdb"), "-D", m_dir + "/data", "-U", m_user, "--pwfile=" + passwordFile,
                                  "-A", "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"},
                                 120000);
        if (init.exitCode != 0)
            throw std::runtime_error("initdb failed:\n" + init.output);
        // Another process may take the free port first: then again on another.
        std::string failures;
        // startServer() reads m_port, so the port must be chosen first. Each failed attempt adds
        // its output to failures, and the exception then shows them all.
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
            m_port = zzFreeLoopbackPort();
            startServer(failures);
        }
        if (!m_running)
            throw std::runtime_error("pg_ctl start failed:\n" + failures);
    } catch (...) {
        restoreSysIni();
        // The guard stops what was started and removes the folder.
        ::close(m_guard);
        // Waiting here means the guard is done with the folder before the exception reaches the
        // caller.
        int status = 0;
        ::waitpid(m_guardPid, &status, 0);
        throw;
    }
}

CzzPgCluster::~CzzPgCluster()
{
    restoreSysIni();
    ::close(m_guard);
    // Bounded: the guard's pg_ctl waits at most 20 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int status = 0;
    // waitpid gives 0 while the guard still runs. Its pid, once it has ended, or an error leaves
    // the loop.
    while (::waitpid(m_guardPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(m_guardPid, SIGKILL);
            ::waitpid(m_guardPid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
}

// Does nothing until the constructor has changed the variable, and nothing on a second call, so an
// early failure cannot disturb the caller's setting.
void CzzPgCluster::restoreSysIni()
{
    if (!m_sysIniSet)
        return;
    if (m_hadSysIni)
        ::setenv("ODBCSYSINI", m_oldSysIni.c_str(), 1);
    else
        ::unsetenv("ODBCSYSINI");
    m_sysIniSet = false;
}

std::string CzzPgCluster::tool(const std::string& name) const { return m_bin + "/" + name; }

// An empty user selects the superuser's password too, whatever was passed as password. The values
// are joined as they are, so they must not hold a semicolon.
std::string CzzPgCluster::connectString(const std::string& database, const std::string& user,
                                        const std::string& password) const
{
    return "DRIVER=" + zzPostgresOdbcDriver() + ";Servername=127.0.0.1;Port=" + std::to_string(m_port) +
           ";Database=" + database + ";UID=" + (user.empty() ? m_user : user) +
           ";PWD=" + (user.empty() ? m_password : password);
}

std::string CzzPgCluster::sql(const std::string& statements, const std::string& database) const
{
    std::vector<std::string> env = baseEnvironment();
    // These two come after baseEnvironment(), which drops every variable starting with PG. Notices
    // are turned off because standard error is merged into the output and would mix with the rows.
    env.push_back("PGPASSWORD=" + m_password);
    env.push_back("PGOPTIONS=-c client_min_messages=warning");
    // The statements go in through standard input (-f -). ON_ERROR_STOP makes psql quit with a
    // non-zero code at the first failing statement, where it would otherwise carry on and end with
    // 0. -X ignores the user's psqlrc.
    CzzProgramRun run = zzRunCommand({tool("psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                                      "-p", std::to_string(m_port), "-U", m_user, "-d", database, "-f", "-"},
                                     env, statements, "", true, 30000);
    if (run.exitCode != 0)
        throw std::runtime_error("psql failed (" + std::to_string(run.exitCode) + "):\n" + run.output);
    return run.output;
}

bool CzzPgCluster::startServer(std::string& failures)
{
    // The socket goes into the cluster's folder (-k) because the default place may not be writable
    // for this user. pg_ctl waits up to 30 seconds for the server to be ready, well within the 60
    // seconds allowed for the command, so it can report its own time-out.
    std::vector<std::string> command{tool("pg_ctl"), "-D", m_dir + "/data", "-l", m_dir + "/server.log", "-o",
                                     "-c listen_addresses=127.0.0.1 -p " + std::to_string(m_port) + " -k " + m_dir +
                                         " -c fsync=off -c max_connections=50",
                                     "-w", "-t", "30", "start"};
    if (m_asPostgres)
        command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    CzzProgramRun start = zzRunCommand(command, baseEnvironment(), "", m_dir, true, 60000);
    if (start.exitCode == 0) {
        m_running = true;
        return true;
    }
    // pg_ctl's output seldom tells why the server gave up, so the server's log is added.
    std::ifstream log(m_dir + "/server.log");
    failures += start.output + "\n" +
                std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()) + "\n";
    return false;
}

// Tries up to five times with 200 ms between, always on the old port, unlike the constructor,
// which takes a new one each time.
void CzzPgCluster::restart()
{
    if (m_running)
        return;
    std::string failures;
    // The port may linger a moment after an immediate stop.
    for (int attempt = 0; attempt < 5 && !startServer(failures); ++attempt)
        ::usleep(200 * 1000);
    if (!m_running)
        throw std::runtime_error("pg_ctl start (again) failed:\n" + failures);
}

void CzzPgCluster::kill()
{
    if (!m_running)
        return;
    // An immediate stop writes no shutdown checkpoint: clients lose their connections at once, and
    // the next start goes through crash recovery.
    std::vector<std::string> command{tool("pg_ctl"), "-D", m_dir + "/data", "-m", "immediate", "-w", "-t", "20",
                                     "stop"};
    if (m_asPostgres)
        command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    zzRunCommand(command, baseEnvironment(), "", m_dir, true, 30000);
    m_running = false;
}
