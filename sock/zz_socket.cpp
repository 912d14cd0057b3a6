/*
 * Wraps a TCP/IPv4 socket handle for listening, for connecting out and for one accepted
 * connection, and turns Winsock failures into exceptions or -1 results. Winsock has to be started
 * before a socket is made; after that a constructor leaves the object bound and listening,
 * connected, or holding a handle that accept() took. Both constructors that open a socket look the
 * port up through portNumber() and close the handle themselves when a step fails. Data then moves
 * through loops that hide partial reads and writes, and close() ends the handle's life once,
 * whether called directly or by the destructor.
 */
#include "sock/zz_socket.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kFile = "sock/zz_socket";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A text inet_addr refuses is no address, not the broadcast address its answer spells.
uint32_t dottedAddress(const std::string& text, int line)
{
    // inet_addr gives the address in network byte order already, so callers store it without
    // htonl.
    const uint32_t address = ::inet_addr(text.c_str());
    if (address == INADDR_NONE)
        throw CzzLogException(line, kFile, 4711, zzFormat("Invalid address '%s'", text.c_str()));
    return address;
}

} // namespace

void CzzSocket::startWinsock()
{
    WSADATA data;
    // WSAStartup returns its error code directly; WSAGetLastError cannot be used for it, so the
    // switch works on rc.
    int rc = WSAStartup(0x0202, &data);
    switch (rc) {
    case 0:
        return;
    case 10091:
        throw CzzException(158, kFile, 10091, "WSA Error: The underlying network subsystem is not ready for network communication.");
    case 10092:
        throw CzzException(162, kFile, 10092, "WSA Error: The version of Windows Sockets support requested is not provided by this particular Windows Sockets implementation.");
    case 10036:
        throw CzzException(166, kFile, 10036, "WSA Error: A blocking Windows Sockets 1.1 operation is in progress.");
    case 10067:
        throw CzzException(170, kFile, 10067, "WSA Error: Limit on the number of tasks supported by the Windows Sockets implementation has been reached.");
    case 10014:
        throw CzzException(174, kFile, 10014, "WSA Error: The lpWSAData is not a valid pointer.");
    default:
        throw CzzException(178, kFile, 0, "Unknown WSA error while opening");
    }
}

CzzSocket::CzzSocket(const std::string& port, int backlog, const std::string& address)
    : socket_(INVALID_SOCKET), port_(port), backlog_(backlog), sendTimeout_(0), receiveTimeout_(0)
{
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    try {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = portNumber(322);
        addr.sin_addr.s_addr = address.empty() ? INADDR_ANY : dottedAddress(address, __LINE__);
        int on = 1;
        if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0)
            throw CzzSockException(328, kFile);
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw CzzSockException(333, kFile);
        if (::listen(socket_, backlog_) != 0)
            throw CzzSockException(337, kFile);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handle must be closed here or
        // it would leak.
        close();
        throw;
    }
}

CzzSocket::CzzSocket(const std::string& host, const std::string& port,
                     unsigned short sendTimeout, unsigned short receiveTimeout)
    : socket_(INVALID_SOCKET), host_(host), port_(port), backlog_(0),
      sendTimeout_(sendTimeout), receiveTimeout_(receiveTimeout)
{
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    try {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = INADDR_ANY;
        // The local port is left 0, so the system picks a free one for the outgoing connection.
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw CzzSockException(238, kFile);
        // The options take milliseconds: 30 seconds become 30000. The widening to DWORD comes
        // first, and even 65535 seconds (65535000 ms) fit.
        DWORD ms = static_cast<DWORD>(sendTimeout_) * 1000;
        if (::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
            throw CzzSockException(242, kFile);
        ms = static_cast<DWORD>(receiveTimeout_) * 1000;
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
            throw CzzSockException(246, kFile);

        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = portNumber(265);
        if (host_.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") != std::string::npos) {
            hostent* h = ::gethostbyname(host_.c_str());
            if (!h)
                throw CzzSockException(277, kFile);
            // Takes the first address of the lookup; its 4 bytes are in network order and are
            // copied unchanged.
            std::memcpy(&remote.sin_addr.s_addr, h->h_addr_list[0], 4);
        } else {
            remote.sin_addr.s_addr = dottedAddress(host_, __LINE__);
        }
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
            throw CzzSockException(287, kFile);
    } catch (...) {
        close();
        throw;
    }
}

// Takes over the handle, which the destructor will close. With receiveTimeout_ 0, receive() waits
// for the first byte without limit.
CzzSocket::CzzSocket(SOCKET handle, const std::string& peer)
    : socket_(handle), host_(peer), backlog_(0), sendTimeout_(0), receiveTimeout_(0)
{
}

CzzSocket::~CzzSocket()
{
    try {
        close();
    } catch (const CzzException&) {
        // already on record: CzzSockException logs itself when made
    }
}

// A leading digit means a number, anything else a service name such as "http". notFoundLine goes
// into the exception, so a failed lookup shows which constructor asked.
uint16_t CzzSocket::portNumber(int notFoundLine) const
{
    if (!port_.empty() && isDigit(port_[0]))
        return htons(static_cast<uint16_t>(std::atoi(port_.c_str())));
    servent* s = ::getservbyname(port_.c_str(), "tcp");
    if (!s)
        throw CzzSockException(notFoundLine, kFile);
    // s_port is in network order already; another htons would swap its bytes back.
    return static_cast<uint16_t>(s->s_port);
}

CzzSocket* CzzSocket::accept()
{
    sockaddr_in addr{};
    int len = sizeof addr;
    SOCKET s = ::accept(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return nullptr;
        // Tested before the general case because CzzSockException logs itself when made, and this
        // condition can repeat on each accept while descriptors are short.
        if (error == WSAEMFILE)
            throw CzzException(81, kFile, WSAEMFILE, zzWinsockErrorText());
        throw CzzSockException(81, kFile);
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);
    char peer[16];
    std::snprintf(peer, sizeof peer, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    try {
        // Until the new object exists nobody owns s, so a failed construction has to close it
        // here.
        return new CzzSocket(s, peer);
    } catch (...) {
        ::closesocket(s);
        throw;
    }
}

int CzzSocket::receive(char* buffer, int size, int wanted, int flags)
{
    // The receive time-out, where there is one, bounds the wait for the first
    // byte too; otherwise a silent peer would hold the caller for ever. A wait
    // that runs out is the time-out itself: recv would only wait it out again.
    WSAPOLLFD p{socket_, POLLRDNORM, 0};
    int ready = WSAPoll(&p, 1, receiveTimeout_ ? static_cast<int>(receiveTimeout_) * 1000 : -1);
    // Checked after the poll, so a call with wanted 0 still waits for readability and then reads
    // nothing.
    if (wanted <= 0)
        return 0;
    if (ready == 0) {
        // WSAPoll sets no error when time runs out; this lets a caller that asks for the last
        // error see a time-out.
        WSASetLastError(WSAETIMEDOUT);
        return -1;
    }
    int total = 0;
    int last = 0;
    // recv gives 0 only when the peer has closed, and then for good: the first
    // empty read ends the loop as the hundredth would.
    while (total < wanted && total < size) {
        // Asks for all the room left, so the result can exceed wanted: with wanted 10 and size
        // 4096, reads of 6 and 300 bytes return 306. A peer that closes after the 6 gives 6.
        last = ::recv(socket_, buffer + total, size - total, flags);
        if (last <= 0)
            break;
        total += last;
    }
    // An error after some bytes still gives -1; the count already read is not reported.
    return last == -1 ? -1 : total;
}

int CzzSocket::receiveNow(char* buffer, int size)
{
    // MSG_DONTWAIT covers this one call and leaves the socket's blocking mode as it was.
    int n = ::recv(socket_, buffer, size, MSG_DONTWAIT);
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
        return kNothingYet;
    return n;
}

int CzzSocket::send(const char* bytes, int count, int flags)
{
    if (count <= 0)
        return 0;
    int total = 0;
    int last = 0;
    while (total < count) {
        // The socket may take only part: of 1000 bytes, 600 taken leaves the next call 400 from
        // offset 600. A failure then returns -1 although the 600 have gone out.
        last = ::send(socket_, bytes + total, count - total, flags);
        if (last <= 0)
            break;
        total += last;
    }
    return last == -1 ? -1 : total;
}

bool CzzSocket::shutdownSending()
{
    return ::shutdown(socket_, SD_SEND) == 0;
}

bool CzzSocket::waitWritable()
{
    // Accepted sockets take the time-out from their listening socket, not from this object.
    DWORD ms = 0;
    int size = sizeof ms;
    if (::getsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &size) != 0)
        ms = 0;
    WSAPOLLFD p{socket_, POLLWRNORM, 0};
    // Only a time-out gives 0. A failed poll or a broken socket also returns true, and the
    // caller's next send meets the error.
    return WSAPoll(&p, 1, ms > 0 ? static_cast<int>(ms) : -1) != 0;
}

int CzzSocket::localPort() const
{
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::string CzzSocket::localAddress() const
{
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::string();
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

void CzzSocket::setBlocking(bool blocking)
{
    unsigned long mode = blocking ? 0 : 1;
    ::ioctlsocket(socket_, FIONBIO, &mode);
}

void CzzSocket::setSendTimeout(unsigned short seconds)
{
    DWORD ms = static_cast<DWORD>(seconds) * 1000;
    // The member follows only when the system took the option; a refusal leaves the old value and
    // is not reported.
    if (::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0)
        sendTimeout_ = seconds;
}

void CzzSocket::close()
{
    if (socket_ == INVALID_SOCKET)
        return;
    SOCKET s = socket_;
    // Cleared before closing, so that when closesocket fails and this throws, the destructor does
    // not close the same handle value again.
    socket_ = INVALID_SOCKET;
    if (::closesocket(s) != 0)
        throw CzzSockException(213, kFile);
}
