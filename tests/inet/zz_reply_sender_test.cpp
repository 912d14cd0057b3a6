#include "inet/zz_reply_sender.h"
#include "base/zz_buffer.h"
#include "base/zz_memory_budget.h"
#include "inet/zz_http_request.h"
#include "server/zz_access_log.h"
#include "sock/zz_socket.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
typedef std::chrono::steady_clock Clock;

// Keeps the byte counts the sender hands to the access log.
class CountingLog : public CzzAccessLog
{
public:
    explicit CountingLog(const std::string& path) : CzzAccessLog(path) {}
    void write(const CzzHttpRequest& request, int status, int bytes) override
    {
        std::lock_guard<std::mutex> g(m);
        lines.emplace_back(status, bytes);
        CzzAccessLog::write(request, status, bytes);
    }
    std::vector<std::pair<int, int>> logged()
    {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::pair<int, int>> lines;
};

// A request on an accepted loopback connection, and the client's end of it.
struct Connection
{
    Connection() : listener("0", 8, "127.0.0.1")
    {
        client = std::make_unique<CzzSocket>("127.0.0.1", std::to_string(listener.localPort()), 5, 5);
        std::unique_ptr<CzzSocket> accepted(listener.accept());
        const std::string text = "GET /x HTTP/1.0\r\n\r\n";
        auto message = std::make_unique<CzzBuffer>(static_cast<int>(text.size()));
        message->append(text.data(), static_cast<int>(text.size()));
        request = std::make_unique<CzzHttpRequest>(std::move(message), std::move(accepted));
    }
    // Reads chunk bytes every pause until the sender closes: the bytes read.
    size_t readSlowly(int chunk, std::chrono::milliseconds pause)
    {
        std::vector<char> buf(static_cast<size_t>(chunk));
        size_t got = 0;
        int n;
        while ((n = client->receive(buf.data(), chunk, 1, 0)) > 0) {
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(pause);
        }
        return got;
    }
    CzzSocket listener;
    std::unique_ptr<CzzSocket> client;
    std::unique_ptr<CzzHttpRequest> request;
};

// The reply's rest after the first try took nothing: head, body, tail.
ZZSEND_PARTS rest(const std::string& head, const std::string& body)
{
    return ZZSEND_PARTS{head.data(), static_cast<int>(head.size()), body.data(), -1, 0,
                        static_cast<int>(body.size()), "\r\n\r\n", 4, false};
}

} // namespace

// A slow but steady reader gets the whole reply and the access log its size;
// one that never reads is closed after the time-out with what it was sent.
TEST(ReplySender, SendsWhatThePeerTakesAndGivesUpOnAPeerThatTakesNothing)
{
    CzzTempDir dir;
    CountingLog log(dir.path("access.log"));
    CzzReplySender sender(&log, 700);
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string body(12 << 20, 's');
    const int total = static_cast<int>(head.size() + body.size() + 4);

    Connection steady;
    EXPECT_TRUE(sender.take(steady.request, 200, rest(head, body), 0));
    EXPECT_EQ(steady.request, nullptr);  // the sender's now
    const auto start = Clock::now();
    EXPECT_EQ(steady.readSlowly(16 * 1024, 5ms), static_cast<size_t>(total));
    EXPECT_GT(Clock::now() - start, 700ms) << "read too fast to show the time-out counts from progress";

    Connection silent;
    EXPECT_TRUE(sender.take(silent.request, 200, rest(head, body), 0));
    const auto taken = Clock::now();
    for (auto end = taken + 10s; log.logged().size() < 2 && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(Clock::now() - taken, 600ms);
    const auto lines = log.logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(200, total));
    EXPECT_EQ(lines[1].first, 200);
    EXPECT_LT(lines[1].second, total);
}

// The stop closes what is still sending, logged, and refuses what comes after.
TEST(ReplySender, StopEndsTheRepliesStillSending)
{
    CzzTempDir dir;
    CountingLog log(dir.path("access.log"));
    CzzReplySender sender(&log, 0);
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string body(32 << 20, 's');
    Connection silent;
    EXPECT_TRUE(sender.take(silent.request, 200, rest(head, body), 0));
    sender.stop();
    ASSERT_EQ(log.logged().size(), 1u);
    EXPECT_LT(log.logged()[0].second, static_cast<int>(body.size()));
    Connection late;
    EXPECT_FALSE(sender.take(late.request, 200, rest(head, body), 0));
    EXPECT_NE(late.request, nullptr);  // still the caller's
}

// A reply the memory total cannot take stays with the caller, and the refusal
// closes no descriptor of anyone else's (an empty reply names no file).
TEST(ReplySender, AReplyBeyondTheMemoryTotalStaysWithTheCaller)
{
    CzzTempDir dir;
    CountingLog log(dir.path("access.log"));
    CzzReplySender sender(&log, 700);
    const int zero = ::fcntl(0, F_GETFD);
    CzzMemoryBudget& budget = CzzMemoryBudget::server();
    const int64_t total = budget.total();
    budget.setTotal(budget.held() + 1);
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string body(1 << 20, 's');
    Connection refused;
    EXPECT_FALSE(sender.take(refused.request, 200, rest(head, body), 0));
    budget.setTotal(total);
    EXPECT_NE(refused.request, nullptr);
    EXPECT_EQ(::fcntl(0, F_GETFD), zero) << "descriptor 0 was closed";
}
