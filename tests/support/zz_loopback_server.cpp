/*
 * Serves a fixed reply over loopback TCP from one background thread. The constructor binds,
 * listens and then starts run(), which accepts a connection and passes it to serve() before taking
 * the next, so a slow reply delays later clients. The recorded requests are shared under m_mutex,
 * while the stop flag and connection count are atomics. Waits are cut into short slices so that
 * the destructor's join returns soon.
 */
#include "tests/support/zz_loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {
constexpr int kPollMs = 50;          // how often the thread looks at the stop flag
constexpr int kRequestMs = 3000;     // longest wait for one request header
}

CzzLoopbackServer::CzzLoopbackServer(const std::string& address, int port, std::string reply, int holdMs)
    : m_address(address), m_reply(std::move(reply)), m_holdMs(holdMs) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
    int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        ::close(m_listener);
        throw std::runtime_error("bad address " + address);
    }
    // another test run may still hold the address for a moment
    int rc = -1;
    // At most 50 tries 100 ms apart, about 5 s; any error other than a busy address ends the loop
    // at once.
    for (int tries = 0; tries < 50; ++tries) {
        rc = ::bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (rc == 0 || errno != EADDRINUSE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rc != 0 || ::listen(m_listener, 16) != 0) {
        // Taken before close, which may overwrite errno.
        std::string why = strerror(errno);
        ::close(m_listener);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + why);
    }
    // With port 0 the kernel picks the port, so the real number has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    // Started last: the thread uses the listener, and an exception thrown earlier leaves no
    // running thread behind.
    m_thread = std::thread([this] { run(); });
}

CzzLoopbackServer::~CzzLoopbackServer() {
    // The flag comes first so that run() can leave its loop, and the listener is closed only after
    // the join, when the thread no longer polls it.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
}

std::vector<std::string> CzzLoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void CzzLoopbackServer::run() {
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_connections;
        serve(fd);
        ::close(fd);
    }
}

void CzzLoopbackServer::serve(int fd) {
    std::string request;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestMs);
    // The header may arrive in pieces, so the search covers all the text gathered so far, not just
    // the last read.
    while (!m_stop && request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded even when the peer closed early or time ran out, so an entry may be partial or
        // empty.
        m_requests.push_back(request);
    }
    auto answerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_holdMs);
    while (!m_stop && std::chrono::steady_clock::now() < answerAt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t sent = 0;
    while (sent < m_reply.size()) {
        // send may take only part of the reply, hence the offset; MSG_NOSIGNAL turns a vanished
        // peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}
