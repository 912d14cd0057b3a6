// The database restarts under a steady load of native and Java calls through
// the real server: calls fail only while it is down, all succeed again within
// 2 s of its return without a restart of kesto, and every acknowledged insert
// is in the database once. The health URL follows the database.
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_pg_cluster.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// One request as its client saw it. The two times bracket the request, so the checks after the run
// can place it before the outage, around it or after the recovery; value is the text it tried to
// insert.
struct Call
{
    std::string value;
    Clock::time_point started, ended;
    int status;
};

// Changes the first match only. If from is absent the test is marked failed but goes on with the
// text unchanged, so a setting that is gone from the ini shows up here by name.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Polls the health URL (bounded) until its status is want; the last reply.
CzzTestServer::Reply healthUntil(CzzTestServer& server, int want, std::chrono::seconds limit)
{
    const Clock::time_point until = Clock::now() + limit;
    CzzTestServer::Reply r;
    // Asks before it looks at the clock, so there is at least one request even with a zero limit.
    // On time-out the last reply comes back with some other status, and the caller must check it.
    while ((r = server.get("/kesto-health")).status != want && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return r;
}
}  // namespace

TEST(DbRestart, CallsFailOnlyWhileTheDatabaseIsDownAndNothingAcknowledgedIsLost)
{
    CzzPgCluster cluster;
    cluster.sql("CREATE TABLE t (v text);");
    const std::string jdbc = "jdbc:postgresql://127.0.0.1:" + std::to_string(cluster.port()) +
                             "/postgres?user=" + cluster.user() + "&password=" + cluster.password();
    std::string ini = zzJavaIni(zzJavaSection(), 2, jdbc, {{"health_url", "/kesto-health"}, {"auth", "1"}});
    ini = replaced(ini, "pool_connect=\n", "pool_connect=" + cluster.connectString() + "\npool_size=4\n");
    // Calls without a cookie: a session each.
    ini = replaced(ini, "session_size=100\n", "session_size=100000\n");
    // Lets the clients call programs without credentials, while /index.html still gets 401.
    ini += "[noauth]\n1=/cgi-bin/\n";
    CzzTestServer server(ini);
    zzLayJavaLib(server);
    std::filesystem::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    // Without credentials, although the server asks for them.
    CzzTestServer::Reply health = server.get("/kesto-health");
    EXPECT_EQ(200, health.status);
    EXPECT_EQ("ok\n", health.body);
    EXPECT_EQ(401, server.get("/index.html").status);

    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            const bool native = c % 2 == 0;
            for (int i = 0; !stop && i < 100000; ++i) {
                // Client number and counter make each value unique, such as n0-0 or j1-7, so a
                // count above one in the table means an insert ran twice.
                const std::string value = (native ? "n" : "j") + std::to_string(c) + "-" + std::to_string(i);
                // Decoded, the statement for n0-0 is INSERT INTO t VALUES ('n0-0').
                const std::string url =
                    native ? "/cgi-bin/testsvc.dll?service=sql&out=1&sql=INSERT+INTO+t+VALUES+%28%27" + value + "%27%29"
                           : "/cgi-bin/kestotest.Probe.class?service=insert&v=" + value;
                Call call{value, Clock::now(), {}, 0};
                call.status = server.get(url).status;
                call.ended = Clock::now();
                {
                    // Held only for the push, so that clients do not wait for each other's
                    // requests.
                    std::lock_guard<std::mutex> guard(lock);
                    calls.push_back(call);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // From here to the joins use EXPECT, not ASSERT: an early return would destroy running threads
    // and end the process.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Taken before the kill, so a call that ended earlier had the database up throughout.
    const Clock::time_point killed = Clock::now();
    cluster.kill();
    health = healthUntil(server, 503, std::chrono::seconds(5));
    EXPECT_EQ(503, health.status);
    EXPECT_NE(std::string::npos, health.body.find("odbcpool: ")) << health.body;
    EXPECT_NE(std::string::npos, health.body.find("jdbc pool: ")) << health.body;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cluster.restart();
    const Clock::time_point back = Clock::now();
    health = healthUntil(server, 200, std::chrono::seconds(5));
    EXPECT_EQ(200, health.status) << health.body;
    EXPECT_LT(Clock::now() - back, std::chrono::seconds(2));
    // Counted from a moment after back, so at least one second of calls falls beyond the
    // two-second allowance.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread& t : clients)
        t.join();

    std::map<std::string, int> stored;
    std::istringstream rows(cluster.sql("SELECT v FROM t;"));
    for (std::string v; std::getline(rows, v);)
        ++stored[v];
    int failedWhileDown = 0, afterReturn = 0;
    for (const Call& call : calls) {
        if (call.ended < killed) {
            EXPECT_EQ(200, call.status) << call.value << " failed before the database went";
        } else if (call.started > back + std::chrono::seconds(2)) {
            // Calls between these two cases may succeed or fail, but a failure must be a 500.
            EXPECT_EQ(200, call.status) << call.value << " failed after the database was back";
            ++afterReturn;
        } else if (call.status != 200) {
            EXPECT_EQ(500, call.status) << call.value;
            ++failedWhileDown;
        }
        if (call.status == 200) {
            // A lost value gets a zero entry here, which the next loop reports too. A failed call
            // may be stored or not, but never twice.
            EXPECT_EQ(1, stored[call.value]) << call.value << " acknowledged";
        }
    }
    for (const auto& [value, count] : stored)
        EXPECT_EQ(1, count) << value;
    // These two keep the test from passing when no call met the outage or too few followed it.
    EXPECT_GT(failedWhileDown, 0);
    EXPECT_GT(afterReturn, 20);
    EXPECT_EQ(0, server.stop());
}
