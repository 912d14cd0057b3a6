// What the server holds for requests and for programs' output stays within memory_mb
// however many clients send or ask for more: those that need more fail (the request
// is dropped as one that could not be received, the program's reply is a 500), and
// other clients are answered throughout.
#include "tests/support/zz_proc.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Resident memory means little where a sanitizer keeps shadow memory and freed blocks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

constexpr long kMiB = 1024 * 1024;
// Beyond the budget: the workers' and connections' own bookkeeping.
constexpr long kMargin = 16 * kMiB;

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends head, then up to 1 GiB of filler until the server closes the connection.
void flood(int port, const std::string& head)
{
    int fd = connectTo(port);
    if (fd < 0)
        return;
    const std::string block(1 << 20, 'x');
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (int i = 0; ok && i < 1024; ++i)
        ok = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size());
    ::close(fd);
}

// Runs the attack while one client keeps asking for a small file and the server's
// resident memory is sampled; returns the most it grew by, in bytes.
long peakGrowthDuring(CzzTestServer& server, int& answered, int& wrong, const std::function<void()>& attack)
{
    const long before = zzStatusValue(server.pid(), "VmRSS") * 1024;
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::atomic<int> good{0}, bad{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), zzStatusValue(server.pid(), "VmRSS") * 1024);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::thread normal([&] {
        while (!done) {
            CzzTestServer::Reply r = server.get("/a.html");
            (r.status == 200 && r.body == "a" ? good : bad)++;
        }
    });
    attack();
    // A last few normal requests after the attack.
    const int after = good + 5;
    for (int i = 0; i < 500 && good < after; ++i)
        std::this_thread::sleep_for(10ms);
    done = true;
    sampler.join();
    normal.join();
    answered = good;
    wrong = bad;
    return peak - before;
}

} // namespace

TEST(MemoryBound, TwentyClientsSendingAGigabyteEachStayWithinTheBudget)
{
    // Requests may be large (2 GiB), the server's memory for them is not (48 MiB).
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_max_mb", "2048"}, {"memory_mb", "48"}}),
                         CzzTestServer::logIni(4));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.get("/a.html").status, 200);
    int answered = 0, wrong = 0;
    const long growth = peakGrowthDuring(server, answered, wrong, [&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < 20; ++i)
            clients.emplace_back(flood, server.port(),
                                 // half announce their gigabyte, half never end their header
                                 i % 2 ? "POST /a.html HTTP/1.0\r\nContent-Length: 1073741824\r\n\r\n"
                                       : "POST /a.html HTTP/1.0\r\nX-Endless: ");
        for (auto& c : clients)
            c.join();
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 5);
    if (kMeasured) {
        EXPECT_LT(growth, 48 * kMiB + kMargin) << "resident memory grew by " << growth / kMiB << " MiB";
    }
    EXPECT_TRUE(server.waitForLog("Couldn't recieve message"));
}

TEST(MemoryBound, ABodyAnnouncedBeyondTheRequestLimitIsRefusedAtOnce)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_max_mb", "1"}}),
                         CzzTestServer::logIni(4));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    // Nothing of the body is sent: the announcement alone is answered.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.request("POST /a.html HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n").status, 413);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A request of exactly the limit is answered like any other.
    const std::string prefix = "POST /a.html HTTP/1.0\r\nContent-Length: ";
    const size_t bodySize = 1048576 - prefix.size() - 7 - 4;
    const std::string request = prefix + std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'b');
    ASSERT_EQ(request.size(), 1048576u);
    EXPECT_EQ(server.request(request).body, "a");
}

TEST(MemoryBound, ProgramsPrintingForEverStayWithinTheBudget)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"output_max_mb", "16"}, {"memory_mb", "48"}}));
    server.writeFile("htdocs/a.html", "a");
    server.writeProgram("cgi-bin/forever.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nexec yes\n");
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.get("/a.html").status, 200);
    int answered = 0, wrong = 0;
    std::atomic<int> refused{0};
    const long growth = peakGrowthDuring(server, answered, wrong, [&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < 20; ++i)
            clients.emplace_back([&] {
                if (server.get("/cgi-bin/forever.cgi").status == 500)
                    ++refused;
            });
        for (auto& c : clients)
            c.join();
    });
    EXPECT_EQ(refused.load(), 20);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 5);
    if (kMeasured) {
        EXPECT_LT(growth, 48 * kMiB + kMargin) << "resident memory grew by " << growth / kMiB << " MiB";
    }
    // Each program was ended with its reply.
    int children = -1;
    for (int i = 0; i < 100 && (children = zzChildrenOf(server.pid()).first) > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(children, 0);
}

TEST(MemoryBound, AServiceRequestOfMillionsOfNamesStaysWithinTheBudget)
{
    // 16 MB of bare names ("0&1&2&..."): decoded whole they took some 35 times as much.
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_max_mb", "20"}, {"memory_mb", "64"}}));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.get("/a.html").status, 200);
    std::string names;
    for (int i = 0; names.size() < 16 * kMiB; ++i)
        names += std::to_string(i) + "&";
    names.pop_back();
    int answered = 0, wrong = 0;
    std::vector<CzzTestServer::Reply> replies;
    const long growth = peakGrowthDuring(server, answered, wrong, [&] {
        // The library need not exist, nor the Java machine run: the variables come first.
        for (const char* script : {"/cgi-bin/missing.dll", "/cgi-bin/missing.dll", "/cgi-bin/pkg.Missing.class"})
            replies.push_back(server.request(std::string("POST ") + script +
                                                 " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                 "Content-Length: " +
                                                 std::to_string(names.size()) + "\r\n\r\n" + names,
                                             30000));
    });
    for (const CzzTestServer::Reply& r : replies) {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, zzServiceErrorPage("Too many parameters (4097)"));
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 5);
    if (kMeasured) {
        EXPECT_LT(growth, 64 * kMiB + kMargin) << "resident memory grew by " << growth / kMiB << " MiB";
    }
}
