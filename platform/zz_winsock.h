// Winsock 2 over BSD sockets: the calls the socket and HTTP classes make.
//
// The names are Winsock's, so they live in namespace zzws (the BSD headers
// declare the same names); the using-directive at the end lets the classes
// call them as they would call the system. A platform file that also needs
// the BSD headers defines ZZ_WINSOCK_IMPLEMENTATION and includes this header
// before them. Failures leave the Winsock number for WSAGetLastError
// (platform/zz_errors.h). Every socket made here is close-on-exec, and no call
// ever raises SIGPIPE: a send to a closed peer is a -1 result (WSAStartup
// ignores the signal for the process, since sendfile cannot be told not to). All functions
// may be called from any thread.
//
// gethostname: <unistd.h> declares one with a size_t length, which calls with
// an int length do not pick.
#pragma once
#include "platform/zz_types.h"
#include <cstdint>

namespace zzws {

// An open file descriptor.
typedef int SOCKET;
// The failure value of socket and accept.
constexpr SOCKET INVALID_SOCKET = -1;
// The failure result of the other calls.
constexpr int SOCKET_ERROR = -1;

// Values as Linux has them, so they pass through unchanged.
constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int SOL_SOCKET = 1;
constexpr int SO_REUSEADDR = 2;
constexpr int SO_RCVTIMEO = 20;
constexpr int SO_SNDTIMEO = 21;
// recv and send flag: return at once (-1 with WSAEWOULDBLOCK) instead of waiting.
constexpr int MSG_DONTWAIT = 0x40;
// More of the same reply follows at once: hold back a part-filled packet (MSG_MORE).
constexpr int MSG_PARTIAL = 0x8000;
// ioctlsocket command: non-blocking mode on (argument 1) or off (0).
constexpr long FIONBIO = 0x5421;
// listen: the system's largest queue (Linux caps it at net.core.somaxconn).
constexpr int SOMAXCONN = 0x7fffffff;
constexpr uint32_t INADDR_ANY = 0;
// inet_addr's result for a text that is no dotted address.
constexpr uint32_t INADDR_NONE = 0xffffffffu;

// Winsock numbers the classes test.
constexpr int WSAEWOULDBLOCK = 10035;
// Out of descriptors, the process's (EMFILE) or the system's (ENFILE).
constexpr int WSAEMFILE = 10024;
constexpr int WSAETIMEDOUT = 10060;

// Layouts as Linux has them (checked in the implementation).
struct in_addr { uint32_t s_addr; };
struct sockaddr { uint16_t sa_family; char sa_data[14]; };
struct sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    in_addr  sin_addr;
    char     sin_zero[8];
};
// WSAPoll's entry; the event bits are Linux's poll(2) bits.
struct WSAPOLLFD { SOCKET fd; short events; short revents; };
constexpr short POLLRDNORM = 0x040;
constexpr short POLLERR = 0x008;
constexpr short POLLHUP = 0x010;
constexpr short POLLWRNORM = 0x100;
struct WSADATA { WORD wVersion; WORD wHighVersion; };
// Results stay valid until the calling thread's next call of the same function.
struct servent { char* s_name; char** s_aliases; short s_port; char* s_proto; };
struct hostent { char* h_name; char** h_aliases; short h_addrtype; short h_length; char** h_addr_list; };

// Nothing to start on Linux: fills data with version 2.2 and returns 0.
int WSAStartup(WORD version, WSADATA* data);
// Nothing to clean up: returns 0.
int WSACleanup();

// socket(2) with SOCK_CLOEXEC.
SOCKET socket(int af, int type, int protocol);
// close(2).
int closesocket(SOCKET s);
// poll(2); timeout in milliseconds, -1 without limit; EINTR is retried with
// the time left. Returns the number of ready entries.
int WSAPoll(WSAPOLLFD* fds, unsigned long count, int timeout);
// shutdown(2); SD_SEND is SHUT_WR: the peer reads the end after what was sent.
constexpr int SD_SEND = 1;
int shutdown(SOCKET s, int how);
// recv(2) (MSG_DONTWAIT passes through); EINTR is retried. A time-out of
// SO_RCVTIMEO fails with WSAETIMEDOUT, a MSG_DONTWAIT read with nothing
// there with WSAEWOULDBLOCK.
int recv(SOCKET s, char* buf, int len, int flags);
// send(2) with MSG_NOSIGNAL; EINTR is retried. From 64 KiB on, on a blocking
// socket with SO_SNDTIMEO, the time-out counts from the peer's last
// acknowledgement: when the peer has taken nothing new for that
// long the send fails with WSAETIMEDOUT, however much the socket buffer still
// absorbed (a kernel call alone restarts it whenever the buffer grows).
// MSG_DONTWAIT: what the buffer takes now, -1 with WSAEWOULDBLOCK for none.
int send(SOCKET s, const char* buf, int len, int flags);
// A reply's parts still to go, in this order: head, the body (bodyBytes of
// body, or with body null of the open file descriptor file from offset on),
// tail. Any may be empty. zzSendNow moves the fields past what went out.
// Empty ({}) has no file: file is -1, not descriptor 0.
struct ZZSEND_PARTS
{
    const char* head = nullptr; int headBytes = 0;
    const char* body = nullptr; int file = -1; int64_t offset = 0; int bodyBytes = 0;
    const char* tail = nullptr; int tailBytes = 0;
    bool corked = false;  // zzSendNow's own: TCP_CORK is on
};
// Sends what the socket takes at once of parts, never waiting: the bytes sent
// (0 when its buffer is full). -1 on a failure, a file that ends before its
// bytes included. Linux: send(2) with MSG_DONTWAIT (MSG_MORE while more
// follows); a file by sendfile(2) straight from the page cache, for which the
// socket becomes non-blocking for good (sendfile takes no MSG_DONTWAIT), corked
// (TCP_CORK) from its first byte until the tail has gone.
int zzSendNow(SOCKET s, ZZSEND_PARTS& parts);
// The file descriptor of a file part kept beyond its opener: fcntl F_DUPFD_CLOEXEC; -1 on failure.
int zzKeepSendFile(int file);
// close(2) of what zzKeepSendFile gave.
void zzCloseSendFile(int file);
// accept4(2) with SOCK_CLOEXEC; EINTR is retried.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// bind(2).
int bind(SOCKET s, const sockaddr* name, int namelen);
// listen(2).
int listen(SOCKET s, int backlog);
// connect(2); EINTR waits for the connection to finish.
int connect(SOCKET s, const sockaddr* name, int namelen);
// setsockopt(2); SO_SNDTIMEO and SO_RCVTIMEO take a DWORD of milliseconds as
// on Windows and become a struct timeval.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
// getsockopt(2); SO_SNDTIMEO and SO_RCVTIMEO give a DWORD of milliseconds.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
// fcntl(2) O_NONBLOCK for FIONBIO; other commands fail with WSAEINVAL.
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);
// getservbyname_r(3) into per-thread storage; nullptr when there is none.
servent* getservbyname(const char* name, const char* proto);
// getaddrinfo(3) for IPv4, into per-thread storage: the first address only.
// Resolver failures give WSAHOST_NOT_FOUND 11001, WSATRY_AGAIN 11002,
// WSANO_RECOVERY 11003 or WSANO_DATA 11004.
hostent* gethostbyname(const char* name);
// getsockname(2).
int getsockname(SOCKET s, sockaddr* name, int* namelen);
// gethostname(2).
int gethostname(char* name, int namelen);
// inet_pton(3) of AF_INET: four decimal parts of 0 to 255, no leading zero;
// INADDR_NONE for any other text (and for 255.255.255.255 itself).
uint32_t inet_addr(const char* cp);
// Byte order of the network (big endian).
uint16_t htons(uint16_t v);
uint16_t ntohs(uint16_t v);

// ---- Many connections at once: epoll(7) --------------------------------------
// Not Winsock: the listener waits on all its accepted connections with one call.
typedef int ZZPOLL;
constexpr ZZPOLL ZZPOLL_INVALID = -1;
// The event bits of a ready socket.
constexpr unsigned ZZPOLL_READABLE = 0x001; // EPOLLIN
constexpr unsigned ZZPOLL_HANGUP = 0x018;   // EPOLLERR | EPOLLHUP
struct ZZPOLL_EVENT { unsigned events; void* key; };
// epoll_create1(EPOLL_CLOEXEC).
ZZPOLL zzPollCreate();
// close(2).
void zzPollClose(ZZPOLL poll);
// epoll_ctl ADD for reading (level-triggered); key comes back with its events.
// exclusive: of the polls that hold s so, one is woken per event (EPOLLEXCLUSIVE).
int zzPollAdd(ZZPOLL poll, SOCKET s, void* key, bool exclusive = false);
// epoll_ctl ADD for writing (EPOLLOUT, level-triggered).
int zzPollAddWriter(ZZPOLL poll, SOCKET s, void* key);
// epoll_ctl DEL.
int zzPollRemove(ZZPOLL poll, SOCKET s);
// A waker: an eventfd held by the poll under key. zzPollWake (any thread) makes
// the poll report key until zzPollWoken has read it. -1 on failure.
int zzPollAddWaker(ZZPOLL poll, void* key);
void zzPollWake(int waker);
void zzPollWoken(int waker);
void zzPollCloseWaker(int waker);
// epoll_wait: up to max events within timeoutMs (-1 no limit); EINTR gives 0.
int zzPollWait(ZZPOLL poll, ZZPOLL_EVENT* events, int max, int timeoutMs);

} // namespace zzws

#ifndef ZZ_WINSOCK_IMPLEMENTATION
using namespace zzws;
#endif
