/*
 * Runs a listening server inside the test process and plays its clients over loopback sockets. A
 * test connects, sends raw bytes, takes the parsed request from receive(), hands it to reply() and
 * compares the bytes the client reads and the entries RecordingLog kept. A request the listener
 * refuses comes back as null with its answer already sent, while a failed or stalled read throws.
 * The fixtures differ in their time-out, 30 seconds or one. The last tests use curl and the real
 * program, started as its own process.
 */
#include "inet/zz_http_server.h"
#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "server/zz_access_log.h"
#include "sock/zz_socket.h"
#include "tests/support/zz_temp_dir.h"
#include "tests/support/zz_test_request.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Keeps what the server hands to the access log, and writes the line too.
class RecordingLog : public CzzAccessLog
{
public:
    explicit RecordingLog(const std::string& path) : CzzAccessLog(path) {}
    void write(const CzzHttpRequest& request, int status, int bytes) override
    {
        {
            // Guards the vectors alone and is released before the base class writes its line. The
            // tests read the vectors without the lock, after the call that logs has returned.
            std::lock_guard<std::mutex> g(m);
            // The three vectors grow together, so the same index in each belongs to the same call.
            statuses.push_back(status);
            sizes.push_back(bytes);
            // Stored as a copy, because the request is destroyed by the time a test looks.
            urls.push_back(request.url());
        }
        CzzAccessLog::write(request, status, bytes);
    }
    std::mutex m;
    std::vector<int> statuses;
    std::vector<int> sizes;
    std::vector<std::string> urls;
};

CzzBuffer buffer(const std::string& text)
{
    // The length is passed along with the data, so the text is taken by its size and not up to a
    // zero byte.
    CzzBuffer b(static_cast<int>(text.size()));
    b.append(text.data(), static_cast<int>(text.size()));
    return b;
}

// Everything the peer sends until it closes (bounded by the client's time-out).
std::string readAll(CzzSocket& s)
{
    std::string out;
    char buf[65536];
    for (;;) {
        int n = s.receive(buf, sizeof buf, sizeof buf, 0);
        // Zero is the peer's close, a negative number a failure or time-out. Either way the text
        // so far is returned, so a reply cut short shows up in the caller's comparison.
        if (n <= 0)
            return out;
        out.append(buf, n);
    }
}

// True when the peer closes without sending anything (false on a time-out).
bool closedWithoutReply(CzzSocket& s)
{
    char buf[256];
    return s.receive(buf, sizeof buf, sizeof buf, 0) == 0;
}

// Fixture with a server of its own and a log that remembers its entries. Port "0" lets the system
// pick a free port, which connect() then asks for through localPort().
class Exchange : public testing::Test
{
protected:
    explicit Exchange(int requestTimeout = 30)
        : log_(tmp_.path("access.log")), server_("0", SOMAXCONN, &log_, requestTimeout)
    {
    }

    // Works before receiveRequest() runs: the constructor leaves the port listening, and the
    // system completes connections that wait in the backlog. That is why a test can connect, send
    // and only then receive on a single thread.
    std::unique_ptr<CzzSocket> connect()
    {
        return std::make_unique<CzzSocket>("127.0.0.1", std::to_string(server_.localPort()), 5, 5);
    }

    // ASSERT_EQ needs a function that returns void. When it fails it ends sendText() alone; the
    // calling test goes on.
    static void sendText(CzzSocket& s, const std::string& text)
    {
        ASSERT_EQ(s.send(text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
    }

    // receiveRequest, bounded: after 60 s (a 64 MB body under the thread
    // checker on a small machine takes about 10) a request for /watchdog
    // arrives, so a test whose request never completes fails instead of hanging.
    std::unique_ptr<CzzHttpRequest> receive()
    {
        // Captured by reference in the watchdog, so the thread is joined on both ways out of this
        // function.
        std::atomic<bool> done{false};
        std::thread watchdog([this, &done] {
            // Sleeps in short steps, not once for the whole minute, so the join below waits about
            // 10 ms at most after a normal request.
            for (int i = 0; i < 6000 && !done; ++i)
                std::this_thread::sleep_for(10ms);
            if (!done) {
                auto s = connect();
                sendText(*s, "GET /watchdog HTTP/1.0\r\n\r\n");
                // Keeps the socket open for a moment, so the server can read the request before
                // the connection closes.
                std::this_thread::sleep_for(200ms);
            }
        });
        std::unique_ptr<CzzHttpRequest> r;
        try {
            r = server_.receiveRequest();
        } catch (...) {
            // The thread must be joined before the exception goes on: destroying a joinable
            // std::thread ends the whole process.
            done = true;
            watchdog.join();
            throw;
        }
        done = true;
        watchdog.join();
        // Null is a normal result here, for a refused request or an empty connection, and is left
        // to the caller to judge.
        if (r) {
            EXPECT_NE(r->url(), "/watchdog");
        }
        return r;
    }

    std::string body(const CzzHttpRequest& r) const
    {
        const CzzBuffer& m = r.message();
        std::string all(m.data(), m.used());
        size_t end = all.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : all.substr(end + 4);
    }

    // The order of these members matters: log_ gets a path below tmp_, and server_ is given a
    // pointer to log_. Destruction runs backwards, so the server goes first and the folder last.
    CzzTempDir tmp_;
    RecordingLog log_;
    CzzHttpServer server_;
};

TEST_F(Exchange, PostBodyArrivingInPiecesAfterTheHeader)
{
    auto client = connect();
    const std::string head = "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
    // The header and the first 30 bytes go out together; the pauses below make the rest arrive in
    // later reads.
    sendText(*client, head + std::string(30, 'a'));
    std::thread pieces([&] {
        for (char c : {'b', 'c'}) {
            std::this_thread::sleep_for(50ms);
            sendText(*client, std::string(30, c));
        }
        std::this_thread::sleep_for(50ms);
        sendText(*client, std::string(10, 'd') + "EXTRA");  // beyond the announced length
    });
    auto r = receive();
    // Joined before the assertion, which would otherwise return from the test with the thread
    // still joinable.
    pieces.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command(), CzzHttpRequest::kPost);
    EXPECT_EQ(r->parameters(), std::string(30, 'a') + std::string(30, 'b') + std::string(30, 'c') + std::string(10, 'd'));
    // 30 + 30 + 30 + 10 make the announced 100. The five bytes of "EXTRA" must be missing from the
    // raw message as well as from the parameters.
    EXPECT_EQ(r->message().used(), static_cast<int>(head.size()) + 100);
}

TEST_F(Exchange, ClientThatAnnouncesMoreThanItSendsAndCloses)
{
    auto client = connect();
    // 2000000000 is below the size the listener refuses, so the request is accepted and the read
    // runs into the client's close after three bytes. What did arrive is delivered as the body.
    sendText(*client, "POST /p HTTP/1.0\r\nContent-Length: 2000000000\r\n\r\nk=v");
    client.reset();
    auto r = receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameters(), "k=v");
    // Memory follows what arrived, not what was announced.
    EXPECT_LT(r->message().capacity(), 100000u);
}

// A large body streams in while the server reads it; another client that asks
// meanwhile is answered first, and the large message is held in one block of
// about its own size.
TEST_F(Exchange, LargeBodyHoldsUpNobodyAndIsHeldOnce)
{
    constexpr int kBody = 64 << 20;
    auto big = connect();
    const std::string head = "POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    sendText(*big, head);
    std::atomic<int> sent{0};
    // Declared outside the thread, so that the second connection stays open after the thread ends.
    std::unique_ptr<CzzSocket> other;
    std::thread clients([&] {
        const std::string chunk(64 << 10, 'z');
        while (sent < kBody) {
            if (big->send(chunk.data(), static_cast<int>(chunk.size()), 0) != static_cast<int>(chunk.size()))
                return;
            // Grows in steps of 65536, so the equality below is met exactly once, after 256 of the
            // 1024 chunks.
            sent += static_cast<int>(chunk.size());
            // Past what the socket buffers hold: the server is reading the body.
            if (sent == (16 << 20)) {
                other = connect();
                sendText(*other, "GET /other HTTP/1.0\r\n\r\n");
            }
        }
    });
    auto r = receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), "/other");
    // When the small request comes out, the client must still have been sending; otherwise the
    // order of the two results would prove nothing.
    EXPECT_LT(sent.load(), kBody) << "the large body was read first";

    // Goes on with the body the first call had partly read: the server keeps a connection's
    // progress from one call to the next.
    r = receive();
    clients.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), "/big");
    EXPECT_EQ(r->message().used(), static_cast<int>(head.size()) + kBody);
    // Allows at most 64000 bytes of slack on top of 64 MB, which rules out a buffer that ends up
    // at twice the message.
    EXPECT_LE(r->message().capacity(), static_cast<uint32_t>(r->message().used()) + 64000u);
}

// Requests the listener answers itself, before any worker sees them and
// without reading them on: status line, the standard headers and the page.
TEST_F(Exchange, RequestsThatCannotBeServedAreAnswered)
{
    const std::string post = "POST /p HTTP/1.1\r\n";
    struct Case
    {
        std::string request;
        std::string status;
        // Whether the answer has an Allow line. An unsupported method gets one; a 501 for a
        // transfer coding does not.
        bool allow;
    };
    // The first length does not fit into 64 bits, the second is the largest 32-bit int; both get
    // 413. The long header is refused with and without its end, so the limit applies to what has
    // arrived and not to a finished header. In the chunked case "lo" stands where the line end
    // after three bytes belongs.
    const std::vector<Case> cases = {
        {"PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "501 Not Implemented", true},
        {"OPTIONS * HTTP/1.1\r\nOrigin: x\r\n\r\n", "501 Not Implemented", true},
        {"delete /p HTTP/1.0\r\n\r\n", "501 Not Implemented", true},
        {"GET / FTP/1.0\r\n\r\n", "400 Bad request", false},
        {"GET / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--x\r\n\r\n", "400 Bad request", false},
        {"get / HTTP/1.0\r\nX-Type: multipart/form-data\r\n\r\n", "400 Bad request", false},
        {post + "Content-Length: 99999999999999999999\r\n\r\nk=v", "413 Payload Too Large", false},
        {post + "Content-Length: 2147483647\r\n\r\nk=v", "413 Payload Too Large", false},
        {"GET /p HTTP/1.0\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", "431 Request Header Fields Too Large", false},
        {"GET /p HTTP/1.0\r\nX: " + std::string(70000, 'x'), "431 Request Header Fields Too Large", false},
        {post + "Transfer-Encoding: gzip\r\n\r\nxyz", "501 Not Implemented", false},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", "400 Bad request", false},
    };
    for (const Case& c : cases) {
        auto client = connect();
        sendText(*client, c.request);
        // Null means that the listener has dealt with the request itself. The message is cut to 60
        // characters because two of the cases are 70000 long.
        EXPECT_EQ(receive(), nullptr) << c.request.substr(0, 60);
        const std::string page = "<html><h1><b>" + c.status + "</b></h1></html>";
        const std::string reply = readAll(*client);
        // Checked as a prefix, since further headers may follow the content type.
        const std::string start = "HTTP/1.0 " + c.status + "\r\n" + (c.allow ? "Allow: GET, HEAD, POST\r\n" : "") +
                                  "connection: close\r\ncontent-length: " + std::to_string(page.size()) +
                                  "\r\ncontent-type: text/html\r\n";
        EXPECT_EQ(reply.rfind(start, 0), 0u) << c.request.substr(0, 60) << "\n" << reply;
        // The page is the very end of the answer. Replies made by reply() differ: they put an
        // empty line after the body.
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), page) << c.request.substr(0, 60);
    }
    // Each with its access-log line.
    std::vector<int> numbers;
    // stoi() reads the leading digits and stops at the blank, so "501 Not Implemented" gives 501.
    for (const Case& c : cases)
        numbers.push_back(std::stoi(c.status));
    EXPECT_EQ(log_.statuses, numbers);
}

// The parser drops the first character of such a value, and the listener finds no length in it
// either. The request therefore counts as complete at its empty line, and the server does not wait
// for five bytes that never come.
TEST_F(Exchange, ContentLengthWithoutBlankIsNotSeen)
{
    auto client = connect();
    sendText(*client, "POST /p HTTP/1.0\r\nContent-Length:5\r\n\r\n");
    auto r = receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameters(), "");
}

TEST_F(Exchange, ContentLengthInTheBodyCountsWhenTheHeaderHasNone)
{
    auto client = connect();
    // Header and body go out in one send, because the length is looked for in the bytes that have
    // arrived, past the header's end too.
    sendText(*client, "POST /p HTTP/1.0\r\nX: 1\r\n\r\ncontent-length: 30\r\n");
    std::thread rest([&] {
        std::this_thread::sleep_for(50ms);
        sendText(*client, "1234567890");
    });
    auto r = receive();
    rest.join();
    ASSERT_TRUE(r);
    // 30 announced, 20 of them there with the header: 10 more
    EXPECT_EQ(r->parameters(), "content-length: 30\r\n1234567890");
}

// A chunked body is decoded whatever the reads cut (a size line split between
// two of them here); the request then reads as one with a content-length.
TEST_F(Exchange, ChunkedBodyIsDecodedAndCarriesItsLength)
{
    // The pattern runs through 251 values, zero, carriage return and line feed among them, so the
    // decoder has to go by the chunk size and not by line ends in the data.
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    auto client = connect();
    sendText(*client, "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n5\r\nhel");
    std::thread pieces([&] {
        // The cut falls inside the size line: "1" ends one piece and "1170" starts the next,
        // together 11170 hexadecimal, which is 70000. The last piece holds the closing chunk and a
        // trailer line, which is dropped.
        for (const std::string& piece : {std::string("lo\r\n1"), "1170\r\n" + data + "\r\n", std::string("0\r\nT: 1\r\n\r\n")}) {
            std::this_thread::sleep_for(50ms);
            sendText(*client, piece);
        }
    });
    auto r = receive();
    pieces.join();
    ASSERT_TRUE(r);
    const std::string body = "hello" + data;
    // The transfer-encoding line is gone and a content-length stands after the last header: 5 +
    // 70000 = 70005. Code behind the listener thus needs no knowledge of chunks.
    EXPECT_EQ(std::string(r->message().data(), r->message().used()),
              "POST /p HTTP/1.1\r\nHost: x\r\nX-After: 1\r\nContent-Length: 70005\r\n\r\n" + body);
    EXPECT_EQ(r->parameters(), body);
    EXPECT_EQ(r->headerValue("transfer-encoding"), "");
    EXPECT_EQ(r->headerValue("content-length"), "70005");
}

// A transfer coding the server does not decode, and chunked framing it cannot
// read, are answered by the listener itself; no request reaches a worker.
TEST_F(Exchange, OtherCodingsAndBadFramingAreAnswered)
{
    const std::string post = "POST /p HTTP/1.1\r\n";
    // Exactly one coding, "chunked", is decoded; a list or a repeated line gets 501 even if it
    // names nothing but chunked. A content-length beside chunked gets 400, as the two could put
    // the body's end in different places. Chunk lines that end in a bare line feed are refused
    // too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {post + "Transfer-Encoding: gzip\r\n\r\nxyz", "501 Not Implemented"},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "400 Bad request"},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", "400 Bad request"},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "400 Bad request"},
    };
    for (const auto& [request, status] : cases) {
        auto client = connect();
        sendText(*client, request);
        EXPECT_EQ(receive(), nullptr) << request;
        const std::string page = "<html><h1><b>" + status + "</b></h1></html>";
        const std::string reply = readAll(*client);
        EXPECT_EQ(reply.rfind("HTTP/1.0 " + status + "\r\nconnection: close\r\ncontent-length: " +
                                  std::to_string(page.size()) + "\r\ncontent-type: text/html\r\n", 0), 0u)
            << request << "\n" << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), page) << request;
    }
    EXPECT_EQ(log_.statuses, (std::vector<int>{501, 501, 501, 400, 400, 400}));
}

TEST_F(Exchange, ChunkTooLargeToHoldIsRefused)
{
    auto client = connect();
    // Twenty hexadecimal digits are 80 bits, more than a 64-bit integer holds. The size must be
    // seen as too large and not wrap round to a small number.
    sendText(*client, "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n");
    EXPECT_EQ(receive(), nullptr);
    EXPECT_EQ(readAll(*client).rfind("HTTP/1.0 413 Payload Too Large\r\n", 0), 0u);
}

// An HTTP/1.1 client that asks for it gets "100 Continue" before it sends its
// body; an HTTP/1.0 one, a request without a body or one refused does not.
TEST_F(Exchange, ExpectContinueIsAnsweredBeforeTheBody)
{
    auto client = connect();
    sendText(*client, "POST /p HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n");
    std::unique_ptr<CzzHttpRequest> r;
    // The server needs its own thread here: the client waits for the interim answer before it
    // sends the body, and on one thread the two would wait for each other.
    std::thread reading([&] { r = receive(); });
    char buf[256];
    // 25 is the exact length of the interim answer, both line ends included.
    const int n = client->receive(buf, sizeof buf, 25, 0);
    // A failed receive may return a negative number, which as a length would become huge.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
    sendText(*client, "k=v");
    reading.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameters(), "k=v");

    for (const std::string& request : {
             // The first asks as HTTP/1.0, the second announces no body.
             std::string("POST /p HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nk=v"),
             std::string("GET /p HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"),
         }) {
        auto other = connect();
        sendText(*other, request);
        auto got = receive();
        ASSERT_TRUE(got) << request;
        // Destroying the request closes its connection without a reply, so a stray interim answer
        // would be the only thing left for the client to read.
        got.reset();
        EXPECT_TRUE(closedWithoutReply(*other)) << request;
    }
}

TEST_F(Exchange, EmptyConnectionGivesNoRequest)
{
    connect().reset();
    EXPECT_EQ(receive(), nullptr);
    // Unlike a refused request, a connection that brings no bytes leaves no access-log entry.
    EXPECT_TRUE(log_.statuses.empty());
}


TEST_F(Exchange, ReplyHeadersInOrderAndTheBody)
{
    auto client = connect();
    sendText(*client, "GET /x HTTP/1.0\r\n\r\n");
    auto r = receive();
    ASSERT_TRUE(r);
    // Status 1 is 200 and content type 4 is text/html; the empty last argument keeps the standard
    // reason.
    server_.reply(std::move(r), 1, 4, buffer("hello"), "");
    std::string expected = "HTTP/1.0 200 OK\r\nconnection: close\r\ncontent-length: 5\r\ncontent-type: text/html\r\n"
                           "date: " + CzzHttpServer::dateText() + "\r\nserver: zoduzuviz/1.0\r\n\r\nhello\r\n\r\n";
    EXPECT_EQ(readAll(*client), expected);
    ASSERT_EQ(log_.statuses.size(), 1u);
    EXPECT_EQ(log_.statuses[0], 200);
    // The logged size counts the whole message, headers and the four bytes after the body
    // included, while content-length covers the five bytes of the body alone.
    EXPECT_EQ(log_.sizes[0], static_cast<int>(expected.size()));
}

TEST_F(Exchange, HeadReplyHasNoBody)
{
    auto client = connect();
    sendText(*client, "HEAD /x HTTP/1.0\r\n\r\n");
    auto r = receive();
    ASSERT_TRUE(r);
    // This overload takes the content type as text and not as a number.
    server_.reply(std::move(r), 1, "text/plain", buffer("hello"), "");
    std::string reply = readAll(*client);
    EXPECT_NE(reply.find("content-length: 5\r\n"), std::string::npos);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
    EXPECT_EQ(reply.find("hello"), std::string::npos);
    // The first empty line is also the end, so neither the body nor the line ends that normally
    // follow it were sent. The length still announces what a GET would return.
    EXPECT_EQ(reply.find("\r\n\r\n"), reply.size() - 4);
}

TEST_F(Exchange, StatusLines)
{
    // A reason given by the caller replaces the standard one but keeps the number. Status 7 lies
    // past the known ones: the client gets a line without a number, and the log gets 500.
    struct { int status; const char* reason; const char* line; int logged; } cases[] = {
        {4, "Gone away", "HTTP/1.0 404 Gone away\r\n", 404},
        {4, "", "HTTP/1.0 404 Not found\r\n", 404},
        {7, "", "HTTP/1.0 <not supported>\r\n", 500},
        {5, "", "HTTP/1.0 401 Unauthorized\r\n", 401},
    };
    for (const auto& c : cases) {
        auto client = connect();
        sendText(*client, "GET /s HTTP/1.0\r\n\r\n");
        auto r = receive();
        ASSERT_TRUE(r);
        server_.reply(std::move(r), c.status, 3, buffer("b"), c.reason);
        EXPECT_EQ(readAll(*client).substr(0, std::string(c.line).size()), c.line);
        EXPECT_EQ(log_.statuses.back(), c.logged);
    }
}

TEST_F(Exchange, FailedSendStillLogsAndDestroys)
{
    auto client = connect();
    sendText(*client, "GET /gone HTTP/1.0\r\n\r\n");
    auto r = receive();
    ASSERT_TRUE(r);
    // Closes the server's own end through the request, before reply() uses it.
    r->connection()->close();  // every send on it now fails
    server_.reply(std::move(r), 1, 4, buffer("hello"), "");
    ASSERT_EQ(log_.urls.size(), 1u);
    EXPECT_EQ(log_.urls[0], "/gone");
    EXPECT_EQ(log_.statuses[0], 200);
    client.reset();

    // A request without a connection at all.
    auto none = std::make_unique<CzzHttpRequest>(std::make_unique<CzzBuffer>(0), nullptr);
    // With no connection there is nobody to send to, yet the request must still be logged, here as
    // status 6, which is 500.
    server_.reply(std::move(none), 6, 4, buffer(""), "");
    EXPECT_EQ(log_.statuses.back(), 500);
}

TEST_F(Exchange, ReplyToAPeerThatHasGoneRaisesNoSignal)
{
    auto client = connect();
    sendText(*client, "GET /big HTTP/1.0\r\n\r\n");
    auto r = receive();
    ASSERT_TRUE(r);
    client.reset();
    // Gives the client's close time to reach the server's socket before the reply starts.
    std::this_thread::sleep_for(50ms);
    // On POSIX systems a write to a connection the peer has closed raises SIGPIPE, which by
    // default ends the process. Reaching the next line is the real check; 4 MB keeps the sending
    // going long enough to meet the closed end.
    server_.reply(std::move(r), 1, 4, buffer(std::string(4 << 20, 'x')), "");
    EXPECT_EQ(log_.statuses.size(), 1u);
}

class StalledExchange : public Exchange
{
protected:
    // One second, so that a test can wait for the time-out to pass.
    StalledExchange() : Exchange(1) {}
};

size_t openDescriptors()
{
    // Linux lists a process's open descriptors in this folder. Reading it opens one more, which is
    // counted in each call alike, so compare two results and do not use one alone.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Every way a connection ends gives its descriptor back: answered, empty,
// unparsable, announcing too much, and stalled past the time-out.
TEST_F(StalledExchange, EveryEndingClosesTheConnection)
{
    const size_t before = openDescriptors();
    {
        // The inner block closes the clients' ends before the final count.
        std::vector<std::unique_ptr<CzzSocket>> clients;
        for (const char* text : {"GET /ok HTTP/1.0\r\n\r\n", "", "BREW / HTTP/1.0\r\n\r\n",
                                 "POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", "GET /half HTTP/1.0\r\n"}) {
            clients.push_back(connect());
            if (*text)
                sendText(*clients.back(), text);
        }
        clients[1]->close();  // the empty one
        // One call for each connection, in whatever order they finish: a request for the first,
        // null for the empty and the two refused ones, an exception for the half-sent header once
        // its second is over.
        for (size_t i = 0; i < clients.size(); ++i) {
            try {
                if (auto r = receive())
                    server_.reply(std::move(r), 1, 3, buffer("ok"), "");
            } catch (const CzzLogException&) {
            }
        }
    }
    // The refused ones linger until the reader sees their clients close.
    for (int i = 0; i < 10 && openDescriptors() != before; ++i) {
        // Lingering connections are closed while the listener works, so each further request gives
        // it a turn to notice that their clients have gone.
        auto client = connect();
        sendText(*client, "GET /next HTTP/1.0\r\n\r\n");
        server_.reply(receive(), 1, 3, buffer("ok"), "");
        readAll(*client);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// A refused connection is held for what its client still sends (answer and
// end first), yet for a short while only when the client neither closes nor sends.
TEST_F(StalledExchange, ARefusedConnectionLingersBriefly)
{
    const size_t before = openDescriptors();
    auto client = connect();
    sendText(*client, "PUT /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nhel");
    EXPECT_EQ(receive(), nullptr);
    // The answer arrives although two of the five announced bytes are still missing: the listener
    // does not wait for the rest of a body it refuses.
    EXPECT_EQ(readAll(*client).rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);
    EXPECT_EQ(openDescriptors(), before + 2);  // the client's end and the server's
    std::unique_ptr<CzzSocket> later;
    std::thread after([&] {
        // Holds the call below in the listener for three seconds with nothing but the lingering
        // connection to look after, long enough for it to be given up.
        std::this_thread::sleep_for(3s);
        later = connect();
        sendText(*later, "GET /later HTTP/1.0\r\n\r\n");
    });
    auto r = receive();
    after.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), "/later");
    // Closes the server's end of the later connection, and the next line the client's, so that the
    // count shows the refused connection alone.
    r.reset();
    later.reset();
    EXPECT_EQ(openDescriptors(), before + 1);  // the client's end alone
}

TEST_F(StalledExchange, StalledConnectionsHoldUpNobodyAndAreDroppedAfterTheTimeOut)
{
    std::vector<std::unique_ptr<CzzSocket>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(connect());
        // Odd ones stop in the middle of a header line, even ones send nothing; both must time
        // out.
        if (i % 2)
            sendText(*stalled.back(), "GET /stalled HTTP/1.0\r\nHost: half");
    }
    // Other clients come after the stalled ones and are answered first.
    for (int i = 0; i < 3; ++i) {
        auto client = connect();
        sendText(*client, "GET /ok" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
        auto r = receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->url(), "/ok" + std::to_string(i));
        server_.reply(std::move(r), 1, 3, buffer("ok"), "");
        EXPECT_NE(readAll(*client).find("\r\n\r\nok"), std::string::npos);
    }
    // Then each stalled one is dropped like a failed read.
    for (int i = 0; i < 40; ++i) {
        try {
            // Each call reports one dropped connection by throwing, so forty calls are needed to
            // clear them all.
            receive();
            ADD_FAILURE() << "stalled connection " << i << " gave a request";
        } catch (const CzzLogException& e) {
            EXPECT_EQ(e.text(), "Couldn't recieve message");
            // 133 stands for a stall before the header is complete;
            // SlowBodyIsDroppedWithTheBodyLine expects 77 for one in the body.
            EXPECT_EQ(e.line(), 133);
        }
    }
    for (auto& s : stalled)
        EXPECT_TRUE(closedWithoutReply(*s));
    // The three answered requests alone are logged; a dropped connection leaves no entry.
    EXPECT_EQ(log_.statuses.size(), 3u);
}

// A client that never reads its reply holds the replying thread no longer
// than the time-out; the reply is logged as failed and still reaches the access log.
TEST_F(StalledExchange, ClientThatNeverReadsItsReplyIsLetGo)
{
    auto client = connect();
    sendText(*client, "GET /big HTTP/1.0\r\n\r\n");
    auto r = receive();
    ASSERT_TRUE(r);
    std::atomic<bool> replied{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        // Waits up to ten seconds, ten times the server's time-out, so it steps in only when
        // reply() is really stuck.
        for (int i = 0; i < 1000 && !replied; ++i)
            std::this_thread::sleep_for(10ms);
        if (!replied) {
            rescued = true;
            client->close();  // unblocks the send
        }
    });
    // 64 MB is more than the socket buffers take, so the send has to wait for a reader that does
    // not come.
    server_.reply(std::move(r), 1, 3, buffer(std::string(64 << 20, 'x')), "");
    replied = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "the send waited for the client";
    ASSERT_EQ(log_.urls.size(), 1u);
    EXPECT_EQ(log_.urls[0], "/big");
}

// A request that arrived in time is served even when the listener was busy
// elsewhere until after its connection's time-out.
TEST_F(StalledExchange, RequestThatArrivedInTimeIsNotDropped)
{
    auto first = connect();
    auto second = connect();
    sendText(*first, "GET /first HTTP/1.0\r\n\r\n");
    auto r = receive();  // accepts both
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), "/first");
    sendText(*second, "GET /second HTTP/1.0\r\n\r\n");
    // Longer than the one-second time-out, while the second request already lies in its socket's
    // buffer. The listener must look for waiting data before it judges the connection by its age.
    std::this_thread::sleep_for(1500ms);
    r = receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), "/second");
}

TEST_F(StalledExchange, SlowBodyIsDroppedWithTheBodyLine)
{
    auto client = connect();
    // The header is complete and five of ten body bytes are there, so the stall falls into the
    // reading of the body.
    sendText(*client, "POST /p HTTP/1.0\r\nContent-Length: 10\r\n\r\n12345");
    try {
        receive();
        FAIL();
    } catch (const CzzLogException& e) {
        EXPECT_EQ(e.line(), 77);
    }
}

// The whole path with real clients: curl and a raw socket talk to a listening
// CzzHttpServer on a loopback port; both get their reply and an access-log line.
TEST(ExchangeWithClients, CurlAndRawSocket)
{
    CzzTestServer site;   // its folder, free port, curl and raw client; kesto itself is not started
    CzzAccessLog accessLog(site.path("access.log"));
    CzzHttpServer server(std::to_string(site.port()), SOMAXCONN, &accessLog);

    CzzTestServer::Run curl;
    // Each client runs on its own thread because it blocks until the reply, which this thread has
    // yet to send. Its result is read only after the join.
    std::thread client([&] { curl = site.curl({"-A", "curl-agent", site.url("/hello?x=1")}); });
    auto r = server.receiveRequest();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), "/hello?x=1");
    EXPECT_EQ(r->headerValue("user-agent"), "curl-agent");
    server.reply(std::move(r), 1, 3, buffer("hello from kesto"), "");
    client.join();
    EXPECT_EQ(curl.output, "hello from kesto");

    CzzTestServer::Reply reply;
    std::thread raw([&] { reply = site.request("GET /raw HTTP/1.0\r\nReferer: http://r/\r\n\r\n"); });
    r = server.receiveRequest();
    ASSERT_TRUE(r);
    server.reply(std::move(r), 4, 4, buffer("missing"), "");
    raw.join();
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "missing");
    EXPECT_EQ(reply.header("server"), "zoduzuviz/1.0");

    auto lines = site.accessLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u) << lines[0];
    // The log shows the protocol the client asked with, HTTP/1.1 from curl, though replies go out
    // as HTTP/1.0.
    EXPECT_NE(lines[0].find("] \"GET /hello?x=1 HTTP/1.1\" 200 "), std::string::npos) << lines[0];
    // The referer comes before the user agent, and a missing one is written as an empty pair of
    // quotes.
    EXPECT_NE(lines[0].find(" \"\" \"curl-agent\" "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] \"GET /raw HTTP/1.0\" 404 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" \"http://r/\" \"\" "), std::string::npos) << lines[1];
}

TEST(HttpServerTables, StatusAndContentTypes)
{
    EXPECT_STREQ(CzzHttpServer::statusText(0), "100 Info");
    EXPECT_STREQ(CzzHttpServer::statusText(6), "500 Internal server error");
    // Numbers past the table fall back to 500 and do not fail.
    EXPECT_EQ(CzzHttpServer::statusNumber(7), 500);
    EXPECT_EQ(CzzHttpServer::statusNumber(99), 500);
    EXPECT_STREQ(CzzHttpServer::contentType(0), "audio/x-mpegurl");
    EXPECT_STREQ(CzzHttpServer::contentType(9), "zip/gzip");
    EXPECT_STREQ(CzzHttpServer::contentType(10), "*/*");
    EXPECT_STREQ(CzzHttpServer::contentType(12), "<not supported>");
    // The HTTP date of the moment, in GMT.
    const std::time_t before = std::time(nullptr);
    const std::string date = CzzHttpServer::dateText();
    std::tm t{};
    std::istringstream in(date);
    // Day and month names are English in an HTTP date, so they are read with the classic locale
    // and not with the one the process may have set.
    in.imbue(std::locale::classic());
    in >> std::get_time(&t, "%a, %d %b %Y %H:%M:%S GMT");
    ASSERT_FALSE(in.fail()) << date;
    EXPECT_EQ(date.size(), 29u) << date;
    // timegm() reads the fields as UTC; mktime() would shift them by the local time zone.
    const std::time_t read = timegm(&t);
    EXPECT_GE(read, before);
    EXPECT_LE(read, before + 2);
}

} // namespace

namespace {

// The real program reads request_timeout and keeps serving past a stalled client.
TEST(ExchangeInKesto, StalledClientHoldsUpNobodyAndIsDroppedAfterRequestTimeout)
{
    CzzTestServer site(CzzTestServer::defaultIni("", {{"request_timeout", "1"}}));
    site.writeFile("htdocs/a.txt", "served");
    ASSERT_TRUE(site.start());
    // Opened first and left with half a header, so the request below has to get past it.
    CzzSocket stalled("127.0.0.1", std::to_string(site.port()), 5, 5);
    const std::string half = "GET /a.txt HTTP/1.0\r\nHost: x";
    ASSERT_EQ(stalled.send(half.data(), static_cast<int>(half.size()), 0), static_cast<int>(half.size()));

    CzzTestServer::Reply reply = site.get("/a.txt");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "served");
    EXPECT_TRUE(closedWithoutReply(stalled));
    // The served request alone is logged, not the dropped connection.
    EXPECT_EQ(site.accessLog().size(), 1u);
}

} // namespace

namespace {

// The trace lines one request and one empty connection leave, as a log reader
// sees them (lines of different connections may interleave).
TEST(ExchangeInKesto, TraceLinesOfARequestAndOfAnEmptyConnection)
{
    CzzTestServer site(CzzTestServer::defaultIni(), CzzTestServer::logIni(1));
    site.writeFile("htdocs/a.txt", "served");
    ASSERT_TRUE(site.start());
    const std::string request = "GET /a.txt HTTP/1.0\r\n\r\n";
    CzzTestServer::Reply reply = site.request(request);
    ASSERT_EQ(reply.status, 200);
    // Opens a connection and closes it at once, without sending a byte.
    CzzSocket("127.0.0.1", std::to_string(site.port()), 5, 5).close();

    // One list for each connection. The texts are compared as whole lines, so they keep the
    // program's own spelling.
    const std::vector<std::vector<std::string>> expected = {
        {"Accepted call from [127.0.0.1]", "recv: " + std::to_string(request.size()) + " bytes",
         "Recevied " + std::to_string(request.size()) + " bytes from '127.0.0.1'", "Command: 'GET' '/a.txt'",
         "Sent " + std::to_string(reply.raw.size()) + " bytes to '127.0.0.1'"},
        {"Accepted call from [127.0.0.1]", "recv: 0 bytes", "Recevied 0 bytes from '127.0.0.1'",
         "Command: 'NULL' 'NULL'"},
    };
    // True when want appears in seen in its order, other lines between.
    auto inOrder = [](const std::vector<std::string>& seen, const std::vector<std::string>& want) {
        // Counts how many wanted lines have been met so far. With A, X, B seen and A, B wanted it
        // goes 1, 1, 2 and the answer is true.
        size_t k = 0;
        for (const std::string& line : seen)
            if (k < want.size() && line == want[k])
                ++k;
        return k == want.size();
    };
    const std::string source = " : zz_http_server : ";
    std::vector<std::string> seen;
    // The program writes its log in another process, perhaps after the client has its reply, so
    // the file is read again every 10 ms for up to about five seconds.
    for (int i = 0; i < 500; ++i) {
        // Each round reads the whole file again; without this, lines from earlier rounds would be
        // counted twice.
        seen.clear();
        std::istringstream in(site.readFile("kesto.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(source) != std::string::npos) {
                EXPECT_EQ(line.rfind("Trace ", 0), 0u) << line;
                // Keeps the text after the source name, so what stands before it need not be
                // known.
                seen.push_back(line.substr(line.find(source) + source.size()));
            }
        if (inOrder(seen, expected[0]) && inOrder(seen, expected[1]))
            break;
        std::this_thread::sleep_for(10ms);
    }
    // Checked once more after the waiting, so that a time-out fails with the lines that were seen.
    for (const auto& want : expected)
        EXPECT_TRUE(inOrder(seen, want)) << testing::PrintToString(seen);
}

} // namespace
