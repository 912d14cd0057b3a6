// A notify socket as systemd keeps one for a service: a unix datagram socket in a
// temporary folder; give path() to the program as NOTIFY_SOCKET and read what it
// reports. One object belongs to one test thread; every read is bounded.
#pragma once
#include "tests/support/zz_temp_dir.h"
#include <string>

class CzzNotifySocket
{
public:
    CzzNotifySocket();
    ~CzzNotifySocket();
    CzzNotifySocket(const CzzNotifySocket&) = delete;
    CzzNotifySocket& operator=(const CzzNotifySocket&) = delete;

    const std::string& path() const { return m_path; }
    // The next message, or "" when none arrives within the time.
    std::string next(int timeoutMs = 5000);

private:
    CzzTempDir m_dir;
    std::string m_path;
    int m_fd = -1;
};
