// Winsock calls over BSD sockets.
//
// zz_winsock.h comes before the system headers: its constants share names with
// their macros, which then stay out of its declarations.
#define ZZ_WINSOCK_IMPLEMENTATION
#include "platform/zz_winsock.h"
#include "platform/zz_errors.h"

// Our values, taken before the system's macros of the same names exist.
namespace {
constexpr int ourAfInet = zzws::AF_INET, ourSockStream = zzws::SOCK_STREAM;
constexpr int ourSolSocket = zzws::SOL_SOCKET, ourSoReuseaddr = zzws::SO_REUSEADDR;
constexpr int ourSoRcvtimeo = zzws::SO_RCVTIMEO, ourSoSndtimeo = zzws::SO_SNDTIMEO;
constexpr int ourMsgDontwait = zzws::MSG_DONTWAIT, ourMsgPartial = zzws::MSG_PARTIAL;
constexpr long ourFionbio = zzws::FIONBIO;
constexpr int ourSdSend = zzws::SD_SEND;
constexpr short ourPollWrnorm = zzws::POLLWRNORM;
constexpr short ourPollRdnorm = zzws::POLLRDNORM, ourPollErr = zzws::POLLERR, ourPollHup = zzws::POLLHUP;
} // namespace

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <linux/sockios.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(ourAfInet == AF_INET && ourSockStream == SOCK_STREAM);
static_assert(ourSolSocket == SOL_SOCKET && ourSoReuseaddr == SO_REUSEADDR);
static_assert(ourSoRcvtimeo == SO_RCVTIMEO && ourSoSndtimeo == SO_SNDTIMEO);
static_assert(ourMsgDontwait == MSG_DONTWAIT && ourFionbio == FIONBIO);
static_assert(ourSdSend == SHUT_WR);
static_assert(ourPollRdnorm == POLLRDNORM && ourPollErr == POLLERR && ourPollHup == POLLHUP);
static_assert(zzws::ZZPOLL_READABLE == EPOLLIN && zzws::ZZPOLL_HANGUP == (EPOLLERR | EPOLLHUP));
static_assert(ourPollWrnorm == POLLWRNORM);
static_assert(sizeof(zzws::sockaddr_in) == sizeof(::sockaddr_in));
static_assert(offsetof(zzws::sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port));
static_assert(offsetof(zzws::sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
static_assert(sizeof(zzws::sockaddr) == sizeof(::sockaddr));
static_assert(sizeof(zzws::WSAPOLLFD) == sizeof(::pollfd));

namespace {

// -1 with the Winsock number of errno stored for WSAGetLastError.
int failed()
{
    WSASetLastError(zzWsaErrorFromErrno(errno));
    return -1;
}

// The per-thread results of getservbyname and gethostbyname.
struct ServiceEntry
{
    ::servent entry;
    char scratch[1024];
    zzws::servent result;
};
struct HostEntry
{
    char name[256];
    uint32_t address;
    char* addresses[2];
    char* aliases[1];
    zzws::hostent result;
};
thread_local ServiceEntry serviceEntry;
thread_local HostEntry hostEntry;

int resolverError(int eai)
{
    switch (eai) {
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_NODATA: case EAI_ADDRFAMILY: return 11004;
    case EAI_SYSTEM: return zzWsaErrorFromErrno(errno);
    default: return 11001; // EAI_NONAME and the rest: no such host
    }
}

} // namespace

namespace zzws {

int WSAStartup(WORD, WSADATA* data)
{
    // A peer that has closed is an error result, as Winsock reports it; sendfile
    // has no MSG_NOSIGNAL, so the signal is ignored for the whole process.
    // Children still start with the default disposition (CreateProcessA).
    static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    if (data) {
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

int WSACleanup() { return 0; }

SOCKET socket(int af, int type, int protocol)
{
    int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
    return s < 0 ? failed() : s;
}

int closesocket(SOCKET s)
{
    // close(2) releases the descriptor even when it reports EINTR.
    if (::close(s) == 0 || errno == EINTR)
        return 0;
    return failed();
}

int WSAPoll(WSAPOLLFD* fds, unsigned long count, int timeout)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        int n = ::poll(reinterpret_cast<::pollfd*>(fds), count, timeout);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return failed();
        if (timeout > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// A failed recv or send: on a blocking socket EAGAIN is the SO_RCVTIMEO or
// SO_SNDTIMEO time-out giving up, which Winsock reports as WSAETIMEDOUT.
static int failedTransfer(SOCKET s, bool mayBlock)
{
    if (mayBlock && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int fl = ::fcntl(s, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK)) {
            WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
    }
    return failed();
}

int shutdown(SOCKET s, int how)
{
    return ::shutdown(s, how) == 0 ? 0 : failed();
}

int recv(SOCKET s, char* buf, int len, int flags)
{
    for (;;) {
        ssize_t n = ::recv(s, buf, static_cast<size_t>(len), flags);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return failedTransfer(s, !(flags & MSG_DONTWAIT));
    }
}

// From this size on a send to a blocking socket with a send time-out waits in
// poll rather than in the kernel call: a peer that reads nothing still lets the
// socket buffer grow for many seconds, each growth restarting the kernel's
// time-out.
static constexpr int kWatchedSend = 64 * 1024;
static constexpr long kAckLookMs = 250;

// Bytes the peer has not acknowledged yet, or -1.
static long unacknowledged(SOCKET s)
{
    int queued = 0;
    return ::ioctl(s, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// The SO_SNDTIMEO of s in milliseconds; 0 when none.
static long sendTimeoutMs(SOCKET s)
{
    DWORD ms = 0;
    int size = sizeof ms;
    return zzws::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &size) == 0 ? ms : 0;
}

// The whole of buf without blocking in the kernel; fails with WSAETIMEDOUT
// once the peer has acknowledged nothing new for timeoutMs.
static int sendWatched(SOCKET s, const char* buf, int len, int native, long timeoutMs)
{
    typedef std::chrono::steady_clock clock;
    clock::time_point lastProgress = clock::now();
    clock::time_point lastLook = lastProgress;
    // What the peer has taken counts from the queue as it stands before the
    // first send: on a fast link the peer acknowledges part of that send
    // before the queue could be looked at after it.
    const long queuedBefore = unacknowledged(s);
    long acknowledged = 0;
    int done = 0;
    while (done < len) {
        ssize_t n = ::send(s, buf + done, static_cast<size_t>(len - done), native | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return failed();
        if (n > 0)
            done += static_cast<int>(n);
        const clock::time_point now = clock::now();
        // Looked at when the buffer is full and now and then while it still
        // takes bytes: a buffer that keeps growing a little is no progress.
        if (n <= 0 || now - lastLook >= std::chrono::milliseconds(kAckLookMs)) {
            lastLook = now;
            const long queued = unacknowledged(s);
            const long taken = queuedBefore + done - queued;
            if (queuedBefore >= 0 && queued >= 0 && taken > acknowledged) {
                acknowledged = taken;
                lastProgress = now;
            }
        }
        const long left = timeoutMs - static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress).count());
        if (left <= 0 && done < len) {
            WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
        if (n > 0)
            continue;
        // Woken now and then to look at the acknowledgements: the peer may
        // take bytes without freeing enough room to wake the poll.
        pollfd room{s, POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(left < kAckLookMs ? left : kAckLookMs)) < 0 && errno != EINTR)
            return failed();
    }
    return done;
}

int send(SOCKET s, const char* buf, int len, int flags)
{
    const int native = (flags & ~ourMsgPartial) | ((flags & ourMsgPartial) ? MSG_MORE : 0) | MSG_NOSIGNAL;
    // The watched way on a blocking socket with a send time-out from kWatchedSend on.
    if (len >= kWatchedSend && !(native & MSG_DONTWAIT)) {
        const int mode = ::fcntl(s, F_GETFL);
        const long timeoutMs = mode >= 0 && !(mode & O_NONBLOCK) ? sendTimeoutMs(s) : 0;
        if (timeoutMs > 0)
            return sendWatched(s, buf, len, native, timeoutMs);
    }
    for (;;) {
        ssize_t n = ::send(s, buf, static_cast<size_t>(len), native);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return failedTransfer(s, !(native & MSG_DONTWAIT));
    }
}

int zzSendNow(SOCKET s, ZZSEND_PARTS& parts)
{
    int sent = 0;
    // One part: true when it has gone whole, false when the socket took no more
    // or failed (then failure is set).
    bool failure = false;
    auto part = [&](const char*& bytes, int& count, int more) {
        while (count > 0) {
            ssize_t n = ::send(s, bytes, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL | more);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failure = errno != EAGAIN && errno != EWOULDBLOCK;
                return false;
            }
            bytes += n;
            count -= static_cast<int>(n);
            sent += static_cast<int>(n);
        }
        return true;
    };
    const int afterHead = parts.bodyBytes > 0 || parts.tailBytes > 0 ? MSG_MORE : 0;
    if (parts.bodyBytes > 0 && !parts.body && !parts.corked) {
        int on = 1;
        const int mode = ::fcntl(s, F_GETFL);
        if (mode < 0 || (!(mode & O_NONBLOCK) && ::fcntl(s, F_SETFL, mode | O_NONBLOCK) != 0))
            return failed();
        parts.corked = ::setsockopt(s, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
    if (!part(parts.head, parts.headBytes, afterHead))
        return failure ? failed() : sent;
    if (parts.body) {
        if (!part(parts.body, parts.bodyBytes, parts.tailBytes > 0 ? MSG_MORE : 0))
            return failure ? failed() : sent;
    } else {
        while (parts.bodyBytes > 0) {
            off_t at = static_cast<off_t>(parts.offset);
            ssize_t n = ::sendfile(s, parts.file, &at, static_cast<size_t>(parts.bodyBytes));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return sent;
            if (n == 0)
                errno = EIO;  // the file ends before its bytes
            if (n <= 0)
                return failed();
            parts.offset += n;
            parts.bodyBytes -= static_cast<int>(n);
            sent += static_cast<int>(n);
        }
    }
    if (!part(parts.tail, parts.tailBytes, 0))
        return failure ? failed() : sent;
    if (parts.corked) {
        // The uncork sends the part-filled last packet.
        int off = 0;
        ::setsockopt(s, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        parts.corked = false;
    }
    return sent;
}

int zzKeepSendFile(int file)
{
    const int kept = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    return kept < 0 ? failed() : kept;
}

void zzCloseSendFile(int file)
{
    if (file >= 0)
        ::close(file);
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen)
{
    for (;;) {
        socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
        int c = ::accept4(s, reinterpret_cast<::sockaddr*>(addr), addrlen ? &len : nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            if (addrlen)
                *addrlen = static_cast<int>(len);
            return c;
        }
        // A connection that was reset while queued is skipped, as Winsock does.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        return failed();
    }
}

int bind(SOCKET s, const sockaddr* name, int namelen)
{
    return ::bind(s, reinterpret_cast<const ::sockaddr*>(name), static_cast<socklen_t>(namelen)) == 0 ? 0 : failed();
}

int listen(SOCKET s, int backlog)
{
    return ::listen(s, backlog) == 0 ? 0 : failed();
}

int connect(SOCKET s, const sockaddr* name, int namelen)
{
    if (::connect(s, reinterpret_cast<const ::sockaddr*>(name), static_cast<socklen_t>(namelen)) == 0)
        return 0;
    if (errno != EINTR)
        return failed();
    // An interrupted connect goes on in the background: wait for its outcome.
    ::pollfd p{s, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return failed();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return failed();
    if (err == 0)
        return 0;
    errno = err;
    return failed();
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen)
{
    if (level == SOL_SOCKET && (optname == SO_SNDTIMEO || optname == SO_RCVTIMEO)) {
        if (!optval || optlen < static_cast<int>(sizeof(DWORD))) {
            WSASetLastError(zzWsaErrorFromErrno(EFAULT));
            return -1;
        }
        DWORD ms;
        std::memcpy(&ms, optval, sizeof ms);
        ::timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        return ::setsockopt(s, level, optname, &tv, sizeof tv) == 0 ? 0 : failed();
    }
    return ::setsockopt(s, level, optname, optval, static_cast<socklen_t>(optlen)) == 0 ? 0 : failed();
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen)
{
    if (!optval || !optlen || *optlen < 0) {
        WSASetLastError(zzWsaErrorFromErrno(EFAULT));
        return -1;
    }
    if (level == SOL_SOCKET && (optname == SO_SNDTIMEO || optname == SO_RCVTIMEO)) {
        if (*optlen < static_cast<int>(sizeof(DWORD))) {
            WSASetLastError(zzWsaErrorFromErrno(EFAULT));
            return -1;
        }
        ::timeval tv{};
        socklen_t size = sizeof tv;
        if (::getsockopt(s, level, optname, &tv, &size) != 0)
            return failed();
        const DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        std::memcpy(optval, &ms, sizeof ms);
        *optlen = sizeof ms;
        return 0;
    }
    socklen_t size = static_cast<socklen_t>(*optlen);
    if (::getsockopt(s, level, optname, optval, &size) != 0)
        return failed();
    *optlen = static_cast<int>(size);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp)
{
    if (cmd != FIONBIO || !argp) {
        WSASetLastError(zzWsaErrorFromErrno(EINVAL));
        return -1;
    }
    int fl = ::fcntl(s, F_GETFL);
    if (fl < 0)
        return failed();
    int want = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && ::fcntl(s, F_SETFL, want) < 0)
        return failed();
    return 0;
}

servent* getservbyname(const char* name, const char* proto)
{
    ServiceEntry& e = serviceEntry;
    ::servent* found = nullptr;
    if (!name || ::getservbyname_r(name, proto, &e.entry, e.scratch, sizeof e.scratch, &found) != 0 || !found) {
        WSASetLastError(11004);
        return nullptr;
    }
    e.result.s_name = found->s_name;
    e.result.s_aliases = found->s_aliases;
    e.result.s_port = static_cast<short>(found->s_port);
    e.result.s_proto = found->s_proto;
    return &e.result;
}

hostent* gethostbyname(const char* name)
{
    if (!name) {
        WSASetLastError(11001);
        return nullptr;
    }
    ::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ::addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) {
        WSASetLastError(resolverError(rc));
        return nullptr;
    }
    HostEntry& e = hostEntry;
    bool found = false;
    for (::addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            e.address = reinterpret_cast<::sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(list);
    if (!found) {
        WSASetLastError(11004);
        return nullptr;
    }
    std::strncpy(e.name, name, sizeof e.name - 1);
    e.name[sizeof e.name - 1] = 0;
    e.addresses[0] = reinterpret_cast<char*>(&e.address);
    e.addresses[1] = nullptr;
    e.aliases[0] = nullptr;
    e.result.h_name = e.name;
    e.result.h_aliases = e.aliases;
    e.result.h_addrtype = AF_INET;
    e.result.h_length = 4;
    e.result.h_addr_list = e.addresses;
    return &e.result;
}

int gethostname(char* name, int namelen)
{
    if (!name || namelen <= 0) {
        WSASetLastError(zzWsaErrorFromErrno(EFAULT));
        return -1;
    }
    return ::gethostname(name, static_cast<size_t>(namelen)) == 0 ? 0 : failed();
}

uint32_t inet_addr(const char* cp)
{
    // Not inet_aton: it reads "010" as octal 8 and "127.1" as 127.0.0.1.
    ::in_addr a{};
    if (!cp || ::inet_pton(AF_INET, cp, &a) != 1)
        return INADDR_NONE;
    return a.s_addr;
}

// Parenthesised: the system's htons and ntohs may be macros.
uint16_t (htons)(uint16_t v) { return ::htons(v); }
uint16_t (ntohs)(uint16_t v) { return ::ntohs(v); }

int getsockname(SOCKET s, sockaddr* name, int* namelen)
{
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(name), &len) != 0)
        return failed();
    *namelen = static_cast<int>(len);
    return 0;
}

ZZPOLL zzPollCreate()
{
    int p = ::epoll_create1(EPOLL_CLOEXEC);
    return p < 0 ? failed() : p;
}

void zzPollClose(ZZPOLL poll)
{
    if (poll >= 0)
        ::close(poll);
}

int zzPollAdd(ZZPOLL poll, SOCKET s, void* key, bool exclusive)
{
    ::epoll_event ev{};
    ev.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
    ev.data.ptr = key;
    return ::epoll_ctl(poll, EPOLL_CTL_ADD, s, &ev) == 0 ? 0 : failed();
}

int zzPollAddWriter(ZZPOLL poll, SOCKET s, void* key)
{
    ::epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = key;
    return ::epoll_ctl(poll, EPOLL_CTL_ADD, s, &ev) == 0 ? 0 : failed();
}

int zzPollRemove(ZZPOLL poll, SOCKET s)
{
    return ::epoll_ctl(poll, EPOLL_CTL_DEL, s, nullptr) == 0 ? 0 : failed();
}

int zzPollAddWaker(ZZPOLL poll, void* key)
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -1;
    ::epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = key;
    if (::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void zzPollWake(int waker)
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(waker, &one, sizeof one);
}

void zzPollWoken(int waker)
{
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(waker, &count, sizeof count);
}

void zzPollCloseWaker(int waker)
{
    if (waker >= 0)
        ::close(waker);
}

int zzPollWait(ZZPOLL poll, ZZPOLL_EVENT* events, int max, int timeoutMs)
{
    constexpr int kChunk = 256;
    ::epoll_event got[kChunk];
    int n = ::epoll_wait(poll, got, max < kChunk ? max : kChunk, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : failed();
    for (int i = 0; i < n; ++i) {
        events[i].events = got[i].events;
        events[i].key = got[i].data.ptr;
    }
    return n;
}

} // namespace zzws
