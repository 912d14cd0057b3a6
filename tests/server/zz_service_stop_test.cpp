// The stop against service calls still under way: it waits for them a bounded
// time, then names those left in the log and ends the process under them; a
// reply that a slow reader takes in does not hold it up.
#include "server/zz_nt_webservice.h"
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the test allows beyond the stop's own bound.
constexpr auto kMargin = std::chrono::seconds(5);

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

// Stops the server (Ctrl+C) while a call runs: the exit code and how long it took.
std::pair<int, Clock::duration> stopTimed(CzzTestServer& server)
{
    const auto start = Clock::now();
    const int code = server.stop((CzzNtWebService::kStopSeconds + 10) * 1000);
    return {code, Clock::now() - start};
}

void expectGivenUp(CzzTestServer& server, const std::string& call)
{
    auto [code, took] = stopTimed(server);
    EXPECT_EQ(0, code);
    EXPECT_GE(took, std::chrono::seconds(CzzNtWebService::kStopSeconds) - std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(CzzNtWebService::kStopSeconds) + kMargin);
    const std::string log = server.readFile("kesto.log");
    EXPECT_NE(std::string::npos, log.find("Stop: 1 service calls still running after " +
                                          std::to_string(CzzNtWebService::kStopSeconds) + " seconds"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Still running: " + call + " (")) << log;
}

}  // namespace

TEST(ServiceStop, GivesUpOnANativeCallAfterItsBoundAndNamesIt)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(0));
    fs::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    auto call = std::async(std::launch::async,
                           [&] { return server.request(get("/cgi-bin/testsvc.dll?service=slow&ms=60000"), 30000); });
    ASSERT_TRUE(server.waitForLog("Calling: testsvc.dll!slow()", 1, 10000));
    expectGivenUp(server, "testsvc.dll!slow");
    // The call's client is left without a reply, not with a half one.
    EXPECT_EQ(0, call.get().status);
}

TEST(ServiceStop, GivesUpOnAJavaMethodThatDoesNotReturn)
{
    CzzTestServer server(zzJavaIni(zzJavaSection()), CzzTestServer::logIni(0));
    zzLayJavaLib(server);
    ASSERT_TRUE(server.start());
    auto call = std::async(std::launch::async,
                           [&] { return server.request(get("/cgi-bin/kestotest.Probe.class?service=slow&ms=60000"), 30000); });
    ASSERT_TRUE(server.waitForLog("Request for a session", 1, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expectGivenUp(server, "kestotest.Probe.class!slow");
    EXPECT_EQ(0, call.get().status);
}

// The call is over once its output is made: sending it to a client that takes
// nothing in is no call the stop waits for.
TEST(ServiceStop, ANativeReplyToAReaderThatTakesNothingDoesNotHoldIt)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(0));
    fs::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
    ASSERT_TRUE(server.start());
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    const int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    const std::string request = "GET /cgi-bin/testsvc.dll?service=big&bytes=33554432 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(s, request.data(), request.size(), 0));
    ASSERT_TRUE(server.waitForLog("testsvc.dll!big() returned: 0", 1, 10000));
    // The reply is on its way and stuck: the socket buffers hold a fraction of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto [code, took] = stopTimed(server);
    ::close(s);
    EXPECT_EQ(0, code);
    EXPECT_LT(took, std::chrono::seconds(CzzNtWebService::kStopSeconds) / 2);
    EXPECT_EQ(std::string::npos, server.readFile("kesto.log").find("Still running"));
}

// The names of the calls that hold the resources, in the order they began.
TEST(ServiceStop, RunningCallsAreListedWhileTheyHold)
{
    EXPECT_TRUE(CzzServiceHold::running().empty());
    {
        CzzServiceHold first("a.dll!one");
        CzzServiceHold inner("not listed: the thread holds already");
        std::thread([] {
            CzzServiceHold second("b.class!two");
            const std::vector<std::string> calls = CzzServiceHold::running();
            ASSERT_EQ(2u, calls.size());
            EXPECT_EQ(0u, calls[0].rfind("a.dll!one (", 0)) << calls[0];
            EXPECT_EQ(0u, calls[1].rfind("b.class!two (", 0)) << calls[1];
            EXPECT_EQ(" ms)", calls[1].substr(calls[1].size() - 4));
        }).join();
        EXPECT_EQ(1u, CzzServiceHold::running().size());
    }
    EXPECT_TRUE(CzzServiceHold::running().empty());
}
