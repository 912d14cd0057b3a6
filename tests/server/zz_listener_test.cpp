// The listener's 100 worker slots end to end: a full list waits for a free
// slot, and a finished worker's slot is used again.
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace
{
std::string logIni(int level)
{
    return "[Default]\nlevel=" + std::to_string(level) + "\ndestination=1\nfilename=@DIR@/kesto.log\n";
}

void writeProgram(CzzTestServer& server, const std::string& name, const std::string& text)
{
    server.writeFile("cgi-bin/" + name, text);
    std::filesystem::permissions(server.path("cgi-bin/" + name), std::filesystem::perms::owner_all);
}
}  // namespace

TEST(Listener, AFullListWaitsForTheFirstWorkerThatEnds)
{
    CzzTestServer server(CzzTestServer::defaultIni(), logIni(3));
    writeProgram(server, "slow.cgi", "#!/bin/sh\nsleep 1\nprintf 'Content-Type: text/plain\\n\\nslow'\n");
    ASSERT_TRUE(server.start());

    const int clients = 110;  // more than the 100 slots
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            if (server.get("/cgi-bin/slow.cgi").body == "slow")
                ++answered;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(answered.load(), clients);
    EXPECT_NE(server.readFile("kesto.log").find("Threadlist full, trying again..."), std::string::npos);
}

TEST(Listener, AFinishedWorkersSlotIsUsedAgain)
{
    CzzTestServer server(CzzTestServer::defaultIni(), logIni(1));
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
