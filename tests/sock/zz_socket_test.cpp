/*
 * Exercises CzzSocket over real loopback connections, with both ends in one process. Most tests
 * build a Pair, whose listener, client and accepted server socket are ready for use, and then
 * drive one end while checking the other. Failures go through expectSockFailure, which tells the
 * failing step by the line number the exception carries, so those numbers must match what the
 * socket code reports. Ports are picked by the system, so no test depends on a fixed one being
 * free.
 */
#include "sock/zz_socket.h"
#include "base/zz_exception.h"
#include "platform/zz_errors.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

// A listening socket on a free port, with one accepted connection from a client.
struct Pair
{
    Pair()
        : listener("0", 16),
          client("127.0.0.1", std::to_string(listener.localPort()), 5, 5),
          server(listener.accept())
    {
    }
    // The order of these members matters: the client needs the listener's port, and accept would
    // block without a client. One thread is enough, because the system completes the connection in
    // the listen queue before accept is called.
    CzzSocket listener;
    CzzSocket client;
    std::unique_ptr<CzzSocket> server;
};

// The socket closes on return, which leaves a port that nothing listens on, as ConnectRefused
// needs.
int freePort()
{
    CzzSocket s("0", 1);
    return s.localPort();
}

// Checks line, code and source file, and the message only when text is not empty. An exception of
// another type is not caught and fails the test.
template <typename F>
void expectSockFailure(F f, int line, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected line " << line;
    } catch (const CzzSockException& e) {
        EXPECT_EQ(e.line(), line);
        EXPECT_EQ(e.code(), 4711);
        EXPECT_EQ(e.sourceFile(), "sock/zz_socket");
        if (!text.empty()) {
            EXPECT_EQ(e.text(), text);
        }
    }
}

TEST(Socket, AcceptedSocketKnowsThePeer)
{
    Pair p;
    ASSERT_TRUE(p.server);
    EXPECT_EQ(p.server->host(), "127.0.0.1");
    EXPECT_EQ(p.client.host(), "127.0.0.1");
    EXPECT_GT(p.listener.localPort(), 0);
}

TEST(Socket, PortTextWithLeadingDigitsUsesTheNumber)
{
    int port = freePort();
    CzzSocket listener(std::to_string(port) + "abc", 4);
    EXPECT_EQ(listener.localPort(), port);
    CzzSocket client("localhost", std::to_string(port), 5, 5);  // by name
    std::unique_ptr<CzzSocket> accepted(listener.accept());
    EXPECT_EQ(accepted->host(), "127.0.0.1");
}

TEST(Socket, PortTextWithALetterIsAServiceName)
{
    // The two-argument form listens and the four-argument form connects, so the same unknown name
    // fails at two different lines.
    expectSockFailure([] { CzzSocket s("no-such-service", 4); }, 322, "");
    expectSockFailure([] { CzzSocket s("127.0.0.1", "no-such-service", 1, 1); }, 265, "");
    // A known name gets as far as the connect.
    try {
        // Something may or may not listen on that port, so success is accepted too; a failure must
        // come from the connect (287), not from the name lookup (265).
        CzzSocket s("127.0.0.1", "http-alt", 1, 1);
    } catch (const CzzSockException& e) {
        EXPECT_EQ(e.line(), 287);
    }
}

TEST(Socket, ConnectRefused)
{
    int port = freePort();
    expectSockFailure([port] { CzzSocket s("127.0.0.1", std::to_string(port), 1, 1); }, 287,
                      "WSA Error: Connection refused");
}

TEST(Socket, AnAddressInetAddrRefusesIsRefused)
{
    const int port = freePort();
    // The last address is well formed, but inet_addr returns the same value for it as for an
    // error.
    for (const std::string address : {"127.0.0.010", "127.0.0.09", "127.1", "255.255.255.255"}) {
        for (bool listening : {true, false}) {
            try {
                if (listening)
                    CzzSocket s(std::to_string(port), 4, address);
                else
                    CzzSocket s(address, std::to_string(port), 1, 1);
                ADD_FAILURE() << address << " taken";
            } catch (const CzzException& e) {
                EXPECT_EQ(e.code(), 4711);
                EXPECT_EQ(e.text(), "Invalid address '" + address + "'");
            }
        }
    }
    // After eight refused attempts the port can still be bound, so none of them left a socket on
    // it.
    CzzSocket listener(std::to_string(port), 4, "127.0.0.1");
    CzzSocket client("127.0.0.1", std::to_string(port), 1, 1);
    EXPECT_EQ(std::unique_ptr<CzzSocket>(listener.accept())->host(), "127.0.0.1");
}

TEST(Socket, PortInUse)
{
    CzzSocket first("0", 4);
    expectSockFailure([&] { CzzSocket s(std::to_string(first.localPort()), 4); }, 333,
                      "WSA Error: Address already in use");
}

TEST(Socket, ReceiveReturnsAfterTheFirstReadThatDeliversBytes)
{
    Pair p;
    ASSERT_EQ(p.client.send("abc", 3, 0), 3);
    char buf[10240];
    // The third argument is the number of bytes wanted: 1 is met by the first read, which may
    // deliver more, here 3.
    EXPECT_EQ(p.server->receive(buf, sizeof buf, 1, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(Socket, ReceiveGathersUntilWantedOrClosed)
{
    Pair p;
    std::thread t([&] {
        p.client.send("12345", 5, 0);
        // The pause makes the bytes arrive in two parts. Since 5 + 3 = 8 stays below the 20
        // wanted, it is the close that ends the receive.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        p.client.send("678", 3, 0);
        p.client.close();
    });
    char buf[64];
    int n = p.server->receive(buf, sizeof buf, 20, 0);
    t.join();
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::string(buf, n), "12345678");
    EXPECT_EQ(p.server->receive(buf, sizeof buf, 20, 0), 0);  // closed, nothing more
    EXPECT_EQ(p.server->receive(buf, sizeof buf, 0, 0), 0);
}

TEST(Socket, ReceiveTimeOutBoundsTheWait)
{
    CzzSocket listener("0", 4);
    CzzSocket client("127.0.0.1", std::to_string(listener.localPort()), 1, 1);
    char buf[16];
    EXPECT_EQ(client.receive(buf, sizeof buf, 1, 0), -1);
    // Read straight after the receive, before another call can change the last error.
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST(Socket, SendOfNothingAndToAClosedPeer)
{
    Pair p;
    EXPECT_EQ(p.client.send("x", 0, 0), 0);
    p.server.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 4 MiB, meant to be more than the socket buffers take, so that send has to notice that the
    // peer is gone.
    std::string big(1 << 22, 'x');
    EXPECT_EQ(p.client.send(big.data(), static_cast<int>(big.size()), 0), -1);  // no SIGPIPE
}

TEST(Socket, ReceiveNowAndNonBlockingAccept)
{
    Pair p;
    char buf[16];
    // kNothingYet differs from 0, which means that the peer has closed.
    EXPECT_EQ(p.server->receiveNow(buf, sizeof buf), CzzSocket::kNothingYet);
    p.client.send("hi", 2, 0);
    int n = 0;
    // Polls for about a second at most (500 times 2 ms), as the bytes may take a moment to arrive.
    for (int i = 0; i < 500 && (n = p.server->receiveNow(buf, sizeof buf)) == CzzSocket::kNothingYet; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(n, 2);
    p.client.close();
    for (int i = 0; i < 500 && (n = p.server->receiveNow(buf, sizeof buf)) == CzzSocket::kNothingYet; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(n, 0);

    p.listener.setBlocking(false);
    // The only client was already accepted by Pair, so a blocking accept would wait here for good.
    EXPECT_EQ(p.listener.accept(), nullptr);
}

TEST(Socket, CloseTwiceIsHarmless)
{
    Pair p;
    p.client.close();
    p.client.close();
    EXPECT_EQ(p.client.handle(), INVALID_SOCKET);
}

TEST(Socket, StartWinsock)
{
    EXPECT_NO_THROW(CzzSocket::startWinsock());
    // Balances the start above, as each successful Winsock start needs its own cleanup.
    WSACleanup();
}

} // namespace
