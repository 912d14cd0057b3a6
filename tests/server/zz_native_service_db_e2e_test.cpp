// Native services with the connection pool, through the real server: the
// service's statements run in the transaction the server ends by its result
// (checked in the database afterwards), the pool's bound, console.dll, and a
// stop while a call holds a connection. Against SQLite and PostgreSQL.
#include "tests/support/zz_odbc_driver.h"
#include "tests/support/zz_pg_cluster.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// waitMs: pool_wait_ms, not set when "".
std::string poolIni(const std::string& connect, int size, const std::string& waitMs = "")
{
    std::string ini = CzzTestServer::defaultIni();
    const std::string empty = "pool_connect=\n";
    return ini.replace(ini.find(empty), empty.size(),
                       "pool_connect=" + connect + "\npool_size=" + std::to_string(size) + "\n" +
                           (waitMs.empty() ? "" : "pool_wait_ms=" + waitMs + "\n"));
}

// Output of the sqlite3 program for one statement on the file.
std::string sqlite(const std::string& file, const std::string& sql)
{
    std::string out;
    // The statement stands inside double quotes for the shell, so callers write SQL literals with
    // single quotes. Error output is merged in, which makes a failing statement show up in the
    // text a test compares.
    const std::string command = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A statement as a query-string value.
std::string escaped(const std::string& sql)
{
    std::string out;
    for (char c : sql) {
        // Escapes just the characters these statements need: a space becomes +, and a quote (0x27)
        // becomes %27 from its high half 2 and low half 7. Anything else, such as ; or <, passes
        // unchanged.
        if (c == ' ')
            out += '+';
        else if (c == '\'' || c == '&' || c == '=' || c == '%' || c == '+' || c == '(' || c == ')')
            out += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) + "0123456789ABCDEF"[c & 15];
        else
            out += c;
    }
    return out;
}

// One call and its expected outcome. The status follows out and the row follows result,
// independently: fail-out is answered with 200 though its row is rolled back, and ok-none with 500
// though its row stays.
struct Combination
{
    // value is both the text inserted and the key of the later count, so it has to differ between
    // the combinations.
    std::string value, result, out;
    int status;
    bool kept;
};
// The four ways a call can end, and whether its row stays.
const Combination kCombinations[] = {
    {"ok-out", "0", "1", 200, true},
    {"ok-none", "0", "0", 500, true},
    {"fail-out", "3", "1", 200, false},
    {"fail-none", "3", "0", 500, false},
};

// For fail-out the statement travels as INSERT+INTO+t%28v%29+VALUES+%28%27fail-out%27%29, followed
// by &result=3&out=1.
std::string insertCall(const Combination& c)
{
    return "/cgi-bin/testsvc.dll?service=sql&sql=" + escaped("INSERT INTO t(v) VALUES ('" + c.value + "')") +
           "&result=" + c.result + "&out=" + c.out;
}

class SqliteServiceTest : public ::testing::Test
{
protected:
    void startWith(int poolSize, const std::string& waitMs = "")
    {
        server_ = std::make_unique<CzzTestServer>(
            poolIni("DRIVER=" + zzSqliteOdbcDriver() + ";Database=@DIR@/shop.db", poolSize, waitMs),
            CzzTestServer::logIni(0));
        fs::copy_file(TESTSVC_DLL, server_->path("cgi-bin/testsvc.dll"));
        db_ = server_->path("shop.db");
        sqlite(db_, "CREATE TABLE t(v TEXT)");
        ASSERT_TRUE(server_->start());
    }

    // Held by pointer because the pool size goes into the settings at construction and each test
    // picks its own.
    std::unique_ptr<CzzTestServer> server_;
    std::string db_;
};

TEST_F(SqliteServiceTest, ResultCommitsOrRollsBackWhatTheServiceWrote)
{
    startWith(2);
    for (const Combination& c : kCombinations) {
        CzzTestServer::Reply r = server_->get(insertCall(c));
        EXPECT_EQ(r.status, c.status) << c.value << r.body;
        const std::string rows = sqlite(db_, "SELECT count(*) FROM t WHERE v='" + c.value + "'");
        // The sqlite3 program ends its output with a newline, hence "1\n" and not "1".
        EXPECT_EQ(rows, c.kept ? "1\n" : "0\n") << c.value;
    }
    // A statement that fails is the service's error, and nothing of it stays.
    CzzTestServer::Reply r = server_->get("/cgi-bin/testsvc.dll?service=sql&sql=" + escaped("INSERT INTO nosuch VALUES (1)"));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("reported error 9) "), std::string::npos) << r.body;
    // The two rows are ok-out and ok-none; both failing combinations and the broken statement left
    // none.
    EXPECT_EQ(sqlite(db_, "SELECT count(*) FROM t"), "2\n");
}

TEST_F(SqliteServiceTest, PoolOfTwoServesTwoCallsAtOnceAndWithNoWaitRefusesAThirdAtOnce)
{
    startWith(2, "0");
    const std::string release = server_->path("release");
    auto held = [&] {
        return std::async(std::launch::async,
                          [&] { return server_->get("/cgi-bin/testsvc.dll?service=hold&until=" + release); });
    };
    auto first = held();
    auto second = held();
    ASSERT_TRUE(server_->waitForLog("Calling: testsvc.dll!hold()", 2));
    const auto start = std::chrono::steady_clock::now();
    CzzTestServer::Reply third = server_->get("/cgi-bin/testsvc.dll?service=record");
    EXPECT_EQ(third.status, 500);
    EXPECT_EQ(third.body, CzzTestServer::errorPage("No available data connection"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    std::FILE* f = std::fopen(release.c_str(), "w");
    std::fclose(f);
    EXPECT_EQ(first.get().body, "held odbc=yes\n");
    EXPECT_EQ(second.get().body, "held odbc=yes\n");
    // Both connections are back.
    EXPECT_EQ(server_->get("/cgi-bin/testsvc.dll?service=record").status, 200);
    EXPECT_EQ(server_->get("/cgi-bin/testsvc.dll?service=record").status, 200);
}

// 40 calls at once against a pool of four: four run, the others wait for a
// connection (pool_wait_ms not set: 5 s) and all are served.
TEST_F(SqliteServiceTest, CallsBeyondThePoolWaitForAConnectionAndAreAllServed)
{
    startWith(4);
    const std::string release = server_->path("release");
    std::vector<std::future<CzzTestServer::Reply>> calls;
    for (int i = 0; i < 40; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            return server_->get("/cgi-bin/testsvc.dll?service=hold&until=" + release);
        }));
    ASSERT_TRUE(server_->waitForLog("Calling: testsvc.dll!hold()", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = server_->readFile("kesto.log");
    size_t running = 0;
    for (size_t at = log.find("Calling: testsvc.dll!hold()"); at != std::string::npos;
         at = log.find("Calling: testsvc.dll!hold()", at + 1))
        ++running;
    EXPECT_EQ(4u, running);
    for (auto& call : calls)
        EXPECT_EQ(std::future_status::timeout, call.wait_for(std::chrono::milliseconds(0)));
    std::FILE* f = std::fopen(release.c_str(), "w");
    std::fclose(f);
    int served = 0;
    for (auto& call : calls) {
        CzzTestServer::Reply r = call.get();
        EXPECT_EQ(200, r.status) << r.body;
        served += r.body == "held odbc=yes\n" ? 1 : 0;
    }
    EXPECT_EQ(40, served);
}

TEST_F(SqliteServiceTest, ConsoleDllGetsNoConnectionWhileOthersDo)
{
    startWith(1);
    // The same library under another name, so any difference in the replies comes from the name
    // alone.
    fs::copy_file(TESTSVC_DLL, server_->path("cgi-bin/console.dll"));
    CzzTestServer::Reply r = server_->get("/cgi-bin/testsvc.dll?service=record");
    EXPECT_NE(r.body.find("connection=yes\nodbc=yes\n"), std::string::npos) << r.body;
    r = server_->get("/cgi-bin/console.dll?service=record");
    EXPECT_NE(r.body.find("connection=no\nodbc=no\n"), std::string::npos) << r.body;
    // The connection console.dll had lent is back: the pool of one serves again.
    r = server_->get("/cgi-bin/console.dll?service=sql&sql=x");
    EXPECT_NE(r.body.find("reported error 9) no connection"), std::string::npos) << r.body;
    EXPECT_EQ(server_->get("/cgi-bin/testsvc.dll?service=record").status, 200);
}

TEST_F(SqliteServiceTest, StopLetsACallThatHoldsAConnectionFinish)
{
    startWith(1);
    const std::string release = server_->path("release");
    auto held = std::async(std::launch::async,
                           [&] { return server_->get("/cgi-bin/testsvc.dll?service=hold&until=" + release); });
    ASSERT_TRUE(server_->waitForLog("Calling: testsvc.dll!hold()", 1));
    auto stopped = std::async(std::launch::async, [&] { return server_->stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::FILE* f = std::fopen(release.c_str(), "w");
    std::fclose(f);
    EXPECT_EQ(held.get().body, "held odbc=yes\n");
    EXPECT_EQ(stopped.get(), 0);
}

TEST_F(SqliteServiceTest, ExampleGuestBookSignsOnlyWholeEntriesAndStoresThemAsWritten)
{
    startWith(2);
    fs::copy_file(GUESTBOOK_DLL, server_->path("cgi-bin/guestbook.dll"));
    sqlite(db_, "CREATE TABLE guestbook (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(80) NOT NULL, "
                "message VARCHAR(1000) NOT NULL, created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    auto sign = [&](const std::string& name, const std::string& message, const std::string& cookie) {
        const std::string body = "service=add&name=" + escaped(name) + "&message=" + escaped(message);
        // Content-Length counts the escaped body, and the Cookie line is left out altogether for a
        // first visit.
        return server_->request("POST /cgi-bin/guestbook.dll HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
                                "\r\n" + body);
    };
    // A quote and a second statement inside the message: it must end up as plain text in the row,
    // with the table still there for the later calls.
    CzzTestServer::Reply r = sign("Ann", "it's'); DROP TABLE guestbook;--", "");
    EXPECT_EQ(r.status, 200);
    const std::string set = r.header("Set-Cookie");
    // Keeps name and id up to the first semicolon, dropping the attributes that a client does not
    // send back.
    const std::string cookie = set.substr(0, set.find(';'));
    EXPECT_NE(r.body.find("<span id=\"count\">1</span>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("it&#39;s&#39;); DROP TABLE guestbook;--"), std::string::npos);
    // A refused entry is shown with the reason and stores nothing.
    for (const auto& [name, message] : {std::pair<std::string, std::string>{"", "x"}, {"Bo", ""},
                                        {std::string(81, 'n'), "x"}}) {
        r = sign(name, message, cookie);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("Please give a name"), std::string::npos);
        EXPECT_NE(r.body.find("<span id=\"count\">1</span>"), std::string::npos);
    }
    // The reply shows the name with its markup escaped, while the row read below holds it as
    // typed: escaping belongs to the page, not to the storage.
    r = sign("<script>", "two", cookie);
    EXPECT_NE(r.body.find("<b>&lt;script&gt;</b>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<span id=\"count\">2</span>"), std::string::npos);
    EXPECT_EQ(sqlite(db_, "SELECT name || '|' || message FROM guestbook ORDER BY id"),
              "Ann|it's'); DROP TABLE guestbook;--\n<script>|two\n");
    EXPECT_EQ(server_->get("/cgi-bin/guestbook.dll?service=total").body, "2\n");
    EXPECT_EQ(server_->get("/cgi-bin/guestbook.dll?service=ping").body, "pong\n");
}

TEST(PostgresServiceTest, ResultCommitsOrRollsBackWhatTheServiceWrote)
{
    // Declared before the server so that it is destroyed after it; the server's connections never
    // outlive their database.
    CzzPgCluster cluster;
    cluster.sql("CREATE TABLE t(v TEXT)");
    CzzTestServer server(poolIni(cluster.connectString(), 2));
    fs::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    for (const Combination& c : kCombinations) {
        CzzTestServer::Reply r = server.get(insertCall(c));
        EXPECT_EQ(r.status, c.status) << c.value << r.body;
        EXPECT_EQ(cluster.sql("SELECT count(*) FROM t WHERE v='" + c.value + "'"), c.kept ? "1\n" : "0\n")
            << c.value;
    }
    // A failed statement aborts the transaction; the rollback leaves the connection usable.
    EXPECT_EQ(server.get("/cgi-bin/testsvc.dll?service=sql&sql=" + escaped("INSERT INTO nosuch VALUES (1)")).status, 500);
    EXPECT_EQ(server.get(insertCall(kCombinations[0])).status, 200);
    EXPECT_EQ(server.get(insertCall(kCombinations[0])).status, 200);
    // ok-out and ok-none from the loop plus two more ok-out rows; the table has no unique
    // constraint, so the repeated value is accepted.
    EXPECT_EQ(cluster.sql("SELECT count(*) FROM t"), "4\n");
}

}  // namespace
