/*
 * Forks the test process, runs the body in the child with its standard output on a pipe, and
 * gathers that output in the parent. waitFor and exitCode both append to the same m_output, so
 * text read by one stays visible to the other.
 */
#include "tests/support/zz_forked_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

CzzForkedChild::CzzForkedChild(const std::function<int()>& body)
{
    int p[2];
    if (::pipe(p) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    // Text still buffered here would be copied into the child and turn up in the pipe as its
    // output.
    std::fflush(stdout);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(p[0]);
        ::dup2(p[1], 1);
        int rc = body();
        // _exit does not flush stdio, so buffered output would be lost.
        std::fflush(stdout);
        ::_exit(rc);
    }
    ::close(p[1]);
    m_out = p[0];
}

CzzForkedChild::~CzzForkedChild()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
}

bool CzzForkedChild::waitFor(const std::string& text, int timeoutMs)
{
    for (int waited = 0; m_output.find(text) == std::string::npos; waited += 50) {
        if (waited >= timeoutMs)
            return false;
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            char buf[1024];
            ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0)
                return m_output.find(text) != std::string::npos;
            m_output.append(buf, static_cast<size_t>(n));
        }
    }
    return true;
}

int CzzForkedChild::exitCode(int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // Once reaped, the pid may be reused; -1 keeps the destructor from killing a stranger.
            m_pid = -1;
            char buf[1024];
            for (ssize_t n; (n = ::read(m_out, buf, sizeof buf)) > 0;)
                m_output.append(buf, static_cast<size_t>(n));
            // A child ended by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    return -1;
}
