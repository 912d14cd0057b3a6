// CzzHttpClient against a loopback server that answers with fixed bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zz_exception.h"
#include "inet/zz_http.h"
#include "tests/support/zz_loopback_server.h"

namespace {

// Keeps the body the client hands over.
class BodyClient : public CzzHttpClient {
public:
    explicit BodyClient(int port, unsigned short receiveTimeout = 3)
        : CzzHttpClient("127.0.0.1", std::to_string(port), "test", 3, receiveTimeout) {}
    std::string bodyText;
    int bodyCalls = 0;

protected:
    // position is an offset into replyBytes(), not into the body. The text is appended, so a
    // client that makes two requests ends up with both bodies in a row.
    void body(int position, int length) override {
        ++bodyCalls;
        bodyText.append(replyBytes() + position, static_cast<size_t>(length));
    }
};

// One GET of path to a server answering reply; returns what the server received.
std::string exchange(BodyClient& client, CzzLoopbackServer& server, const std::string& path = "/") {
    // These calls depend on their order: receiveReply() without a send() before it throws "No
    // request done". An exception from send() or receiveReply() passes straight to the caller, and
    // then nothing is returned.
    client.requestLine("GET", path);
    client.endOfHeaders();
    client.send();
    client.receiveReply();
    auto requests = server.requests();
    return requests.empty() ? "" : requests.back();
}

struct Failure {
    int code;
    std::string text;
};

// Runs one request and returns the code and text it threw ({0, ""} when none).
Failure failureOf(const std::string& reply) {
    // Port 0 lets the system pick a free port; the client gets the real number from port().
    CzzLoopbackServer server("127.0.0.1", 0, reply);
    BodyClient client(server.port());
    try {
        exchange(client, server);
    } catch (const CzzException& e) {
        return {e.code(), e.text()};
    }
    return {0, ""};
}

TEST(HttpClient, SendsRequestLineHeadersAndEncodedPath) {
    CzzLoopbackServer server("127.0.0.1", 0, "HTTP/1.0 200 OK\r\n\r\nhi");
    BodyClient client(server.port());
    client.requestLine("GET", "/a b c?x=1 2");
    client.header("Host: %s", "here");
    client.header("X-Count: %d", 42);
    client.endOfHeaders();
    client.send();
    // 21 counts the whole reply, not just the body: 15 characters of status line, two line ends of
    // 2 bytes each and the 2 bytes of "hi".
    EXPECT_EQ(client.receiveReply(), 21);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /a%20b%20c?x=1%202 HTTP/1.0\r\nHost: here\r\nX-Count: 42\r\n\r\n");
    EXPECT_EQ(client.bodyText, "hi");
    ASSERT_EQ(client.replyLines().size(), 2u);
    EXPECT_EQ(client.replyLines().at(0), "HTTP/1.0 200 OK");
    EXPECT_EQ(client.replyLines().at(1), "");
}

TEST(HttpClient, StatusOf300OrMoreThrowsItWithTheReason) {
    struct Case {
        std::string statusLine;
        int code;
        std::string text;
    };
    // 299 and 300 pin the boundary. The blank after the status also matters: "HTTP/1.0 404 " has
    // 13 characters and throws 404 with an empty reason, while "HTTP/1.0 404" has 12 and ends as
    // 4711.
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 OK", 0, ""},
        {"HTTP/1.0 299 Fine", 0, ""},
        {"HTTP/1.0 300 Multiple Choices", 300, "Multiple Choices"},
        {"HTTP/1.0 302 Found", 302, "Found"},  // redirections are not followed
        {"HTTP/1.0 404 Not Found", 404, "Not Found"},
        {"HTTP/1.1 500 Internal Server Error", 500, "Internal Server Error"},
        {"HTTP/1.0 404 ", 404, ""},
        // too short to hold a status and a reason
        {"HTTP/1.0 404", 4711, "invalid string position"},
        {"garbage", 4711, "invalid string position"},
    };
    for (const auto& c : cases) {
        Failure f = failureOf(c.statusLine + "\r\nLocation: /elsewhere\r\n\r\nbody");
        EXPECT_EQ(f.code, c.code) << c.statusLine;
        EXPECT_EQ(f.text, c.text) << c.statusLine;
    }
}

TEST(HttpClient, ReplyWithoutLineFeedIsMalformed) {
    // Even a complete 200 status line is refused when no line feed ends it.
    Failure f = failureOf("HTTP/1.0 200 OK");
    EXPECT_EQ(f.code, 4711);
    EXPECT_EQ(f.text, "invalid string position");
}

TEST(HttpClient, ServerClosingWithoutReplyGivesNoReply) {
    Failure f = failureOf("");
    EXPECT_EQ(f.code, 4711);
    EXPECT_EQ(f.text, "No reply");
}

TEST(HttpClient, ServerSilentBeyondTheReceiveTimeOutGivesNoReply) {
    // failureOf() is not used because this case needs its own delay and timeout: the server holds
    // its reply back far longer than the client, shortened to 1, is willing to wait.
    CzzLoopbackServer server("127.0.0.1", 0, "HTTP/1.0 200 OK\r\n\r\nlate", 4000);
    BodyClient client(server.port(), 1);
    client.requestLine("GET", "/");
    client.endOfHeaders();
    client.send();
    try {
        client.receiveReply();
        FAIL() << "no exception";
    } catch (const CzzLogException& e) {
        EXPECT_EQ(e.text(), "No reply");
    }
}

TEST(HttpClient, ReceiveBeforeSendGivesNoRequestDone) {
    // No server is needed here. Since send() is skipped, nothing has to listen on port 1, and
    // requestLine() alone does not count as a request.
    BodyClient client(1);
    client.requestLine("GET", "/");
    try {
        client.receiveReply();
        FAIL() << "no exception";
    } catch (const CzzLogException& e) {
        EXPECT_EQ(e.code(), 4711);
        EXPECT_EQ(e.text(), "No request done");
    }
}

TEST(HttpClient, RefusedConnectionIsASocketFailure) {
    // The inner braces destroy probe before the client connects. That leaves a port number that
    // was free a moment ago and has no listener behind it.
    int freePort;
    { CzzLoopbackServer probe("127.0.0.1", 0, ""); freePort = probe.port(); }
    BodyClient client(freePort);
    client.requestLine("GET", "/");
    client.endOfHeaders();
    EXPECT_THROW(client.send(), CzzSockException);
}

TEST(HttpClient, BodyLengthFollowsContentLength) {
    struct Case {
        std::string name;
        std::string reply;
        std::string body;
    };
    // The value is found by position, not by skipping blanks: "Content-Length:" takes 15
    // characters and a blank the 16th, so in "Content-Length:14" reading starts at the 4 and the
    // body is "0123". A length of 99 is clipped to the 10 bytes that came, and -4 gives an empty
    // body.
    const std::vector<Case> cases = {
        {"shorter than the body", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", "01234"},
        {"none: every byte", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n0123456789", "0123456789"},
        {"longer than the body", "HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\n0123456789", "0123456789"},
        {"name in any case", "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\n0123456789", "012"},
        // the number is read from the 17th character on
        {"no blank after the colon", "HTTP/1.0 200 OK\r\nContent-Length:14\r\n\r\n0123456789", "0123"},
        {"negative", "HTTP/1.0 200 OK\r\nContent-Length: -4\r\n\r\n0123456789", ""},
        {"empty body", "HTTP/1.0 200 OK\r\n\r\n", ""},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 4\n\n0123456789", "0123"},
        {"body keeps later empty lines", "HTTP/1.0 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
    };
    for (const auto& c : cases) {
        CzzLoopbackServer server("127.0.0.1", 0, c.reply);
        BodyClient client(server.port());
        exchange(client, server);
        // body() runs once even for an empty body or a negative length. No call at all means that
        // the empty line after the headers never came.
        EXPECT_EQ(client.bodyCalls, 1) << c.name;
        EXPECT_EQ(client.bodyText, c.body) << c.name;
    }
}

TEST(HttpClient, ReplyWithoutEmptyLineHasNoBody) {
    CzzLoopbackServer server("127.0.0.1", 0, "HTTP/1.0 200 OK\r\nServer: x\r\n");
    BodyClient client(server.port());
    exchange(client, server);
    EXPECT_EQ(client.bodyCalls, 0);
    EXPECT_EQ(client.replyLines().size(), 2u);
    EXPECT_EQ(client.replyLines().at(1), "Server: x");
}

TEST(HttpClient, LargeReplyArrivesWhole) {
    std::string body(300000, 'x');
    // Puts a letter at every 997th byte that depends on its position (a at 0, j at 997, s at
    // 1994), so a lost, repeated or swapped piece of the reply shows up in the comparison, which a
    // run of equal bytes would hide.
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    CzzLoopbackServer server("127.0.0.1", 0, "HTTP/1.0 200 OK\r\n\r\n" + body);
    BodyClient client(server.port());
    exchange(client, server);
    EXPECT_EQ(client.bodyText, body);
}

TEST(HttpClient, OneObjectMakesRequestsOneAfterTheOther) {
    CzzLoopbackServer server("127.0.0.1", 0, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nA: b\r\n\r\nokay");
    BodyClient client(server.port());
    exchange(client, server, "/first");
    exchange(client, server, "/second");
    // Content-Length 2 cuts "okay" to "ok", and BodyClient appends both bodies. The client's own
    // state starts afresh with the second request: its text holds nothing of "/first", and there
    // are 4 reply lines (status, two headers, empty line) instead of 8.
    EXPECT_EQ(client.bodyText, "okok");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1], "GET /second HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.replyLines().size(), 4u);
}

}  // namespace
