#include "platform/zz_winsock.h"
#include "platform/zz_errors.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <atomic>
#include <vector>

namespace {

// A loopback listener on a free port.
struct Listener
{
    Listener()
    {
        s = zzws::socket(zzws::AF_INET, zzws::SOCK_STREAM, 0);
        zzws::sockaddr_in a{};
        a.sin_family = zzws::AF_INET;
        a.sin_addr.s_addr = zzws::inet_addr("127.0.0.1");
        EXPECT_EQ(zzws::bind(s, reinterpret_cast<zzws::sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(zzws::listen(s, 8), 0);
        int len = sizeof a;
        zzws::getsockname(s, reinterpret_cast<zzws::sockaddr*>(&a), &len);
        addr = a;
    }
    ~Listener() { zzws::closesocket(s); }
    zzws::SOCKET connect() const
    {
        zzws::SOCKET c = zzws::socket(zzws::AF_INET, zzws::SOCK_STREAM, 0);
        EXPECT_EQ(zzws::connect(c, reinterpret_cast<const zzws::sockaddr*>(&addr), sizeof addr), 0);
        return c;
    }
    zzws::SOCKET s;
    zzws::sockaddr_in addr;
};

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Winsock, SocketsAreCloseOnExec)
{
    Listener l;
    zzws::SOCKET c = l.connect();
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(closeOnExec(l.s));
    EXPECT_TRUE(closeOnExec(c));
    EXPECT_TRUE(closeOnExec(a));
    zzws::ZZPOLL p = zzws::zzPollCreate();
    EXPECT_TRUE(closeOnExec(p));
    zzws::zzPollClose(p);
    zzws::closesocket(a);
    zzws::closesocket(c);
}

TEST(Winsock, TimeOutsAreMilliseconds)
{
    Listener l;
    zzws::SOCKET c = l.connect();
    // 100 ms, not 100 s: the read gives up well within the test's time.
    DWORD ms = 100;
    ASSERT_EQ(zzws::setsockopt(c, zzws::SOL_SOCKET, zzws::SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    auto start = std::chrono::steady_clock::now();
    char b;
    EXPECT_EQ(zzws::recv(c, &b, 1, 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_EQ(WSAGetLastError(), zzws::WSAETIMEDOUT);
    EXPECT_EQ(zzws::recv(c, &b, 1, zzws::MSG_DONTWAIT), -1);
    EXPECT_EQ(WSAGetLastError(), zzws::WSAEWOULDBLOCK);
    zzws::closesocket(c);
}

TEST(Winsock, ErrorNumbers)
{
    zzws::SOCKET c = zzws::socket(zzws::AF_INET, zzws::SOCK_STREAM, 0);
    Listener* gone = new Listener;
    zzws::sockaddr_in addr = gone->addr;
    delete gone;
    EXPECT_EQ(zzws::connect(c, reinterpret_cast<const zzws::sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(WSAGetLastError(), 10061);
    zzws::closesocket(c);

    EXPECT_EQ(zzws::gethostbyname(""), nullptr);
    EXPECT_EQ(WSAGetLastError(), 11001);
    EXPECT_EQ(zzws::getservbyname("no-such-service", "tcp"), nullptr);
    EXPECT_EQ(zzws::closesocket(-1), -1);
    EXPECT_EQ(WSAGetLastError(), 10038);
}

TEST(Winsock, NamesAndAddresses)
{
    EXPECT_EQ(zzws::inet_addr("1.2.3.4"), zzws::htons(0x0102) | (static_cast<uint32_t>(zzws::htons(0x0304)) << 16));
    EXPECT_EQ(zzws::inet_addr("0.0.0.0"), 0u);
    EXPECT_EQ(zzws::inet_addr("127.0.0.10"), zzws::inet_addr("127.0.0.8") + (2u << 24));
    // Four decimal parts alone: no octal, hexadecimal or short forms, no blanks.
    for (const char* text : {"1.2.x.4", "127.0.0.010", "127.0.0.09", "0x7f.0.0.1", "127.1", "127.0.0.256",
                             " 127.0.0.1", "127.0.0.1 ", "127.0.0.1.", "", "255.255.255.255"})
        EXPECT_EQ(zzws::inet_addr(text), zzws::INADDR_NONE) << text;
    EXPECT_EQ(zzws::inet_addr(nullptr), zzws::INADDR_NONE);

    zzws::hostent* h = zzws::gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    uint32_t a;
    std::memcpy(&a, h->h_addr_list[0], 4);
    EXPECT_EQ(a, zzws::inet_addr("127.0.0.1"));
    EXPECT_EQ(h->h_addr_list[1], nullptr);

    zzws::servent* s = zzws::getservbyname("http", "tcp");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zzws::ntohs(static_cast<uint16_t>(s->s_port)), 80);

    char name[256] = {};
    EXPECT_EQ(zzws::gethostname(name, static_cast<int>(sizeof name)), 0);
    EXPECT_GT(std::string(name).size(), 0u);

    zzws::WSADATA d{};
    EXPECT_EQ(zzws::WSAStartup(0x0202, &d), 0);
    EXPECT_EQ(d.wVersion, 0x0202);
    EXPECT_EQ(zzws::WSACleanup(), 0);
}

TEST(Winsock, SendToAClosedPeerFailsWithoutSignal)
{
    Listener l;
    zzws::SOCKET c = l.connect();
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    zzws::closesocket(a);
    std::string big(1 << 20, 'x');
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = zzws::send(c, big.data(), static_cast<int>(big.size()), 0);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(WSAGetLastError() == 10054 || WSAGetLastError() == 10053) << WSAGetLastError();
    zzws::closesocket(c);
}

TEST(Winsock, PollReportsReadyConnections)
{
    Listener l;
    zzws::SOCKET c = l.connect();
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    zzws::ZZPOLL p = zzws::zzPollCreate();
    int key = 7;
    ASSERT_EQ(zzws::zzPollAdd(p, a, &key), 0);
    zzws::ZZPOLL_EVENT ev[4];
    EXPECT_EQ(zzws::zzPollWait(p, ev, 4, 0), 0);
    zzws::send(c, "x", 1, 0);
    ASSERT_EQ(zzws::zzPollWait(p, ev, 4, 5000), 1);
    EXPECT_EQ(ev[0].key, &key);
    EXPECT_TRUE(ev[0].events & zzws::ZZPOLL_READABLE);

    zzws::WSAPOLLFD one{a, zzws::POLLRDNORM, 0};
    EXPECT_EQ(zzws::WSAPoll(&one, 1, 5000), 1);
    EXPECT_TRUE(one.revents & zzws::POLLRDNORM);

    EXPECT_EQ(zzws::zzPollRemove(p, a), 0);
    EXPECT_EQ(zzws::zzPollWait(p, ev, 4, 0), 0);
    zzws::zzPollClose(p);
    zzws::closesocket(a);
    zzws::closesocket(c);
}

TEST(Winsock, NonBlockingMode)
{
    Listener l;
    unsigned long on = 1;
    ASSERT_EQ(zzws::ioctlsocket(l.s, zzws::FIONBIO, &on), 0);
    EXPECT_EQ(zzws::accept(l.s, nullptr, nullptr), zzws::INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), zzws::WSAEWOULDBLOCK);
    EXPECT_EQ(zzws::ioctlsocket(l.s, 12345, &on), -1);
}

} // namespace

namespace {

// What the peer reads of one reply sent by zzSendNow (waiting in poll while
// the buffer is full) of bytes bytes from a file of fileBytes.
struct Transmitted
{
    bool result;
    std::string received;
};

Transmitted transmit(int fileBytes, int bytes)
{
    char name[] = "/tmp/zz_transmitXXXXXX";
    int file = ::mkstemp(name);
    ::unlink(name);
    std::string content(static_cast<size_t>(fileBytes), '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Listener l;
    zzws::SOCKET c = l.connect();
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        int n;
        while ((n = zzws::recv(c, buf, sizeof buf, 0)) > 0)
            received.append(buf, static_cast<size_t>(n));
    });
    zzws::ZZSEND_PARTS parts{"head|", 5, nullptr, file, 0, bytes, "|tail", 5, false};
    bool result = true;
    while (result && parts.headBytes + parts.bodyBytes + parts.tailBytes > 0) {
        const int n = zzws::zzSendNow(a, parts);
        result = n >= 0;
        zzws::WSAPOLLFD p{a, zzws::POLLWRNORM, 0};
        if (n == 0) {
            EXPECT_EQ(zzws::WSAPoll(&p, 1, 5000), 1);
        }
    }
    zzws::closesocket(a);
    reader.join();
    zzws::closesocket(c);
    ::close(file);
    return {result, received};
}

// Sends size bytes on a blocking socket with a send time-out of timeoutMs to a
// peer that reads chunk bytes every pauseMs for readMs (0: for ever) and then
// stops reading; what send returned and how long it took.
struct Watched
{
    int result;
    int error;
    std::chrono::milliseconds took;
    size_t received;
};

Watched sendToReader(int size, DWORD timeoutMs, int chunk, int pauseMs, int readMs)
{
    Listener l;
    zzws::SOCKET c = zzws::socket(zzws::AF_INET, zzws::SOCK_STREAM, 0);
    // Linux's SO_SNDBUF and SO_RCVBUF: small buffers, so that the send lasts
    constexpr int kSoSndbuf = 7, kSoRcvbuf = 8;
    const int small = 16 * 1024;
    zzws::setsockopt(c, zzws::SOL_SOCKET, kSoRcvbuf, reinterpret_cast<const char*>(&small), sizeof small);
    EXPECT_EQ(zzws::connect(c, reinterpret_cast<const zzws::sockaddr*>(&l.addr), sizeof l.addr), 0);
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    zzws::setsockopt(a, zzws::SOL_SOCKET, kSoSndbuf, reinterpret_cast<const char*>(&small), sizeof small);
    zzws::setsockopt(a, zzws::SOL_SOCKET, zzws::SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                     sizeof timeoutMs);
    std::atomic<bool> done{false};
    size_t received = 0;
    std::thread reader([&] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<char> buf(static_cast<size_t>(chunk));
        while (!done && (readMs == 0 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(readMs))) {
            int n = zzws::recv(c, buf.data(), chunk, zzws::MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                received += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    });
    const std::string bytes(static_cast<size_t>(size), 'w');
    const auto start = std::chrono::steady_clock::now();
    const int result = zzws::send(a, bytes.data(), size, 0);
    const int error = WSAGetLastError();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    zzws::closesocket(a);
    done = true;
    reader.join();
    zzws::closesocket(c);
    return {result, error, took, received};
}

} // namespace

TEST(Winsock, SendNowSendsHeadFileAndTailInOrder)
{
    // A body that fits the socket buffer at once, and one that does not.
    for (int size : {0, 3000, 8 << 20}) {
        Transmitted t = transmit(size, size);
        EXPECT_TRUE(t.result) << size;
        ASSERT_EQ(t.received.size(), static_cast<size_t>(size) + 10) << size;
        EXPECT_EQ(t.received.substr(0, 5), "head|");
        EXPECT_EQ(t.received.substr(t.received.size() - 5), "|tail");
        if (size > 0) {
            EXPECT_EQ(t.received.substr(5, 3), "abc");
        }
    }
    // A file that ends before the bytes asked for fails rather than waiting for more.
    for (int size : {3000, 8 << 20}) {
        Transmitted t = transmit(size / 2, size);
        EXPECT_FALSE(t.result) << size;
        EXPECT_EQ(t.received.size(), static_cast<size_t>(size / 2) + 5) << size;
    }
}

TEST(Winsock, SendNowNeverWaits)
{
    Listener l;
    zzws::SOCKET c = l.connect();
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    const std::string big(32 << 20, 'm');
    zzws::ZZSEND_PARTS parts{"h", 1, big.data(), -1, 0, static_cast<int>(big.size()), "t", 1, false};
    const auto start = std::chrono::steady_clock::now();
    const int first = zzws::zzSendNow(a, parts);
    EXPECT_GT(first, 0);
    EXPECT_GT(parts.bodyBytes, 0);  // a peer that reads nothing takes only what its buffers hold
    EXPECT_EQ(parts.headBytes, 0);
    EXPECT_EQ(zzws::zzSendNow(a, parts), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    zzws::closesocket(a);
    zzws::closesocket(c);
}

// The send time-out counts from the peer's last progress: a reader that takes
// bytes slowly but steadily for longer than the time-out gets everything, and
// one that stops is given up one time-out after it stopped.
TEST(Winsock, WatchedSendEndsOnlyWhenThePeerStopsTaking)
{
    const int size = 3 << 20;
    // 16 KiB every 10 ms: about two seconds for the whole, against a time-out of 700 ms
    Watched steady = sendToReader(size, 700, 16 * 1024, 10, 0);
    EXPECT_EQ(steady.result, size) << "error " << steady.error << " after " << steady.took.count() << " ms";
    EXPECT_GT(steady.took.count(), 700);

    Watched stops = sendToReader(size, 700, 16 * 1024, 10, 1000);
    EXPECT_EQ(stops.result, -1);
    EXPECT_EQ(stops.error, zzws::WSAETIMEDOUT);
    EXPECT_GE(stops.took.count(), 1000 + 600);
    EXPECT_LT(stops.took.count(), 1000 + 3000);
}
