// A forked copy of the test process that runs one function and ends with its
// result, its standard output on a pipe the test reads. For code that changes
// what a process keeps for good (blocked signals, the service dispatcher, the
// configuration singleton). One object belongs to one test thread; every wait is
// bounded, and the destructor kills a child that still runs.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>

class CzzForkedChild
{
public:
    explicit CzzForkedChild(const std::function<int()>& body);
    ~CzzForkedChild();
    CzzForkedChild(const CzzForkedChild&) = delete;
    CzzForkedChild& operator=(const CzzForkedChild&) = delete;

    pid_t pid() const { return m_pid; }
    // What the child has written so far.
    const std::string& output() const { return m_output; }
    // Reads until the output holds text; false when it does not within the time.
    bool waitFor(const std::string& text, int timeoutMs = 5000);
    // Waits for the end: the exit status, 128 + signal, or -1 when it still runs.
    int exitCode(int timeoutMs = 5000);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_output;
};
