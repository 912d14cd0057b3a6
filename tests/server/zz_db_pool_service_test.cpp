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
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
