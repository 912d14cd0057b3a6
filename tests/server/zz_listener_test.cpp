// The listener's 100 worker slots end to end: a full list waits for a free
// slot, and a finished worker's slot is used again; its threads use the
// processor only for requests.
#include "tests/support/zz_proc.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

TEST(Listener, AFullListWaitsForTheFirstWorkerThatEnds)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(3));
    // The programs run until the test has seen the list full (at most 10 s), however slow the build.
    server.writeProgram("cgi-bin/slow.cgi",
                        "#!/bin/sh\ni=0\nwhile [ ! -e ../go ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                        "printf 'Content-Type: text/plain\\n\\nslow'\n");
    ASSERT_TRUE(server.start());

    const int clients = 110;  // more than the 100 slots
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            if (server.request("GET /cgi-bin/slow.cgi HTTP/1.0\r\n\r\n", 60000).body == "slow")
                ++answered;
        });
    const bool full = server.waitForLog("Threadlist full, trying again...", 1, 10000);
    server.writeFile("go", "");
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(full);
    EXPECT_EQ(answered.load(), clients);
}

TEST(Listener, AFinishedWorkersSlotIsUsedAgain)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(1));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.get("/a.html").body, "a");
    // The worker clears its running flag just after its reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.get("/a.html").body, "a");
    server.waitForAccessLog(2);
    const std::string log = server.readFile("kesto.log");
    EXPECT_NE(log.find("New slot 0"), std::string::npos);
    EXPECT_NE(log.find("Re-using slot 0"), std::string::npos);
    EXPECT_NE(log.find("Removing thread "), std::string::npos);
    EXPECT_EQ(log.find("New slot 1"), std::string::npos);
}

// Many clients at once over every path the workers share state on (the log at its most
// verbose, the access log, the configuration cache, CGI children, the slot list): each gets
// its own reply, and each reply one access-log line. The sanitizer runs check the sharing.
TEST(Listener, MixedConcurrentRequestsEachGetTheirReply)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(0));
    server.writeFile("htdocs/a.html", "a");
    server.writeProgram("cgi-bin/echo.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n%s' \"$QUERY_STRING\"\n");
    ASSERT_TRUE(server.start());

    struct Case
    {
        std::string request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"GET /a.html HTTP/1.0\r\n\r\n", 200, "a"},
        {"HEAD /a.html HTTP/1.0\r\n\r\n", 200, ""},
        {"GET /missing.html HTTP/1.0\r\n\r\n", 404, ""},
        {"GET /cgi-bin/echo.cgi?n=1 HTTP/1.0\r\n\r\n", 200, "n=1"},
        {"POST /a.html HTTP/1.0\r\ncontent-length: 3\r\n\r\nx=1", 200, "a"},
        {"not http at all\r\n\r\n", 400, ""},
    };
    const int threads = 8, rounds = 12;
    std::atomic<int> wrong{0}, replies{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const Case& c = cases[(t + i) % cases.size()];
                CzzTestServer::Reply r = server.request(c.request);
                if (r.status != c.status || (c.status == 200 && r.body != c.body))
                    ++wrong;
                if (r.status != 0)
                    ++replies;
            }
        });
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.waitForAccessLog(replies.load()).size(), static_cast<size_t>(replies.load()));
}

// Threads busy with long requests, more of them than there are crews to read
// with, leave some thread reading: a new request is answered meanwhile.
TEST(Listener, ARequestIsReadWhileEveryOtherThreadAnswersALongOne)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(4));
    server.writeFile("htdocs/a.html", "a");
    server.writeProgram("cgi-bin/slow.cgi",
                        "#!/bin/sh\ni=0\nwhile [ ! -e ../go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                        "printf 'Content-Type: text/plain\\n\\nslow'\n");
    ASSERT_TRUE(server.start());
    const int slow = static_cast<int>(std::thread::hardware_concurrency()) + 8;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < slow; ++i)
        threads.emplace_back([&] {
            if (server.request("GET /cgi-bin/slow.cgi HTTP/1.0\r\n\r\n", 60000).body == "slow")
                ++answered;
        });
    bool running = false;
    for (int i = 0; i < 400 && !running; ++i) {
        running = zzChildrenOf(server.pid()).first >= slow;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(running);
    const CzzTestServer::Reply quick = server.request("GET /a.html HTTP/1.0\r\n\r\n", 5000);
    const bool stillSlow = !std::filesystem::exists(server.path("go"));
    server.writeFile("go", "");
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(quick.body, "a");
    EXPECT_TRUE(stillSlow);
    EXPECT_EQ(answered.load(), slow);
}

// No thread polls for work: an idle server sleeps, and one client's requests
// one after another keep one thread at a time busy, as each has one request to
// answer (a thread that polled for the next would add a processor of its own).
TEST(Listener, ThreadsUseTheProcessorOnlyForRequests)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(4));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    std::vector<std::thread> burst;
    for (int i = 0; i < 8; ++i)
        burst.emplace_back([&] {
            for (int k = 0; k < 20; ++k)
                server.get("/a.html");
        });
    for (auto& t : burst)
        t.join();

    double before = zzCpuSeconds(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(zzCpuSeconds(server.pid()) - before, 0.05) << "an idle server uses the processor";

#if !defined(__SANITIZE_THREAD__)  // its checks make the test's client the lesser part
    before = zzCpuSeconds(server.pid());
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (int i = 0; i < 2000; ++i)
        answered += server.get("/a.html").body == "a";
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answered, 2000);
    EXPECT_LT((zzCpuSeconds(server.pid()) - before) / wall, 1.0) << "threads poll between requests";
#endif
}

// listen_address keeps the port to one local address; a text that is none stops the start.
TEST(Listener, ListenAddressBindsThatAddressAlone)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"listen_address", "127.0.0.1"}}));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.get("/a.html").body, "a");
    auto other = server.curl({"-s", "-o", "/dev/null", "http://127.0.0.2:" + std::to_string(server.port()) + "/a.html"});
    EXPECT_EQ(other.exitCode, 7) << "curl reached 127.0.0.2";  // 7: connection refused

    for (const char* address : {"localhost", "127.0.0", "127.0.0.256", "1.2.3.4.5", "10..0.1"}) {
        CzzTestServer bad(CzzTestServer::defaultIni("", {{"listen_address", address}}));
        auto run = bad.runOnce({"-m", "debug"});
        EXPECT_EQ(run.exitCode, 255) << address;
    }
    // A leading zero would read as octal (010 is 8, 09 no number): refused, not
    // listened on elsewhere.
    for (const std::string address : {"127.0.0.300", "127.0.0.010", "127.0.0.09"}) {
        CzzTestServer bad(CzzTestServer::defaultIni("", {{"listen_address", address}}));
        auto run = bad.runOnce({"-m", "debug"});
        EXPECT_EQ(run.exitCode, 255) << address;
        EXPECT_NE(run.output.find("4711) Invalid listen_address '" + address + "'"), std::string::npos) << run.output;
    }
}
