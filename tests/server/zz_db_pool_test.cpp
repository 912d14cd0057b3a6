// The connection pool and its connections against SQLite and a PostgreSQL
// server of the test's own.
#include "server/zz_db.h"
#include "server/zz_db_pool.h"
#include "base/zz_exception.h"
#include "tests/support/zz_odbc_driver.h"
#include "tests/support/zz_pg_cluster.h"
#include "tests/support/zz_scoped_env.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

// Runs a statement on the connection's handle; returns the first column of
// every row ("" for a statement without rows). Fails the test on an error.
std::vector<std::string> run(const CzzDb& db, const std::string& statement)
{
    std::vector<std::string> rows;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(db.handle()), &stmt)));
    SQLRETURN result = SQLExecDirect(stmt, (SQLCHAR*)statement.c_str(), SQL_NTS);
    // SQL_NO_DATA is no error: ODBC returns it for an UPDATE or DELETE that matched no row. EXPECT
    // lets the function go on after a failure, so the handle is still freed below.
    EXPECT_TRUE(SQL_SUCCEEDED(result) || result == SQL_NO_DATA) << statement;
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    // A statement without a result set leaves columns at 0, and the && then skips SQLFetch, which
    // would be a call out of sequence there.
    while (columns > 0 && SQL_SUCCEEDED(SQLFetch(stmt))) {
        // A value longer than 255 characters is cut to fit, as SQLGetData keeps the last byte for
        // the terminator.
        char value[256] = {};
        SQLLEN length = 0;
        SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length);
        rows.push_back(value);
    }
    // Only the statement ends here. The transaction it ran in stays open on the connection, and
    // the caller settles it with Commit() or Rollback().
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rows;
}

// Googletest makes a new fixture object for each test, so each one has its own directory and its
// own database file holding just the empty note table.
class SqlitePool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(zzSqliteOdbcDriver().empty()) << "SQLite ODBC driver (Debian libsqliteodbc) not found";
        // This connection is local to SetUp(), so it is closed before the test body opens its pool
        // on the same file.
        CzzDb db(connect_);
        run(db, "CREATE TABLE note (text VARCHAR(40))");
        db.Commit();
    }

    // Reads through a connection of its own, so it sees only what other connections have
    // committed. The ORDER BY gives callers a fixed order to compare with.
    std::vector<std::string> notes()
    {
        CzzDb db(connect_);
        return run(db, "SELECT text FROM note ORDER BY text");
    }

    // Must stay declared before connect_: members are initialized in declaration order, and
    // connect_ calls dir_.path().
    CzzTempDir dir_;
    std::string connect_ = "DRIVER=" + zzSqliteOdbcDriver() + ";Database=" + dir_.path("pool.db");
};

}  // namespace

TEST(DbConnectString, UserFormAndDriverForm)
{
    struct Case
    {
        // The two forms fill different fields: the user form sets user, password and source and
        // leaves connect empty, the driver form sets connect alone. An at sign behind a backslash
        // does not make a text the user form, as the Database=/srv/a\@b.db case shows.
        std::string text;
        bool userForm;
        std::string user, password, source, connect;
    } cases[] = {
        {"scott/tiger@orcl", true, "scott", "tiger", "orcl", ""},
        // A backslash keeps an at sign in the password; the source starts after the first bare one.
        {"scott/ti\\@ger@orcl", true, "scott", "ti@ger", "orcl", ""},
        {"scott/p@a@b\\@c", true, "scott", "p", "a@b\\@c", ""},
        {"scott@orcl", true, "scott", "", "orcl", ""},
        {"@orcl", true, "", "", "orcl", ""},
        {"DSN=shop;UID=u;PWD=p", false, "", "", "", "DSN=shop;UID=u;PWD=p"},
        {"DRIVER=x;Database=/srv/a\\@b.db", false, "", "", "", "DRIVER=x;Database=/srv/a@b.db"},
        {"u/" + std::string(300, 'p') + "@" + std::string(300, 's'), true, "u", std::string(255, 'p'),
         std::string(255, 's'), ""},
        {"DSN=" + std::string(600, 'd'), false, "", "", "", "DSN=" + std::string(600, 'd')},
    };
    for (const Case& c : cases) {
        // In scott/p@a@b\@c the first bare at sign ends the password, giving "p", and the rest is
        // the source with its backslash kept. The user form cuts password and source to 255
        // characters (300 go in, 255 come out), while a driver string of 604 characters passes
        // whole.
        CzzDbLogin login = CzzDb::parse(c.text);
        EXPECT_EQ(c.userForm, login.userForm) << c.text;
        EXPECT_EQ(c.user, login.user) << c.text;
        EXPECT_EQ(c.password, login.password) << c.text;
        EXPECT_EQ(c.source, login.source) << c.text;
        EXPECT_EQ(c.connect, login.connect) << c.text;
    }
}

TEST(DbConnectString, MaskedForTheLog)
{
    // The mask is three stars whatever the password's length. Keys match in any letter case and
    // with spaces around them. A value in braces may contain a semicolon, and a doubled closing
    // brace does not end it, so {se;c}}ret} is masked as one value up to the semicolon before
    // Port.
    std::pair<std::string, std::string> cases[] = {
        {"DSN=shop;UID=u;PWD=secret", "DSN=shop;UID=u;PWD=***"},
        {"Driver=x; password = {se;c}}ret} ;Port=5;", "Driver=x; password =***;Port=5;"},
        {"pwd=a;;Pwd=b", "pwd=***;;Pwd=***"},
        {"scott/ti\\@ger@orcl", "scott/***@orcl"},
        {"scott@orcl", "scott@orcl"},
        {"DRIVER=x;Database=/srv/shop.db", "DRIVER=x;Database=/srv/shop.db"},
        {"PWD", "PWD"},
        {"scott/tiger", "scott/***"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(shown, CzzDb::masked(text)) << text;
}

TEST(DbConnection, FailureTextCarriesTheDriverManagersDiagnostics)
{
    std::pair<std::string, std::string> cases[] = {
        {"DSN=kesto-no-such-source", "Data source name not found"},
        {"nobody/x@kesto-no-such-source", "Data source name not found"},
        {"DRIVER=/kesto/no/such/driver.so", "Can't open lib"},
    };
    for (const auto& [text, message] : cases) {
        try {
            CzzDb db(text);
            ADD_FAILURE() << text << " connected";
        } catch (const CzzDbException& e) {
            EXPECT_EQ(2010, e.code());
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the text begins with this prefix.
            EXPECT_EQ(0u, e.text().rfind("Could'nt connect database :[unixODBC]", 0)) << e.text();
            EXPECT_NE(std::string::npos, e.text().find(message)) << e.text();
            EXPECT_EQ(", ''", e.text().substr(e.text().size() - 4)) << e.text();
        }
    }
    // A connection that fails while the pool is being filled ends the constructor with the same
    // exception; no smaller pool is made.
    EXPECT_THROW(CzzDbPool("DSN=kesto-no-such-source", 2), CzzDbException);
}

TEST_F(SqlitePool, LendsEachConnectionOnceAndNeverWaits)
{
    // Without a third argument the pool has no waiting time, so a call that finds every connection
    // lent is refused at once.
    CzzDbPool pool(connect_, 2);
    CzzDb* first = pool.getConnection();
    CzzDb* second = pool.getConnection();
    ASSERT_NE(first, second);
    EXPECT_LT(first->identity(), second->identity());
    try {
        pool.getConnection();
        ADD_FAILURE() << "a third connection was lent";
    } catch (const CzzLogException& e) {
        EXPECT_EQ(4711, e.code());
        EXPECT_EQ("No available data connection", e.text());
    }
    // Releasing what was never lent (unknown, or already free) frees nothing.
    pool.releaseConnection(first->identity() + second->identity() + 1000);
    EXPECT_THROW(pool.getConnection(), CzzLogException);
    pool.releaseConnection(second->identity());
    pool.releaseConnection(second->identity());
    EXPECT_EQ(second, pool.getConnection());
    // Proves that the double release above counted once. Had it put the connection on offer twice,
    // this call would be lent the one that was just handed out.
    EXPECT_THROW(pool.getConnection(), CzzLogException);
    pool.releaseConnection(first->identity());
    EXPECT_EQ(first, pool.getConnection());

    CzzDbPool none(connect_, 0);
    EXPECT_THROW(none.getConnection(), CzzLogException);
}

TEST_F(SqlitePool, UsageCountsLoansWaitsAndFailures)
{
    // The third argument is the longest wait in milliseconds; a call may ask for a shorter one, as
    // getConnection(20) does below.
    CzzDbPool pool(connect_, 2, 1000);
    // Puts the four numbers in one vector, in the order lent, free, waits, failures, so that a
    // single comparison checks them together and prints them all when it fails.
    auto usage = [&pool] {
        const CzzDbPool::Usage u = pool.usage();
        return std::vector<uint64_t>{static_cast<uint64_t>(u.lent), static_cast<uint64_t>(u.free), u.waits,
                                     u.failures};
    };
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 0, 0}), usage());
    CzzDb* first = pool.getConnection();
    CzzDb* second = pool.getConnection();
    EXPECT_EQ((std::vector<uint64_t>{2, 0, 0, 0}), usage());
    // One that waited in vain, one that waited and got a connection.
    EXPECT_THROW(pool.getConnection(20), CzzLogException);
    std::thread giver([&] {
        // Long enough for the main thread to be waiting in getConnection() already, and far below
        // the pool's 1000 ms, so the wait ends with a loan.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool.releaseConnection(second->identity());
    });
    EXPECT_EQ(second, pool.getConnection());
    giver.join();
    // Two waits, the vain one of 20 ms and the one served by the giver, but one failure. Lent is
    // still 2, because the second connection went straight from one borrower to the next.
    EXPECT_EQ((std::vector<uint64_t>{2, 0, 2, 1}), usage());
    pool.releaseConnection(first->identity());
    pool.releaseConnection(second->identity());
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 2, 1}), usage());
}

// Many threads borrowing at once: no connection is ever lent twice, and every
// refusal is the pool's own.
TEST_F(SqlitePool, ConcurrentBorrowersNeverShareAConnection)
{
    CzzDbPool pool(connect_, 3);
    // The map has no lock. That holds because the threads only look entries up with at(), which
    // never inserts, and change nothing but the atomic counters.
    std::map<CzzDb*, std::atomic<int>> users;  // filled before the threads start
    for (int i = 0; i < 3; ++i)
        users[pool.getConnection()] = 0;
    for (auto& [db, count] : users)
        pool.releaseConnection(db->identity());
    std::atomic<int> shared{0}, lent{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                try {
                    CzzDb* db = pool.getConnection();
                    std::atomic<int>& count = users.at(db);
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another thread holds this connection now.
                    if (count.fetch_add(1) != 0)
                        ++shared;
                    ++lent;
                    // Must come before the release. Once released, the connection can be lent to
                    // another thread at once, which would still find a count of 1 and report
                    // sharing that never happened.
                    count.fetch_sub(1);
                    pool.releaseConnection(db->identity());
                } catch (const CzzLogException& e) {
                    (e.text() == "No available data connection" ? refused : other)++;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, shared.load());
    EXPECT_EQ(0, other.load());
    // 8 threads with 2000 turns each make 16000, and each turn ends as either a loan or a refusal,
    // so no call got lost.
    EXPECT_EQ(16000, lent.load() + refused.load());
    EXPECT_GT(lent.load(), 0);
    EXPECT_EQ(3u, users.size());
}

// With every connection lent, calls wait for one in the order they came; one
// that waits longer than the pool's wait fails, and the stop ends the waits.
TEST_F(SqlitePool, CallsWaitForAConnectionInArrivalOrder)
{
    CzzDbPool pool(connect_, 1, 5000);
    CzzDb* db = pool.getConnection();
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, since the loop changes i while the thread runs.
        waiting.emplace_back([&, i] {
            CzzDb* mine = pool.getConnection();
            {
                // The number is noted while the connection is still held. With a pool of one, the
                // next waiter cannot get past getConnection() before the release below, so the
                // list shows the order of the loans.
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(i);
            }
            pool.releaseConnection(mine->identity());
        });
        // The next one comes only once this one waits.
        usleep(50 * 1000);
    }
    pool.releaseConnection(db->identity());
    for (std::thread& t : waiting)
        t.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), order);

    // A wait of its own is bounded by the pool's, and ends in the pool's refusal.
    db = pool.getConnection();
    const auto start = std::chrono::steady_clock::now();
    try {
        pool.getConnection(200);
        ADD_FAILURE() << "lent a connection twice";
    } catch (const CzzLogException& e) {
        EXPECT_EQ("No available data connection", e.text());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    std::atomic<int> refused{0};
    std::vector<std::thread> stopped;
    for (int i = 0; i < 3; ++i) {
        stopped.emplace_back([&] {
            try {
                pool.getConnection();
            } catch (const CzzLogException& e) {
                if (e.text() == "No available data connection")
                    ++refused;
            }
        });
    }
    // Gives the three threads time to start waiting, so that stopWaiting() meets real waits.
    usleep(100 * 1000);
    const auto stop = std::chrono::steady_clock::now();
    pool.stopWaiting();
    for (std::thread& t : stopped)
        t.join();
    EXPECT_EQ(3, refused.load());
    // The waits could have lasted 5 s, so ending within 2 s shows that stopWaiting() woke them and
    // not their own time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
    EXPECT_THROW(pool.getConnection(), CzzLogException);
    // A connection lent before the stop can still be given back after it.
    pool.releaseConnection(db->identity());
}

TEST_F(SqlitePool, CommitRollbackAndCloseAreSeenInTheDatabase)
{
    {
        CzzDbPool pool(connect_, 1);
        CzzDb* db = pool.getConnection();
        run(*db, "INSERT INTO note VALUES ('committed')");
        db->Commit();
        run(*db, "INSERT INTO note VALUES ('rolled back')");
        db->Rollback();
        EXPECT_EQ(std::vector<std::string>{"committed"}, notes());
        run(*db, "INSERT INTO note VALUES ('open at close')");
        pool.releaseConnection(db->identity());
    }
    // Closing the pool commits what was left open.
    EXPECT_EQ((std::vector<std::string>{"committed", "open at close"}), notes());

    CzzDb db(connect_);
    // After close() the handle is null, and Commit(), Rollback() and another close() must do
    // nothing; an exception from one of them would fail the test.
    db.close();
    EXPECT_FALSE(db.connected());
    EXPECT_EQ(nullptr, db.handle());
    db.Commit();
    db.Rollback();
    db.close();
}

TEST_F(SqlitePool, DriverStringReachesTheDriverWithBackslashAtDropped)
{
    // SQLite creates a missing database file when it is opened, so the file's name on disk shows
    // which path the driver was given.
    CzzDb db("DRIVER=" + zzSqliteOdbcDriver() + ";Database=" + dir_.path("guest\\@book.db"));
    EXPECT_EQ(0, ::access(dir_.path("guest@book.db").c_str(), F_OK));
}

namespace {
// All tests of this suite share one server. Tables and roles made by one test are there for the
// next, and a connection left open would spoil the count of clients in the last test.
class PostgresPool : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (zzPostgresOdbcDriver().empty())
            GTEST_FAIL() << "PostgreSQL ODBC driver (Debian odbc-postgresql) not found";
        cluster_ = std::make_unique<CzzPgCluster>();
    }
    static void TearDownTestSuite() { cluster_.reset(); }

    static std::unique_ptr<CzzPgCluster> cluster_;
};
std::unique_ptr<CzzPgCluster> PostgresPool::cluster_;
}  // namespace

TEST_F(PostgresPool, TransactionsAreSeenByAnotherClient)
{
    cluster_->sql("CREATE TABLE note (text varchar(40));");
    CzzDbPool pool(cluster_->connectString(), 2);
    CzzDb* a = pool.getConnection();
    CzzDb* b = pool.getConnection();
    EXPECT_THROW(pool.getConnection(), CzzLogException);
    run(*a, "INSERT INTO note VALUES ('committed')");
    run(*b, "INSERT INTO note VALUES ('rolled back')");
    // Neither transaction has ended yet, so a third client sees no row from either.
    EXPECT_EQ("", cluster_->sql("SELECT text FROM note;"));
    a->Commit();
    b->Rollback();
    EXPECT_EQ("committed\n", cluster_->sql("SELECT text FROM note ORDER BY text;"));
}

TEST_F(PostgresPool, UserFormLogsInWithAnAtSignInThePassword)
{
    cluster_->sql("CREATE ROLE guest LOGIN PASSWORD 'se@cret';");
    CzzTempDir dir;
    dir.write("odbc.ini", "[kestopg]\nDriver=" + zzPostgresOdbcDriver() +
                              "\nServername=127.0.0.1\nPort=" + std::to_string(cluster_->port()) +
                              "\nDatabase=postgres\n");
    // Has to be set before the first connection below, because the driver manager finds the source
    // kestopg through the file that ODBCINI names.
    CzzScopedEnv ini("ODBCINI", dir.path("odbc.ini"));
    // The backslash keeps the first at sign in the password: user guest, password se@cret, source
    // kestopg.
    CzzDb db("guest/se\\@cret@kestopg");
    EXPECT_EQ(std::vector<std::string>{"guest"}, run(db, "SELECT current_user"));
    try {
        CzzDb wrong("guest/secret@kestopg");
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const CzzDbException& e) {
        EXPECT_NE(std::string::npos, e.text().find("password authentication failed")) << e.text();
        EXPECT_EQ(0u, e.text().rfind("Could'nt connect database :", 0)) << e.text();
    }
}

// A statement on the connection's handle; false when it fails.
static bool ran(const CzzDb& db, const std::string& statement)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(db.handle()), &stmt)))
        return false;
    // Unlike run(), a failure is an answer here and not a test error, since callers use this on
    // connections they expect to be dead.
    const bool ok = SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)statement.c_str(), SQL_NTS));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return ok;
}

// Its own server: this one is stopped under the pool and started again. A
// connection found lost, whether by the pool's own commit or by a statement
// of the borrower, is made anew before its next loan, and so is the one that
// nobody used meanwhile; a database that is still down is asked at most once
// a second.
TEST(PostgresGone, LostConnectionsAreMadeAnewOnceTheDatabaseIsBack)
{
    CzzPgCluster cluster;
    CzzDbPool pool(cluster.connectString(), 2);
    CzzDb* a = pool.getConnection();
    CzzDb* b = pool.getConnection();
    EXPECT_TRUE(ran(*a, "SELECT 1"));
    EXPECT_FALSE(a->lost());
    // Both connections go back while the server still runs, so the pool holds two that look sound
    // when it is killed.
    pool.releaseConnection(a->identity());
    pool.releaseConnection(b->identity());
    cluster.kill();

    // The pool lends this dropped connection without complaint: nothing has used it since the
    // kill, so the loss only shows at the Commit().
    a = pool.getConnection();
    try {
        a->Commit();
        ADD_FAILURE() << "commit on a dropped connection succeeded";
    } catch (const CzzDbException& e) {
        EXPECT_EQ(2010, e.code());
        EXPECT_EQ(0u, e.text().rfind("Couln't execute Commit() :", 0)) << e.text();
    }
    EXPECT_NO_THROW(a->Rollback());  // nothing to undo on a connection that is gone
    EXPECT_TRUE(a->lost());
    // Found by the driver: a statement of the borrower failed.
    b = pool.getConnection();
    EXPECT_FALSE(ran(*b, "SELECT 1"));
    EXPECT_TRUE(b->lost());
    pool.releaseConnection(b->identity());
    pool.releaseConnection(a->identity());
    // The pool owns the CzzDb object and keeps it after the release, so the pointer may still be
    // read. The release closed the connection because it was lost.
    EXPECT_FALSE(a->connected());

    std::string refused;
    try {
        pool.getConnection();
        ADD_FAILURE() << "lent a connection with the database down";
    } catch (const CzzDbException& e) {
        refused = e.text();
        EXPECT_EQ(0u, refused.rfind("Could'nt connect database :", 0)) << refused;
    }
    // Within the second: the same answer, without another login (which would
    // be a CzzDbException of its own).
    for (int i = 0; i < 2; ++i) {
        // The narrower catch stands first to pick out a fresh login attempt. The remembered
        // refusal comes as a CzzException with the same code and text as the first one.
        try {
            pool.getConnection();
            ADD_FAILURE() << "lent a connection with the database down";
        } catch (const CzzDbException& e) {
            ADD_FAILURE() << "tried again at once: " << e.text();
        } catch (const CzzException& e) {
            EXPECT_EQ(2010, e.code());
            EXPECT_EQ(refused, e.text());
        }
    }

    cluster.restart();
    const auto back = std::chrono::steady_clock::now();
    // Connections that work are kept on loan, so the second must be a different one. The 5 s only
    // keep the loop from running forever; the limit that counts is the 2 s checked after it.
    std::vector<CzzDb*> working;
    while (working.size() < 2 && std::chrono::steady_clock::now() - back < std::chrono::seconds(5)) {
        try {
            CzzDb* db = pool.getConnection();
            db->check();
            working.push_back(db);
        } catch (const CzzException&) {
            usleep(50 * 1000);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(2));
    ASSERT_EQ(2u, working.size());
    EXPECT_NE(working[0], working[1]);
    for (CzzDb* db : working) {
        EXPECT_TRUE(ran(*db, "SELECT 1"));
        EXPECT_FALSE(db->lost());
    }
}

TEST_F(PostgresPool, APoolThatCannotBeFilledClosesTheConnectionsItMade)
{
    // The filter leaves out the server's own background processes, which the view lists as well.
    std::string count = "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend';";
    try {
        // The refusal comes partway through the constructor. C++ runs no destructor for an object
        // whose constructor threw, so the connections made until then must be closed without the
        // help of the pool's own destructor.
        CzzDbPool pool(cluster_->connectString(), 60);
        ADD_FAILURE() << "60 connections to a server that takes 50";
    } catch (const CzzDbException& e) {
        EXPECT_NE(std::string::npos, e.text().find("too many clients")) << e.text();
    }
    // psql itself is the one client left, once the server has seen the others
    // go (their back ends end a moment after the disconnect).
    std::string clients;
    // Asks anew on each turn and stops at the first "1", after at most 100 pauses of 50 ms, about
    // 5 s. The last answer stays in clients for the check below.
    for (int i = 0; i < 100 && (clients = cluster_->sql(count)) != "1\n"; ++i)
        usleep(50 * 1000);
    EXPECT_EQ("1\n", clients);
}
