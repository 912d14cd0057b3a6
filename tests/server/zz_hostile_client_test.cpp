// What careless and hostile clients do to the real server: downloads cut off
// half-way, a stop under load, uploads to pages that need credentials or to
// one boundary at once, every slot taken, replies nobody reads, output and
// query strings too large for what carries them, and settings out of range.
#include "tests/support/zz_proc.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
typedef std::chrono::steady_clock Clock;

// A loopback connection of the test's own; closed by the destructor.
class Client
{
public:
    // receiveBuffer: SO_RCVBUF before connecting (0: the system's), so that
    // little of a reply waits on the client's side.
    explicit Client(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Up to count bytes (fewer when the server closes first).
    std::string read(size_t count)
    {
        std::string got;
        char buf[16384];
        while (got.size() < count) {
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Reads chunk bytes at a time with a pause after each until the server
    // closes (or limit bytes came): the bytes read.
    size_t readSlowly(size_t chunk, std::chrono::milliseconds pause, size_t limit = SIZE_MAX)
    {
        std::vector<char> buf(chunk);
        size_t got = 0;
        while (got < limit) {
            ssize_t n = ::recv(fd_, buf.data(), std::min(chunk, limit - got), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(pause);
        }
        return got;
    }
    // True once the server has closed (within the receive time-out).
    bool closedByServer()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

std::string multipart(const std::string& path, const std::string& boundary, const std::string& fileBytes,
                      const std::string& boundaryParameter)
{
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n" + fileBytes + "\r\n--" + boundary + "--\r\n";
    return "POST " + path + " HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundaryParameter +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t filesIn(const std::string& folder)
{
    if (!fs::exists(folder))
        return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
        if (done())
            return true;
    return done();
}

}  // namespace

// A browser that cancels a download closes its end while the file is still
// going out: by sendfile (128 KiB and more) or from a buffer.
TEST(HostileClients, CancelledDownloadsLeaveTheServerRunning)
{
    CzzTestServer server;
    server.writeFile("htdocs/big.bin", std::string(8 << 20, 'b'));
    server.writeFile("htdocs/mid.bin", std::string(100 << 10, 'm'));
    ASSERT_TRUE(server.start());
    for (const char* file : {"/big.bin", "/mid.bin"}) {
        for (int i = 0; i < 5; ++i) {
            Client c(server.port());
            ASSERT_TRUE(c.connected());
            c.send(std::string("GET ") + file + " HTTP/1.0\r\n\r\n");
            EXPECT_FALSE(c.read(16 << 10).empty()) << file;
        }
        server.waitForAccessLog(file[1] == 'b' ? 5 : 10);
        ASSERT_TRUE(server.running()) << file;
    }
    EXPECT_EQ(server.get("/mid.bin").body.size(), 100u << 10);
    EXPECT_EQ(server.stop(), 0);
}

// Ctrl+C while thirty clients load a file sent from a view of it: the process
// ends cleanly (the AddressSanitizer build sees any use of freed state).
TEST(HostileClients, StopUnderLoadOfLargeFilesIsClean)
{
    CzzTestServer server;
    server.writeFile("htdocs/view.bin", std::string(200 << 10, 'v'));
    ASSERT_TRUE(server.start());
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 30; ++i)
        clients.emplace_back([&] {
            while (!stop) {
                Client c(server.port());
                if (!c.connected())
                    break;
                c.send("GET /view.bin HTTP/1.0\r\n\r\n");
                if (c.read(300 << 10).size() > (200 << 10))
                    ++served;
            }
        });
    waitUntil([&] { return served > 100; }, 10s);
    const int code = server.stop();
    stop = true;
    for (auto& t : clients)
        t.join();
    EXPECT_GT(served.load(), 100);
    EXPECT_EQ(code, 0) << server.output();
}

// Uploaded files belong to their request: refused ones leave nothing, and two
// requests with one boundary at the same time each have a file of their own.
TEST(HostileClients, UploadsGoWithTheirRequest)
{
    CzzTestServer server(CzzTestServer::defaultIni("[users]\nu=p\n", {{"auth", "1"}}));
    const std::string uploads = server.path("tmp/kesto");
    for (const char* name : {"late", "now"})
        server.writeProgram("cgi-bin/" + std::string(name) + ".cgi",
                            std::string("#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n") +
                                (name[0] == 'l' ? "sleep 1\n" : "") + "ls " + uploads + " | wc -l\n");
    ASSERT_TRUE(server.start());

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server.request(multipart("/missing.html", "--xyz", "secret", "--xyz")).status, 401);
    server.waitForAccessLog(3);
    EXPECT_EQ(filesIn(uploads), 0u);

    const std::string credentials = "Authorization: Basic dTpw\r\n";  // u:p
    auto authorized = [&](std::string request) { return request.insert(request.find("\r\n") + 2, credentials); };
    std::string replies[2];
    std::thread second([&] {
        std::this_thread::sleep_for(100ms);
        replies[1] = server.request(authorized(multipart("/cgi-bin/now.cgi", "--same", "two", "--same"))).body;
    });
    replies[0] = server.request(authorized(multipart("/cgi-bin/late.cgi", "--same", "one", "--same"))).body;
    second.join();
    EXPECT_EQ(replies[1], "2\n");  // both files at once
    EXPECT_EQ(replies[0], "1\n");  // its own outlived the other request's
    server.waitForAccessLog(5);
    EXPECT_TRUE(waitUntil([&] { return filesIn(uploads) == 0; }, 2s));
}

// Boundaries as non-browser clients send them, and a multipart body with none.
TEST(HostileClients, MultipartBoundaryIsTheParameter)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(2));
    server.writeProgram("cgi-bin/echo.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\ncat\n");
    ASSERT_TRUE(server.start());
    for (const char* parameter : {"abcdef0123", "\"abcdef0123\""}) {
        auto r = server.request(multipart("/cgi-bin/echo.cgi", "abcdef0123", "plain", parameter));
        EXPECT_EQ(r.status, 200) << parameter;
        EXPECT_NE(r.body.find("plain\r\n--abcdef0123--"), std::string::npos) << parameter;
    }
    // A body that cannot be read is answered 400, and logged as such.
    std::string none = multipart("/cgi-bin/echo.cgi", "x", "y", "x");
    none.replace(none.find("; boundary=x"), 12, "");
    std::string cut = multipart("/cgi-bin/echo.cgi", "xyz", "y", "xyz");
    cut.replace(cut.find("\r\n--xyz--"), 9, "");
    cut.replace(cut.find("Content-Length: "), cut.find("\r\n\r\n") - cut.find("Content-Length: "),
                "Content-Length: " + std::to_string(cut.size() - cut.find("\r\n\r\n") - 4));
    for (const std::string& request : {none, cut}) {
        auto r = CzzTestServer::parse(server.send(request));
        EXPECT_EQ(r.status, 400) << request;
        EXPECT_EQ(r.body, CzzTestServer::errorPage("400 Bad request")) << request;
    }
    EXPECT_TRUE(server.waitForLog("No boundary in multipart content type", 1, 2000));
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = server.readFile("access.log");
        size_t lines = 0;
        for (size_t at = log.find("\" 400 "); at != std::string::npos; at = log.find("\" 400 ", at + 1))
            ++lines;
        return lines == 2;
    }, 2s));
}

// With every slot busy the listener sleeps until a worker ends: no processor
// burnt, one log line per wait, and a stalled connection still let go in time.
TEST(HostileClients, AFullSlotListSleeps)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_timeout", "1"}}), CzzTestServer::logIni(3));
    server.writeProgram("cgi-bin/slow.cgi", "#!/bin/sh\nsleep 5\nprintf 'Content-Type: text/plain\\n\\nslow'\n");
    ASSERT_TRUE(server.start());
    // accepted before the list fills; its time-out comes while the listener waits
    Client stalled(server.port());
    stalled.send("GET /never-ended");
    const auto sent = Clock::now();
    Clock::time_point closedAt = Clock::time_point::max();
    std::thread watcher([&] {
        if (stalled.closedByServer())
            closedAt = Clock::now();
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 103; ++i)
        clients.emplace_back([&] {
            // bounded generously: a slow machine starts 103 programs slowly
            if (server.request("GET /cgi-bin/slow.cgi HTTP/1.0\r\n\r\n", 60000).body == "slow")
                ++answered;
        });
    EXPECT_TRUE(server.waitForLog("Threadlist full", 1, 30000));
    const double cpuBefore = zzCpuSeconds(server.pid());
    watcher.join();
    // 1 s of time-out, well before the first slot is free again at 5 s
    EXPECT_LT(closedAt - sent, 3500ms) << "the time-out waited for a free slot";
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(zzCpuSeconds(server.pid()) - cpuBefore, 0.5) << "the listener spins while it waits";
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 103);
    EXPECT_LE(count(server.readFile("kesto.log"), "Threadlist full, trying again..."), 3u);
}

// A client that reads nothing holds a worker no longer than the time-out,
// whether the reply goes out from a file (sendfile) or from a program's output.
TEST(HostileClients, RepliesNobodyReadsTimeOut)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_timeout", "2"}}));
    server.writeFile("htdocs/big.bin", std::string(16 << 20, 'b'));
    server.writeProgram("cgi-bin/big.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nhead -c 16000000 /dev/zero\n");
    ASSERT_TRUE(server.start());
    size_t lines = 0;
    for (const char* path : {"/big.bin", "/cgi-bin/big.cgi"}) {
        Client c(server.port());
        c.send(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        const auto start = Clock::now();
        server.waitForAccessLog(++lines, 15000);
        // the time-out and one look at the acknowledgements, with room for a loaded machine
        EXPECT_LT(Clock::now() - start, 8s) << path;
    }
}

// The status and byte count of an access-log line.
std::pair<int, long long> statusAndBytes(const std::string& line)
{
    const size_t request = line.find("HTTP/1.0\" ");
    if (request == std::string::npos)
        return {0, -1};
    std::istringstream fields(line.substr(request + 10));
    int status = 0;
    long long bytes = -1;
    fields >> status >> bytes;
    return {status, bytes};
}

// A reply that takes longer than request_timeout to read still arrives whole
// while the client keeps reading, from a file and from a program's output
// alike; the access log counts what went out.
TEST(HostileClients, SlowSteadyReadersGetTheWholeReply)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_timeout", "2"}}));
    const size_t size = 12 << 20;
    server.writeFile("htdocs/big.bin", std::string(size, 'b'));
    server.writeProgram("cgi-bin/big.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nhead -c " + std::to_string(size) +
                            " /dev/zero\n");
    ASSERT_TRUE(server.start());
    size_t lines = 0;
    for (const char* path : {"/big.bin", "/cgi-bin/big.cgi"}) {
        Client c(server.port(), 16 * 1024);
        c.send(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        const auto start = Clock::now();
        // about 3 MB/s: several seconds for the whole
        const size_t got = c.readSlowly(32 * 1024, 10ms);
        EXPECT_GT(Clock::now() - start, 2500ms) << path << ": read too fast to show the fault";
        EXPECT_GT(got, size) << path;
        const std::vector<std::string> log = server.waitForAccessLog(++lines, 10000);
        ASSERT_EQ(log.size(), lines);
        EXPECT_EQ(statusAndBytes(log.back()), std::make_pair(200, static_cast<long long>(got))) << log.back();
    }
}

// A download the client stops reading is cut after request_timeout, and its
// access-log line shows the bytes that went out, not the whole reply.
TEST(HostileClients, ACutDownloadIsLoggedWithTheBytesSent)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_timeout", "2"}}));
    const size_t size = 32 << 20;
    server.writeFile("htdocs/big.bin", std::string(size, 'b'));
    ASSERT_TRUE(server.start());
    Client c(server.port(), 16 * 1024);
    c.send("GET /big.bin HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read(1 << 20).size(), static_cast<size_t>(1 << 20));
    const auto stopped = Clock::now();
    const std::vector<std::string> log = server.waitForAccessLog(1, 15000);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GT(Clock::now() - stopped, 1500ms);
    const auto [status, bytes] = statusAndBytes(log.back());
    EXPECT_EQ(status, 200);
    EXPECT_GE(bytes, 1 << 20) << log.back();
    EXPECT_LT(bytes, static_cast<long long>(size)) << log.back();
}

// Clients that ask for a large file and never read hold no worker: with 100
// of them waiting, another client's small file is answered at once, and each
// of them is closed after request_timeout with the bytes that went out logged.
TEST(HostileClients, ClientsThatNeverReadHoldNoWorker)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_timeout", "3"}}));
    const size_t size = 16 << 20;
    server.writeFile("htdocs/big.bin", std::string(size, 'b'));
    server.writeFile("htdocs/small.html", "small");
    server.writeProgram("cgi-bin/big.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nhead -c 16000000 /dev/zero\n");
    ASSERT_TRUE(server.start());
    const int stalled = 100;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < stalled; ++i) {
        clients.push_back(std::make_unique<Client>(server.port(), 4096));
        ASSERT_TRUE(clients.back()->connected());
        // a few of them wait on a program's output, sent from memory
        clients.back()->send(i % 10 == 0 ? "GET /cgi-bin/big.cgi HTTP/1.0\r\n\r\n" : "GET /big.bin HTTP/1.0\r\n\r\n");
    }
    const auto start = Clock::now();
    Clock::duration slowest{};
    int answered = 0;
    while (Clock::now() - start < 2500ms) {
        const auto asked = Clock::now();
        if (server.get("/small.html").body == "small")
            ++answered;
        slowest = std::max(slowest, Clock::now() - asked);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(answered, 10);
    // 100 ms asked for, with room for a loaded machine
    EXPECT_LT(slowest, 300ms);
    // every stalled client closed after the time-out (bounded), each line with what it was sent
    const std::vector<std::string> log = server.waitForAccessLog(static_cast<size_t>(answered + stalled), 20000);
    EXPECT_LT(Clock::now() - start, 15s);
    size_t cut = 0;
    for (const std::string& line : log) {
        const auto [status, bytes] = statusAndBytes(line);
        if (line.find("big.") == std::string::npos)
            continue;
        EXPECT_EQ(status, 200) << line;
        EXPECT_GT(bytes, 0) << line;
        EXPECT_LT(bytes, 16000000) << line;
        ++cut;
    }
    EXPECT_EQ(cut, static_cast<size_t>(stalled));
    for (auto& c : clients)
        EXPECT_TRUE(c->closedByServer());
}

// Output of 2 GiB and more cannot go out as one reply: a 500, the program is
// ended, and the writer of its POST body (which it never reads) finishes too.
TEST(HostileClients, OutputBeyondAReplyIsAServerError)
{
#if defined(__SANITIZE_THREAD__)
    // 2 GiB held under the thread checker's shadow memory exhausts the machine; no race is tried here.
    GTEST_SKIP() << "the output volume is beyond what the thread checker can hold";
#endif
    // Without the output and memory limits, only what a reply carries bounds the output.
    CzzTestServer server(CzzTestServer::defaultIni("", {{"output_max_mb", "0"}, {"memory_mb", "0"}}));
    server.writeProgram("cgi-bin/flood.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nhead -c 2200000000 /dev/zero\nsleep 30\n");
    ASSERT_TRUE(server.start());
    const std::string body(1 << 20, 'p');
    long threads[3] = {};
    for (long& after : threads) {
        auto r = server.request("POST /cgi-bin/flood.cgi HTTP/1.0\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                60000);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, CzzTestServer::errorPage("Internal server error"));
        EXPECT_TRUE(waitUntil([&] { return zzChildrenOf(server.pid()).first == 0; }, 5s));
        std::this_thread::sleep_for(300ms);
        after = zzStatusValue(server.pid(), "Threads");
    }
    // Ended threads are kept for reuse; one parked for good would add one per request.
    EXPECT_LE(threads[2], threads[0] + 1);
}

// A query string is one environment text, which Linux holds to 128 KiB; the
// header block it comes in is held to 64 KiB first.
TEST(HostileClients, QueryStringsBeyondTheHeaderLimitAreRefused)
{
    CzzTestServer server;
    server.writeProgram("cgi-bin/len.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n%s' \"${#QUERY_STRING}\"\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.get("/cgi-bin/len.cgi?" + std::string(65000, 'q')).body, "65000");
    auto r = server.get("/cgi-bin/len.cgi?" + std::string(140000, 'q'));
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, CzzTestServer::errorPage("431 Request Header Fields Too Large"));
}

// A port that no TCP port is fails the start; it is never cut to 16 bits.
TEST(HostileClients, ListenPortOutOfRangeFailsTheStart)
{
    for (const char* port : {"70081", "0", "-1", "99999999999999999999"}) {
        CzzTestServer server(CzzTestServer::defaultIni("", {{"listen_port", port}}));
        auto run = server.runOnce({"-m", "debug"});
        EXPECT_EQ(run.exitCode, 255) << port;
        EXPECT_NE(run.output.find(std::string("4711) Invalid listen_port '") + port + "': a port is 1 to 65535"),
                  std::string::npos)
            << run.output;
    }
}

// A cgroup of the pids controller holding the process, with room for few
// more threads; the process goes back to the root group at the end.
class PidsLimit
{
public:
    explicit PidsLimit(int pid) : pid_(pid), dir_("/sys/fs/cgroup/pids/kesto-test-" + std::to_string(pid)) {}
    ~PidsLimit()
    {
        write("/sys/fs/cgroup/pids/cgroup.procs", std::to_string(pid_));
        ::rmdir(dir_.c_str());
    }
    // False when the controller cannot be used here (not root, no such hierarchy).
    bool allow(int more)
    {
        if (::mkdir(dir_.c_str(), 0755) != 0 || !write(dir_ + "/cgroup.procs", std::to_string(pid_)))
            return false;
        const long now = zzStatusValue(pid_, "Threads");
        return now > 0 && write(dir_ + "/pids.max", std::to_string(now + more));
    }

private:
    static bool write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path);
        out << text << std::flush;
        return static_cast<bool>(out);
    }
    int pid_;
    std::string dir_;
};

// While no more threads can be made, a request waits for a thread of the ones
// there are to read and answer it: every client gets its reply, and the reason
// is logged.
TEST(HostileClients, RequestsAreAnsweredWhileNoThreadCanBeMade)
{
#if defined(__SANITIZE_THREAD__)
    // the thread checker wraps thread creation and reports its failure itself
    GTEST_SKIP() << "thread creation that fails is not the thread checker's to watch";
#endif
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(4));
    server.writeProgram("cgi-bin/slow.cgi", "#!/bin/sh\nsleep 0.2\nprintf 'Content-Type: text/plain\\n\\nslow'\n");
    server.writeProgram("cgi-bin/hold.cgi", "#!/bin/sh\nsleep 3\nprintf 'Content-Type: text/plain\\n\\nheld'\n");
    {
        // On one processor the server has one crew of threads, whose every
        // hand-over needs another thread.
        cpu_set_t all, one;
        ASSERT_EQ(0, ::sched_getaffinity(0, sizeof all, &all));
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
        const bool started = server.start();
        ::sched_setaffinity(0, sizeof all, &all);
        ASSERT_TRUE(started);
    }
    ASSERT_EQ(server.get("/cgi-bin/slow.cgi").body, "slow");
    // Three answers hold three of the threads while the others come: the
    // next hand-over finds no idle thread and must make one.
    std::atomic<int> held{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; ++i)
        holders.emplace_back([&] {
            if (server.request("GET /cgi-bin/hold.cgi HTTP/1.0\r\n\r\n", 60000).body == "held")
                ++held;
        });
    std::this_thread::sleep_for(500ms);
    std::atomic<int> statuses{0};
    {
        PidsLimit limit(server.pid());
        if (!limit.allow(0)) {
            for (auto& t : holders)
                t.join();
            GTEST_SKIP() << "no pids cgroup to limit the server's threads in";
        }
        std::vector<std::thread> clients;
        for (int i = 0; i < 40; ++i)
            clients.emplace_back([&] {
                if (server.request("GET /cgi-bin/slow.cgi HTTP/1.0\r\n\r\n", 60000).status != 0)
                    ++statuses;
            });
        for (auto& t : clients)
            t.join();
    }
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(held.load(), 3);
    EXPECT_EQ(statuses.load(), 40);
    EXPECT_NE(server.readFile("kesto.log").find("Couldn't spawn new thread"), std::string::npos);
    EXPECT_EQ(server.get("/cgi-bin/slow.cgi").body, "slow");
}

// Idle connections beyond the open files limit: the accepts that fail for
// want of descriptors neither spin nor fill the log, and once descriptors are
// free again the server answers.
TEST(HostileClients, IdleConnectionsBeyondTheOpenFilesLimitWaitWithoutSpinning)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its type checks test memory through a pipe, which cannot be made while no
    // descriptor is free: they report every object then.
    GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
#endif
    // To standard output, which stays open: a log file could not be opened then.
    CzzTestServer server(CzzTestServer::defaultIni(), "[Default]\nlevel=2\ndestination=4\n");
    server.writeFile("htdocs/index.html", "<p>up</p>");
    // As an installed log.ini is: older than the start.
    fs::last_write_time(server.path("log.ini"), fs::file_time_type::clock::now() - 1h);
    ASSERT_TRUE(server.start());
    const rlimit few{64, 64};
    ASSERT_EQ(0, ::prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const std::string fds = "/proc/" + std::to_string(server.pid()) + "/fd";
    EXPECT_TRUE(waitUntil([&] { return filesIn(fds) >= 64; }, 5s));
    const double cpuBefore = zzCpuSeconds(server.pid());
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(zzCpuSeconds(server.pid()) - cpuBefore, 0.3) << "the listener spins on a failing accept";
    idle.clear();
    CzzTestServer::Reply r = server.get("/index.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>up</p>");
    // Over once accepts have worked for a second.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(server.get("/index.html").status, 200);
    // The lines are out once the program has ended.
    EXPECT_EQ(server.stop(), 0);
    const std::string output = server.output();
    EXPECT_EQ(count(output, "Out of file descriptors: new connections wait"), 1u) << output;
    EXPECT_EQ(count(output, "File descriptors free again after "), 1u) << output;
    EXPECT_EQ(count(output, "Couldn't read request"), 0u) << output;
}
