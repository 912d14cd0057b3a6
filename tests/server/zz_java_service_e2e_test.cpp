// Java services through the real server: the class and method a URL names, the
// failure texts, the transaction by the reply's code in the database, session
// data between requests and its release at logout, sessions shared with native
// services, concurrent calls, the machine's own signals, and a run under
// -Xcheck:jni.
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_pg_cluster.h"
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kProbe = "/cgi-bin/kestotest.Probe.class";

std::string sqlite(const std::string& file, const std::string& sql)
{
    CzzProgramRun run = zzRunCommand({"/usr/bin/sqlite3", file, sql}, {}, "", "", true);
    return run.output;
}

// A started server with the machine, the test classes and a JDBC pool of two
// on SQLite; java.db holds the services' table t.
class JavaServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        server_ = new CzzTestServer(zzJavaIni(zzJavaSection(), 2, "jdbc:sqlite:@DIR@/java.db", {{"output_max_mb", "1"}}));
        zzLayJavaLib(*server_);
        server_->writeFile("htdocs/logout.html", "<p>bye</p>");
        fs::copy_file(TESTSVC_DLL, server_->path("cgi-bin/testsvc.dll"));
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    static CzzTestServer::Reply get(const std::string& path, const std::string& cookie = "")
    {
        return server_->get(path, cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Cookie: " + cookie});
    }
    static std::string rows() { return sqlite(server_->path("java.db"), "select v from t order by rowid"); }

    static CzzTestServer* server_;
};

CzzTestServer* JavaServiceTest::server_ = nullptr;

} // namespace

TEST_F(JavaServiceTest, TheUrlNamesClassMethodAndVariables)
{
    const std::pair<std::string, std::string> cases[] = {
        {kProbe + "?service=list&n=2", "list {n=2, service=list}"},
        {kProbe + "?n=2", "execute {n=2}"},
        // Without "?" the whole URL is the query string.
        {kProbe, "execute {" + kProbe + "=" + kProbe + "}"},
    };
    for (const auto& [url, body] : cases) {
        CzzTestServer::Reply r = get(url);
        EXPECT_EQ(200, r.status) << url;
        EXPECT_EQ("text/plain", r.header("Content-Type")) << url;
        EXPECT_EQ(body, r.body) << url;
    }
    CzzTestServer::Reply empty = server_->request("POST " + kProbe + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(500, empty.status);
    EXPECT_EQ(zzServiceErrorPage("No QUERY_STRING"), empty.body);
}

TEST_F(JavaServiceTest, FailuresGiveTheirTexts)
{
    const std::string prefix = "'kestotest.Probe.class' reported error ";
    const std::pair<std::string, std::string> cases[] = {
        {"/cgi-bin/kestotest.Missing.class?a=1",
         "'kestotest.Missing.class' reported error 4711) Class kestotest.Missing.class not found"},
        {"/cgi-bin/kestotest.NoDefault.class?a=1",
         "'kestotest.NoDefault.class' reported error 4711) Class kestotest.NoDefault.class doesn't define a default "
         "constructor"},
        {"/cgi-bin/kestotest.Plain.class?a=1",
         "'kestotest.Plain.class' reported error 4711) Class kestotest.Plain.class doesn't implement the "
         "velmor.kesto.Service interface method: velmor.kesto.ServiceReply execute(velmor.kesto.Session, "
         "java.util.Properties) throws Exception"},
        {kProbe + "?service=nosuch",
         prefix + "4711) Class kestotest.Probe.class doesn't implement the velmor.kesto.Service interface method: "
                  "velmor.kesto.ServiceReply nosuch(velmor.kesto.Session, java.util.Properties) throws Exception"},
        {"/cgi-bin/kestotest.Refuses.class?a=1",
         "'kestotest.Refuses.class' reported error 4711) java.lang.UnsupportedOperationException: not today"},
        {kProbe + "?service=fails", prefix + "4711) java.lang.IllegalStateException: bad input"},
        {kProbe + "?service=none", prefix + "-1) No reply, no error report"},
        {kProbe + "?service=three", prefix + "3) "},
        {kProbe + "?service=unreadable", prefix + "4711) java.lang.IllegalArgumentException: no text"},
    };
    for (const auto& [url, text] : cases) {
        CzzTestServer::Reply r = get(url);
        EXPECT_EQ(500, r.status) << url;
        EXPECT_EQ(zzServiceErrorPage(text), r.body) << url;
    }
    // Nothing stayed pending or half done: the next call is answered.
    EXPECT_EQ("execute {n=1}", get(kProbe + "?n=1").body);
}

// output_max_mb is 1 here: a reply text beyond it is an internal server error.
TEST_F(JavaServiceTest, ARepliesTextBeyondOutputMaxIsAServerError)
{
    EXPECT_EQ(get(kProbe + "?service=big&n=1048576").body.size(), 1048576u);
    CzzTestServer::Reply r = get(kProbe + "?service=big&n=1048577");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, zzServiceErrorPage("Internal server error"));
    EXPECT_EQ("execute {n=1}", get(kProbe + "?n=1").body);
}

TEST_F(JavaServiceTest, TheReplysCodeCommitsOrRollsBack)
{
    EXPECT_EQ(200, get(kProbe + "?service=insert&v=kept").status);
    EXPECT_EQ(500, get(kProbe + "?service=fails").status);
    EXPECT_EQ(500, get(kProbe + "?service=none").status);
    CzzTestServer::Reply two = get(kProbe + "?service=two");
    EXPECT_EQ(200, two.status);
    EXPECT_EQ("<p>two</p>", two.body);
    // A commit that fails is answered with its text; the pool of two keeps
    // serving after more such calls than it has connections.
    for (int i = 0; i < 3; ++i) {
        CzzTestServer::Reply closed = get(kProbe + "?service=closes");
        EXPECT_EQ(500, closed.status);
        EXPECT_NE(std::string::npos, closed.body.find("java.sql.SQLException")) << closed.body;
    }
    EXPECT_EQ(200, get(kProbe + "?service=insert&v=after").status);
    EXPECT_EQ("kept\nafter\n", rows());
}

TEST_F(JavaServiceTest, SessionDataSurvivesUntilLogout)
{
    CzzTestServer::Reply first = get(kProbe + "?service=count");
    EXPECT_EQ("count=1", first.body);
    const std::string cookie = zzCookieOf(first);
    ASSERT_EQ(std::string("KESTO_SESSION=").size() + 36, cookie.size()) << first.header("Set-Cookie");
    EXPECT_EQ("KESTO_SESSION=" + cookie.substr(14) + "; path=/; HttpOnly; SameSite=Lax", first.header("Set-Cookie"));
    CzzTestServer::Reply second = get(kProbe + "?service=count", cookie);
    EXPECT_EQ("count=2", second.body);
    EXPECT_EQ("", second.header("Set-Cookie"));
    EXPECT_EQ("count=3", get(kProbe + "?service=count", cookie).body);
    EXPECT_EQ("count=1", get(kProbe + "?service=count").body);  // another session

    CzzTestServer::Reply info = get(kProbe + "?service=session", cookie);
    EXPECT_NE(std::string::npos,
              info.body.find("id=" + cookie.substr(14) + " user= address=127.0.0.1 level=0 sessions="))
        << info.body;
    EXPECT_NE(std::string::npos, info.body.find(" connection=true")) << info.body;

    CzzTestServer::Reply out = get(kProbe + "?do=logout", cookie);
    EXPECT_EQ(200, out.status);
    EXPECT_EQ("<p>bye</p>", out.body);
    // The id names nothing now: a new session under a new id.
    CzzTestServer::Reply again = get(kProbe + "?service=count", cookie);
    EXPECT_EQ("count=1", again.body);
    EXPECT_NE("", zzCookieOf(again));
    EXPECT_NE(cookie, zzCookieOf(again));
    // Nor does a client's own id, or another cookie of the site.
    for (const std::string& chosen : {std::string("KESTO_SESSION=deadbeef"), std::string("lang=de")}) {
        CzzTestServer::Reply r = get(kProbe + "?service=session", chosen);
        const std::string given = zzCookieOf(r);
        ASSERT_EQ(std::string("KESTO_SESSION=").size() + 36, given.size()) << chosen;
        EXPECT_NE(std::string::npos, r.body.find("id=" + given.substr(14) + " ")) << r.body;
    }
}

// Released references let the objects go: a replaced one at once, the
// session's last at logout.
TEST_F(JavaServiceTest, ReplacedAndLoggedOutDataIsReleased)
{
    CzzTestServer::Reply kept = get(kProbe + "?service=keep&k=a");
    const std::string cookie = zzCookieOf(kept);
    EXPECT_EQ("keep a", kept.body);
    EXPECT_EQ("a=false", get(kProbe + "?service=collected&k=a").body);
    EXPECT_EQ("keep b", get(kProbe + "?service=keep&k=b", cookie).body);
    EXPECT_EQ("a=true", get(kProbe + "?service=collected&k=a").body);
    EXPECT_EQ("b=false", get(kProbe + "?service=collected&k=b").body);
    get(kProbe + "?logout", cookie);
    EXPECT_EQ("b=true", get(kProbe + "?service=collected&k=b").body);
}

// A session keeps the kind of data of the side that made it.
TEST_F(JavaServiceTest, SessionsSharedWithNativeServicesKeepTheirOwnData)
{
    const std::string native = "/cgi-bin/testsvc.dll?service=count";
    const std::string java = kProbe + "?service=count";

    const std::string nativeMade = zzCookieOf(get(native));
    EXPECT_EQ("count=1", get(java, nativeMade).body);
    EXPECT_EQ("count=1", get(java, nativeMade).body);
    EXPECT_EQ("count=2\n", get(native, nativeMade).body);

    const std::string javaMade = zzCookieOf(get(java));
    EXPECT_EQ("count=1\n", get(native, javaMade).body);
    EXPECT_EQ("count=1\n", get(native, javaMade).body);
    EXPECT_EQ("count=2", get(java, javaMade).body);
    get(kProbe + "?logout", javaMade);
    get(kProbe + "?logout", nativeMade);
}

TEST_F(JavaServiceTest, TextsCrossAsUnicode)
{
    const std::pair<std::string, std::string> cases[] = {
        {"%C3%A5%F0%9F%98%80", "\xc3\xa5\xf0\x9f\x98\x80 3"},  // U+00E5 and U+1F600 (two units)
        {"%E5", "\xc3\xa5 1"},                                  // not UTF-8: code page 1252
    };
    for (const auto& [sent, body] : cases)
        EXPECT_EQ(body, get(kProbe + "?service=text&t=" + sent).body) << sent;
}

TEST_F(JavaServiceTest, FiftyConcurrentCallsToOneClass)
{
    const int count = 50;
    std::vector<CzzTestServer::Reply> replies(count);
    std::vector<std::thread> clients;
    const std::string cookie = zzCookieOf(get(kProbe + "?service=count"));
    for (int i = 0; i < count; ++i)
        clients.emplace_back([&, i] {
            // Half of them share one session, whose data they all replace.
            replies[i] = i % 2 ? get(kProbe + "?service=slow&ms=50&n=" + std::to_string(i))
                               : get(kProbe + "?service=count", cookie);
        });
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(200, replies[i].status) << i;
        if (i % 2)
            EXPECT_EQ("slow " + std::to_string(i), replies[i].body);
        else
            EXPECT_EQ(0u, replies[i].body.rfind("count=", 0)) << replies[i].body;
    }
    EXPECT_EQ(0u, get(kProbe + "?service=count", cookie).body.rfind("count=", 0));
}

// Without a JDBC pool the session has no connection and nothing is committed
// or rolled back; a failing call is answered all the same.
TEST(JavaServiceWithoutPool, NoConnectionNoTransaction)
{
    CzzTestServer server(zzJavaIni(zzJavaSection()), CzzTestServer::logIni(0));
    zzLayJavaLib(server);
    ASSERT_TRUE(server.start());
    EXPECT_NE(std::string::npos, server.get(kProbe + "?service=session").body.find(" connection=false"));
    EXPECT_EQ("<p>two</p>", server.get(kProbe + "?service=two").body);
    EXPECT_EQ(500, server.get(kProbe + "?service=fails").status);
    EXPECT_EQ(0, server.stop());
    const std::string log = server.readFile("kesto.log");
    EXPECT_NE(std::string::npos, log.find("Request for a session")) << "no records";
    EXPECT_EQ(std::string::npos, log.find("Commit transaction!"));
    EXPECT_EQ(std::string::npos, log.find("Rollback transaction!"));
}

// A call that does no database work takes no connection, not even to end its
// transaction: it is answered while the pool's one connection is lent.
TEST(JavaServiceLentPool, ACallWithoutDatabaseWorkNeedsNoConnection)
{
    CzzTestServer server(zzJavaIni(zzJavaSection(), 1, "jdbc:sqlite:@DIR@/lent.db"));
    zzLayJavaLib(server);
    ASSERT_TRUE(server.start());
    CzzTestServer::Reply held;
    std::thread holder([&] { held = server.get(kProbe + "?service=hold"); });
    EXPECT_EQ("holding true", server.get(kProbe + "?service=holding").body);
    CzzTestServer::Reply r = server.get(kProbe + "?n=1");
    EXPECT_EQ(200, r.status) << r.body;
    EXPECT_EQ("execute {n=1}", r.body);
    EXPECT_EQ("let go", server.get(kProbe + "?service=letgo").body);
    holder.join();
    EXPECT_EQ("held true", held.body);
    // The held connection went back to the pool.
    EXPECT_EQ(200, server.get(kProbe + "?service=insert&v=1").status);
    EXPECT_EQ("1\n", sqlite(server.path("lent.db"), "select v from t"));
}

// The machine's own use of signals (faults met as NullPointerException and
// StackOverflowError) works inside kesto, and Ctrl+C still stops it cleanly.
TEST(JavaServiceSignals, TheMachinesFaultsWorkAndCtrlCStillStops)
{
    CzzTestServer server(zzJavaIni(zzJavaSection()));
    zzLayJavaLib(server);
    ASSERT_TRUE(server.start());
    EXPECT_EQ("caught true", server.get(kProbe + "?service=npe").body);
    EXPECT_EQ("overflow caught", server.get(kProbe + "?service=deep").body);
    EXPECT_EQ("execute {n=1}", server.get(kProbe + "?n=1").body);
    EXPECT_EQ(0, server.stop());
}

// Every JNI call of the paths above passes the machine's own checks.
TEST(JavaServiceCheckedJni, NoWarningOnAnyPath)
{
    CzzTestServer server(zzJavaIni(zzJavaSection("-Xcheck:jni " ZZ_TEST_JVM_ARGS), 1, "jdbc:sqlite:@DIR@/checked.db"));
    zzLayJavaLib(server);
    server.writeFile("htdocs/logout.html", "<p>bye</p>");
    ASSERT_TRUE(server.start());
    const std::string cookie = zzCookieOf(server.get(kProbe + "?service=count"));
    for (const char* query : {"?n=1", "?service=count", "?service=count", "?service=insert&v=1", "?service=fails",
                              "?service=none", "?service=two", "?service=closes", "?service=unreadable",
                              "?service=nosuch", "?service=text&t=%C3%A5%F0%9F%98%80%E5", "?service=keep&k=c",
                              "?service=keep&k=d", "?service=npe", "?logout"})
        EXPECT_NE(0, server.get(kProbe + query, {"Cookie: " + cookie}).status) << query;
    // More variables than a call's local frame has room for.
    std::string many = kProbe + "?n=0";
    for (int i = 1; i < 100; ++i)
        many += "&v" + std::to_string(i) + "=" + std::to_string(i);
    EXPECT_EQ(200, server.get(many).status);
    for (const char* other : {"/cgi-bin/kestotest.Missing.class?a=1", "/cgi-bin/kestotest.Refuses.class?a=1",
                              "/cgi-bin/kestotest.NoDefault.class?a=1"})
        EXPECT_EQ(500, server.get(other).status) << other;
    EXPECT_EQ(0, server.stop());
    const std::string output = server.output();
    EXPECT_EQ(std::string::npos, output.find("WARNING")) << output;
    EXPECT_EQ(std::string::npos, output.find("FATAL")) << output;
}

// The JDBC pool against a real database server.
TEST(JavaServicePostgres, CommitAndRollbackReachTheDatabase)
{
    CzzPgCluster cluster;
    cluster.sql("create table t (v text)");
    const std::string url = "jdbc:postgresql://127.0.0.1:" + std::to_string(cluster.port()) +
                            "/postgres?user=" + cluster.user() + "&password=" + cluster.password();
    CzzTestServer server(zzJavaIni(zzJavaSection(), 2, url));
    zzLayJavaLib(server);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(200, server.get(kProbe + "?service=insert&v=kept").status);
    EXPECT_EQ(500, server.get(kProbe + "?service=fails").status);
    EXPECT_EQ(200, server.get(kProbe + "?service=two").status);
    EXPECT_EQ(200, server.get(kProbe + "?service=insert&v=also").status);
    EXPECT_EQ("kept\nalso\n", cluster.sql("select v from t order by v desc"));
    EXPECT_EQ(0, server.stop());
}
