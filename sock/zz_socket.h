// CzzSocket: the one TCP socket class, in three roles chosen by the
// constructor: listening (the server), client (connects, with send and
// receive time-outs) and accepted (one connection of the server).
//
// A CzzSocket owns its handle and closes it when destroyed; a socket returned
// by accept belongs to the caller. One thread uses an object at a time.
// Failures throw CzzSockException (code 4711, the Winsock error text), except
// receive and send, which report them as -1.
#pragma once
#include "platform/zz_winsock.h"
#include <string>

class CzzSocket
{
public:
    // receiveNow: nothing has arrived yet.
    static constexpr int kNothingYet = -2;

    // WSAStartup for 2.2; a failure is a CzzException with the start-up texts.
    static void startWinsock();

    // Listening: binds the port (digits, or a service name for "tcp") on
    // address (dotted IPv4 as inet_addr reads it; "" for any local address)
    // and listens with the backlog. An address inet_addr refuses is
    // CzzLogException 4711 "Invalid address '%s'".
    CzzSocket(const std::string& port, int backlog, const std::string& address = "");
    // Client: connects to host (a name, or a dotted address, refused as the
    // listening address is) and port; the time-outs are in seconds, 0 for none.
    CzzSocket(const std::string& host, const std::string& port,
              unsigned short sendTimeout, unsigned short receiveTimeout);
    // Accepted: wraps a handle returned by accept; peer is the dotted address.
    CzzSocket(SOCKET handle, const std::string& peer);
    virtual ~CzzSocket();

    CzzSocket(const CzzSocket&) = delete;
    CzzSocket& operator=(const CzzSocket&) = delete;

    // Listening: the next connection, with the peer's address as its host.
    // A non-blocking socket gives nullptr when no connection is waiting. Out of
    // descriptors is a plain CzzException of code WSAEMFILE, written nowhere:
    // it lasts a while, and the caller says so once.
    CzzSocket* accept();
    // Waits until readable (up to the receive time-out, if any), then reads
    // until at least wanted bytes or the buffer is full or the peer closed.
    // Returns the bytes read, 0 when wanted <= 0, or -1 on a failure.
    int receive(char* buffer, int size, int wanted, int flags);
    // One read without waiting: the bytes read, 0 when the peer has closed,
    // kNothingYet, or -1 on a failure.
    int receiveNow(char* buffer, int size);
    // Sends all count bytes: count, 0 when count <= 0, or -1 on a failure.
    int send(const char* bytes, int count, int flags);
    // Nothing more goes out: the peer reads the end after what was sent, and
    // reads stay possible. False on a failure.
    bool shutdownSending();
    // Sends what the socket takes at once of a reply's parts and moves them on
    // (zzSendNow): the bytes sent, 0 when its buffer is full, -1 on a failure.
    int sendNow(ZZSEND_PARTS& parts) { return zzSendNow(socket_, parts); }
    // Waits until the socket takes bytes again (or fails), at most its send
    // time-out (none: no limit); false when the time ran out.
    bool waitWritable();
    // Client: the host connected to; accepted: the peer's dotted address.
    const std::string& host() const { return host_; }
    // The local port the socket is bound to (a listening socket on port "0"
    // gets one from the system); 0 when unknown.
    int localPort() const;
    // The local dotted address the socket is bound to; "" when unknown.
    std::string localAddress() const;
    // Blocking (the default) or non-blocking accept and reads.
    void setBlocking(bool blocking);
    // A send that moves no byte for this many seconds fails (0: no limit).
    // The listener sets it on accepted sockets, so a client that never reads
    // its reply cannot hold a worker for ever.
    void setSendTimeout(unsigned short seconds);
    // INVALID_SOCKET when there is none (descriptor 0 is a real one here).
    SOCKET handle() const { return socket_; }
    // Closes the handle, when there is one.
    void close();

private:
    // The port text as a number in network order.
    uint16_t portNumber(int notFoundLine) const;

    SOCKET socket_;
    std::string host_;
    std::string port_;
    int backlog_;
    unsigned short sendTimeout_;
    unsigned short receiveTimeout_;
};
