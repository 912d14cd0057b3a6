/*
 * Binds a unix datagram socket in a temporary folder and hands out its messages one at a time.
 */
#include "tests/support/zz_notify_socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

CzzNotifySocket::CzzNotifySocket() : m_path(m_dir.path("notify"))
{
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ADD_FAILURE() << "cannot bind the notify socket " << m_path;
}

CzzNotifySocket::~CzzNotifySocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string CzzNotifySocket::next(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return "";
    char buf[4096];
    // Each recv takes one whole datagram, so messages never run together; one longer than 4096
    // bytes is cut to that size.
    ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}
