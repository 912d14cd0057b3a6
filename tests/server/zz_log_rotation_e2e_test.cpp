// Log rotation through the real server: the access log is renamed under a
// steady load and SIGHUP makes kesto open it again by its name.
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

const char* const kLogIni = "[kesto]\nlevel=2\ndestination=4\n";

TEST(LogRotation, HangupReopensTheAccessLogWithoutLosingALine)
{
    CzzTestServer server(CzzTestServer::defaultIni(), kLogIni);
    server.writeFile("htdocs/sv/blue/index.html", "steady");
    server.writeFile("htdocs/sv/blue/next.html", "next");
    ASSERT_TRUE(server.start());

    constexpr int kClients = 4, kEach = 60;
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                (server.get("/index.html").status == 200 ? answered : failed)++;
        });
    for (int i = 0; i < 500 && answered < kClients * kEach / 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::rename(server.path("access.log").c_str(), server.path("access.log.1").c_str()), 0);
    ASSERT_EQ(server.signal(SIGHUP), 0);
    ASSERT_TRUE(server.waitForOutput("Access log reopened: " + server.path("access.log")));
    // The first reply after the reopen: its line is in the new file.
    CzzTestServer::Reply next = server.get("/next.html");
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(next.status, 200);

    const int total = kClients * kEach + 1;
    std::vector<std::string> after;
    for (int i = 0; i < 200; ++i) {
        after = server.accessLog();
        if (server.accessLog("access.log.1").size() + after.size() >= static_cast<size_t>(total))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> before = server.accessLog("access.log.1");
    EXPECT_EQ(before.size() + after.size(), static_cast<size_t>(total));
    EXPECT_GE(before.size(), static_cast<size_t>(kClients * kEach / 3));
    size_t found = 0;
    for (const std::string& line : after)
        found += line.find("GET /next.html ") != std::string::npos;
    EXPECT_EQ(found, 1u);
    for (const std::string& line : before)
        EXPECT_EQ(line.find("/next.html"), std::string::npos);

    // Still the same process, serving.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
