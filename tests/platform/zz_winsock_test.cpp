/*
 * These tests drive the zzws socket layer over real loopback TCP connections and check that it
 * keeps Winsock's contract: error numbers, time-outs in milliseconds, name lookups and polling.
 * Listener supplies the server end; a test connects to it, accepts where it needs both ends, and
 * closes its own sockets. Error checks read WSAGetLastError straight after the failing call,
 * before another call can replace the value. The transmit helper runs a file transfer against a
 * reading thread and hands back both the result and the bytes the peer saw.
 */
#include "platform/zz_winsock.h"
#include "platform/zz_errors.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

namespace {

// A loopback listener on a free port.
struct Listener
{
    // Port 0, left by the zeroed address, makes the system choose a free port at bind. getsockname
    // then reads the chosen port back into addr, which connect() needs.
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
        // The connection completes from the listen backlog, so connect() returns even though no
        // test has called accept yet.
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
    // The listener neither accepts nor sends, so this read can end only through the time-out.
    EXPECT_EQ(zzws::recv(c, &b, 1, 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_EQ(WSAGetLastError(), zzws::WSAETIMEDOUT);
    // With MSG_DONTWAIT the same empty socket must report "would block" at once, and not the
    // time-out error.
    EXPECT_EQ(zzws::recv(c, &b, 1, zzws::MSG_DONTWAIT), -1);
    EXPECT_EQ(WSAGetLastError(), zzws::WSAEWOULDBLOCK);
    zzws::closesocket(c);
}

TEST(Winsock, ErrorNumbers)
{
    zzws::SOCKET c = zzws::socket(zzws::AF_INET, zzws::SOCK_STREAM, 0);
    // Creating and deleting a listener yields a port that was just free and has nobody listening,
    // so the connect is refused (10061, WSAECONNREFUSED).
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
    // The result is in network order: the bytes in memory are 1, 2, 3, 4. On a little-endian
    // machine htons(0x0102) is 0x0201 and fills the low half, htons(0x0304) is 0x0403 and fills
    // the high half, giving 0x04030201.
    EXPECT_EQ(zzws::inet_addr("1.2.3.4"), zzws::htons(0x0102) | (static_cast<uint32_t>(zzws::htons(0x0304)) << 16));
    EXPECT_EQ(zzws::inet_addr("0.0.0.0"), 0u);
    // The last part lies in the top byte of a little-endian value, so 10 and 8 differ by 2 << 24.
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
    // The address list ends with a null pointer, so a single address is expected here.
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
    // One send may still succeed after the peer has closed, because the data only has to reach the
    // local buffers. Sending 1 MiB up to 50 times gives the peer's reset time to arrive. A SIGPIPE
    // raised on the way would end the whole test program.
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
    // Nothing has been sent yet, so a zero time-out returns at once with no events.
    EXPECT_EQ(zzws::zzPollWait(p, ev, 4, 0), 0);
    zzws::send(c, "x", 1, 0);
    ASSERT_EQ(zzws::zzPollWait(p, ev, 4, 5000), 1);
    // The event carries back the very pointer given to zzPollAdd, which is how a caller finds its
    // connection again.
    EXPECT_EQ(ev[0].key, &key);
    EXPECT_TRUE(ev[0].events & zzws::ZZPOLL_READABLE);

    // The byte sent above is still unread, so WSAPoll must find the same socket readable.
    zzws::WSAPOLLFD one{a, zzws::POLLRDNORM, 0};
    EXPECT_EQ(zzws::WSAPoll(&one, 1, 5000), 1);
    EXPECT_TRUE(one.revents & zzws::POLLRDNORM);

    EXPECT_EQ(zzws::zzPollRemove(p, a), 0);
    // That byte is still waiting, so a count of 0 shows that the removal took effect and not that
    // the socket went quiet.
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
    // No client has connected, so a blocking accept would hang here.
    EXPECT_EQ(zzws::accept(l.s, nullptr, nullptr), zzws::INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), zzws::WSAEWOULDBLOCK);
    EXPECT_EQ(zzws::ioctlsocket(l.s, 12345, &on), -1);
}

} // namespace

namespace {

// What the peer reads of one TransmitFile of bytes bytes from a file of fileBytes.
struct Transmitted
{
    bool result;
    std::string received;
};

Transmitted transmit(int fileBytes, int bytes)
{
    char name[] = "/tmp/zz_transmitXXXXXX";
    // The name is removed as soon as the file is open; the descriptor keeps the contents alive
    // until it is closed, and nothing is left in /tmp if a test fails.
    int file = ::mkstemp(name);
    ::unlink(name);
    std::string content(static_cast<size_t>(fileBytes), '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Listener l;
    zzws::SOCKET c = l.connect();
    zzws::SOCKET a = zzws::accept(l.s, nullptr, nullptr);
    // The send time-out bounds a send that makes no progress.
    DWORD ms = 5000;
    zzws::setsockopt(a, zzws::SOL_SOCKET, zzws::SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    std::string received;
    // The peer has to read while the file is being sent: 1 MiB can exceed what the socket buffers
    // hold, and a blocking sender would then wait with nobody draining them.
    std::thread reader([&] {
        char buf[65536];
        int n;
        while ((n = zzws::recv(c, buf, sizeof buf, 0)) > 0)
            received.append(buf, static_cast<size_t>(n));
    });
    zzws::TRANSMIT_FILE_BUFFERS parts{"head|", 5, "|tail", 5};
    const bool result = zzws::TransmitFile(a, file, static_cast<DWORD>(bytes), &parts) != FALSE;
    EXPECT_EQ(::fcntl(a, F_GETFL) & O_NONBLOCK, 0);  // a blocking socket stays blocking
    // Closing the sending end is what makes the reader's recv return 0 and its loop finish. The
    // join must follow before received is used or c is closed.
    zzws::closesocket(a);
    reader.join();
    zzws::closesocket(c);
    ::close(file);
    return {result, received};
}

} // namespace

TEST(Winsock, TransmitFileSendsHeadFileAndTailInOrder)
{
    // Below and above the size from which sends are watched.
    for (int size : {0, 3000, 1 << 20}) {
        Transmitted t = transmit(size, size);
        EXPECT_TRUE(t.result) << size;
        // The extra 10 bytes are the 5 of "head|" and the 5 of "|tail".
        ASSERT_EQ(t.received.size(), static_cast<size_t>(size) + 10) << size;
        EXPECT_EQ(t.received.substr(0, 5), "head|");
        EXPECT_EQ(t.received.substr(t.received.size() - 5), "|tail");
        if (size > 0)
            EXPECT_EQ(t.received.substr(5, 3), "abc");
    }
    // A file that ends before the bytes asked for fails rather than waiting for more.
    for (int size : {3000, 1 << 20}) {
        // For size 3000 the file holds 1500 bytes, so the peer gets 1500 + 5 = 1505: the head and
        // the whole file, but no tail.
        Transmitted t = transmit(size / 2, size);
        EXPECT_FALSE(t.result) << size;
        EXPECT_EQ(t.received.size(), static_cast<size_t>(size / 2) + 5) << size;
    }
}
