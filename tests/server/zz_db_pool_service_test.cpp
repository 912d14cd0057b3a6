// The connection pool in the running server: made at start, closed at stop.
#include "base/zz_exception.h"
#include "server/zz_db.h"
#include "server/zz_db_pool.h"
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"
#include "tests/support/zz_forked_child.h"
#include "tests/support/zz_odbc_driver.h"
#include "tests/support/zz_pg_cluster.h"
#include "tests/support/zz_temp_dir.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const char* const kDebugLog = "[kesto]\nlevel=0\ndestination=1\nfilename=@DIR@/kesto.log\n";

// defaultIni() with the pool's settings in its [odbcpool] section.
std::string poolIni(const std::string& connect, const std::string& size = "2")
{
    std::string ini = CzzTestServer::defaultIni();
    std::string empty = "pool_connect=\n";
    size_t at = ini.find(empty);
    EXPECT_NE(std::string::npos, at);
    return ini.replace(at, empty.size(), "pool_connect=" + connect + "\npool_size=" + size + "\n");
}
}  // namespace

TEST(DbPoolService, MadeAtStartClosedAtStopWithThePasswordMasked)
{
    std::string connect = "DRIVER=" + zzSqliteOdbcDriver() + ";Database=@DIR@/pool\\@1.db;UID=shop;PWD=s3cret";
    CzzTestServer server(poolIni(connect), kDebugLog);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(404, server.get("/none.html").status);
    EXPECT_TRUE(std::filesystem::exists(server.path("pool@1.db")));
    std::string shown =
        "DRIVER=" + zzSqliteOdbcDriver() + ";Database=" + server.dir() + "/pool\\@1.db;UID=shop;PWD=***";
    std::string log = server.readFile("kesto.log");
    EXPECT_NE(std::string::npos, log.find("Creating a new db-connection (" + shown + ")")) << log;
    EXPECT_NE(std::string::npos, log.find("Connection (2) created")) << log;
    EXPECT_EQ(0, server.stop());
    log = server.readFile("kesto.log");
    EXPECT_NE(std::string::npos, log.find("Closing db-connection (1)")) << log;
    EXPECT_NE(std::string::npos, log.find("Closing db-connection (2)")) << log;
    EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
}

TEST(DbPoolService, AConnectionThatFailsStopsTheStart)
{
    CzzPgCluster cluster;
    std::string down = cluster.connectString();
    cluster.kill();
    struct Case
    {
        std::string connect, size, text;
    } cases[] = {
        {"DSN=kesto-no-such-source", "2",
         "2010) Could'nt connect database :[unixODBC][Driver Manager]Data source name not found and no default "
         "driver specified, ''\n"},
        {down, "2", "2010) Could'nt connect database :connection to server at \"127.0.0.1\""},
        {"DSN=kesto-no-such-source", "", "4711) Could'nt read configuration [odbcpool] - 'pool_size' from '"},
    };
    for (const Case& c : cases) {
        CzzTestServer server(poolIni(c.connect, c.size));
        CzzTestServer::Run run = server.runOnce({"-m", "debug"});
        EXPECT_EQ(255, run.exitCode) << c.connect;
        EXPECT_NE(std::string::npos, run.output.find(c.text)) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("\n, ''")) << "the driver's line break is kept\n" << run.output;
        EXPECT_EQ(std::string::npos, run.output.find(cluster.password())) << run.output;
        EXPECT_TRUE(server.accessLog().empty());
    }
}

// A call that holds a connection keeps the pool open until it is done; a call
// that comes during or after the stop is refused like one that finds every
// connection lent, and is never given a closed connection.
TEST(DbPoolService, StopWaitsForALentConnectionAndRefusesLaterCalls)
{
    CzzTempDir dir;
    dir.write("kesto.ini", "[kesto]\nlisten_port=" + std::to_string(zzFreeLoopbackPort()) +
                               "\ncgi_dir=cgi-bin\nlog=0\njava=0\n[session]\nsession_size=10\nsession_timeout=600\n"
                               "[odbcpool]\npool_connect=DRIVER=" + zzSqliteOdbcDriver() + ";Database=" +
                               dir.path("pool.db") + "\npool_size=1\n");
    CzzForkedChild child([&] {
        CzzServerConfig::setProgramFolder(dir.dir());
        CzzNtWebService service(dir.dir().c_str(), "Kesto application server (1)", "");
        std::thread runner([&] { service.Debug(0, nullptr); });
        for (int i = 0; i < 500 && !CzzNtWebService::getDbPool(); ++i)
            usleep(10 * 1000);
        std::optional<CzzServiceHold> request;
        request.emplace();
        CzzDb* db = request->pool()->getConnection();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            service.OnStop();
            stopped = true;
        });
        usleep(200 * 1000);
        auto refused = [](const char* when) {
            CzzServiceHold late;
            try {
                late.pool()->getConnection();
                std::printf("%s: lent\n", when);
            } catch (const CzzLogException& e) {
                std::printf("%s: %d %s\n", when, e.code(), e.text().c_str());
            }
        };
        refused("during the stop");
        std::printf("stopped while lent: %d, connected: %d\n", stopped.load() ? 1 : 0, db->connected() ? 1 : 0);
        request->pool()->releaseConnection(db->identity());
        request.reset();
        stopper.join();
        runner.join();
        service.OnStop();  // a second Ctrl+C finds nothing left to close
        refused("after the stop");
        std::printf("pool: %s\n", CzzNtWebService::getDbPool() ? "left" : "gone");
        std::fflush(stdout);
        return 0;
    });
    EXPECT_EQ(0, child.exitCode(10000));
    EXPECT_EQ("during the stop: 4711 No available data connection\n"
              "stopped while lent: 0, connected: 1\n"
              "after the stop: 4711 No available data connection\n"
              "pool: gone\n",
              child.output());
}

// The database stops under a running server and starts again: the call that
// meets the dropped connection fails with the service's error, later ones with
// the driver's refusal, the rest of the server serves on, and once the
// database is back the calls succeed again within 2 s. The stop still ends.
TEST(DbPoolService, ADatabaseThatGoesAwayFailsCallsUntilItIsBack)
{
    CzzPgCluster cluster;
    cluster.sql("CREATE TABLE t (v text);");
    CzzTestServer server(poolIni(cluster.connectString(), "1"));
    std::filesystem::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    const std::string insert = "/cgi-bin/testsvc.dll?service=sql&sql=INSERT+INTO+t+VALUES+%28%27a%27%29&out=1";
    EXPECT_EQ(200, server.get(insert).status);
    cluster.kill();
    CzzTestServer::Reply r = server.get(insert);
    EXPECT_EQ(500, r.status);
    EXPECT_NE(std::string::npos, r.body.find("reported error 9) ")) << r.body;
    for (int i = 0; i < 2; ++i) {
        r = server.get(insert);
        EXPECT_EQ(500, r.status);
        EXPECT_NE(std::string::npos, r.body.find("Could&#39;nt connect database :")) << r.body;
    }
    EXPECT_EQ(404, server.get("/none.html").status);
    cluster.restart();
    const auto back = std::chrono::steady_clock::now();
    int status = 0;
    while ((status = server.get(insert).status) != 200 && std::chrono::steady_clock::now() - back < std::chrono::seconds(5))
        usleep(50 * 1000);
    EXPECT_EQ(200, status);
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(2));
    EXPECT_EQ(200, server.get(insert).status);
    EXPECT_EQ("3\n", cluster.sql("SELECT count(*) FROM t;"));
    EXPECT_EQ(0, server.stop());
}

// One request on a new loopback connection: the raw reply, "" when the server
// is gone (refused or closed without a reply). Every wait is bounded.
std::string tryRequest(int port, const std::string& bytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Stopping while many calls borrow and return connections: every call ends
// with a reply or a closed connection, never a crash, and the stop ends.
TEST(DbPoolService, StopUnderLoadEndsCleanly)
{
    std::string connect = "DRIVER=" + zzSqliteOdbcDriver() + ";Database=@DIR@/load.db";
    // Every call without a cookie makes a session: room for all of them.
    std::string ini = poolIni(connect, "3");
    std::string sessions = "session_size=100\n";
    ASSERT_NE(std::string::npos, ini.find(sessions));
    CzzTestServer server(ini.replace(ini.find(sessions), sessions.size(), "session_size=100000\n"));
    std::filesystem::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    std::atomic<bool> stopping{false};
    std::atomic<int> served{0}, strange{0};
    std::mutex lock;
    std::string strangeReply;
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                CzzTestServer::Reply r = CzzTestServer::parse(
                    tryRequest(server.port(), "GET /cgi-bin/testsvc.dll?service=record HTTP/1.0\r\n\r\n"));
                if (r.status == 200)
                    ++served;
                else if (r.status == 0 && stopping)
                    break;
                else if (r.status != 500 || r.body != CzzTestServer::errorPage("No available data connection")) {
                    ++strange;
                    std::lock_guard<std::mutex> guard(lock);
                    strangeReply = r.raw;
                }
            }
        });
    }
    for (int i = 0; i < 10000 && served < 50; ++i)
        usleep(1000);
    stopping = true;
    EXPECT_EQ(0, server.stop());
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(0, strange.load()) << strangeReply;
    EXPECT_GE(served.load(), 50);
}

// A pool of no connections (pool_size 0 or less) starts, says so in the log,
// and refuses every native call as when all connections are lent.
TEST(DbPoolService, APoolOfNoConnectionsRefusesEveryCall)
{
    for (const char* size : {"0", "-3"}) {
        std::string connect = "DRIVER=" + zzSqliteOdbcDriver() + ";Database=@DIR@/none.db";
        CzzTestServer server(poolIni(connect, size), "[kesto]\nlevel=3\ndestination=1\nfilename=@DIR@/kesto.log\n");
        std::filesystem::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
        ASSERT_TRUE(server.start());
        CzzTestServer::Reply r = server.get("/cgi-bin/testsvc.dll?service=record");
        EXPECT_EQ(500, r.status);
        EXPECT_EQ(CzzTestServer::errorPage("No available data connection"), r.body);
        std::string warning = "pool_size " + std::string(size) + ": every native service call will fail";
        EXPECT_NE(std::string::npos, server.readFile("kesto.log").find(warning));
        EXPECT_EQ(0, server.stop());
    }
}

// The health URL: "ok" with no pool and with a pool that runs a statement, a
// 503 naming the pool when its every connection stays lent for a second;
// only that path (with any query) is the health URL.
TEST(DbPoolService, TheHealthUrlNamesThePoolThatCannotRunAStatement)
{
    {
        CzzTestServer plain(CzzTestServer::defaultIni("", {{"health_url", "/kesto-health"}}));
        ASSERT_TRUE(plain.start());
        EXPECT_EQ("ok\n", plain.get("/kesto-health").body);
        EXPECT_EQ(0, plain.stop());
    }
    std::string ini = poolIni("DRIVER=" + zzSqliteOdbcDriver() + ";Database=@DIR@/health.db", "1");
    ini.replace(ini.find("[kesto]\n"), 8, "[kesto]\nhealth_url=/kesto-health\n");
    CzzTestServer server(ini);
    std::filesystem::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    CzzTestServer::Reply r = server.get("/kesto-health?from=balancer");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("ok\n", r.body);
    EXPECT_EQ("text/plain", r.header("content-type"));
    EXPECT_EQ(404, server.get("/kesto-healthy").status);

    const std::string release = server.path("release");
    std::thread held([&] { server.get("/cgi-bin/testsvc.dll?service=hold&until=" + release); });
    // Until the held call has the one connection.
    for (int i = 0; i < 500 && server.get("/kesto-health").status == 200; ++i)
        usleep(10 * 1000);
    r = server.get("/kesto-health");
    EXPECT_EQ(503, r.status);
    EXPECT_EQ("odbcpool: No available data connection\n", r.body);
    std::fclose(std::fopen(release.c_str(), "w"));
    held.join();
    EXPECT_EQ(200, server.get("/kesto-health").status);
    EXPECT_EQ(0, server.stop());
}
