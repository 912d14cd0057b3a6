// A tiny HTTP-ish server on a loopback address for testing clients.
//
// One thread accepts connections one after the other; for each it reads the
// request header (until CR LF CR LF, the peer's close or a time-out), records
// it, waits holdMs (a server slow to answer), sends the fixed reply (nothing
// when the reply is empty) and closes.
// Every wait is bounded, so a test can never hang on it. The destructor stops
// the thread and joins it. requests() and connections() may be called from
// any thread; the rest belongs to the thread that made the object.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CzzLoopbackServer {
public:
    // port 0 takes a free port; throws std::runtime_error when it cannot listen
    CzzLoopbackServer(const std::string& address, int port, std::string reply, int holdMs = 0);
    ~CzzLoopbackServer();
    CzzLoopbackServer(const CzzLoopbackServer&) = delete;
    CzzLoopbackServer& operator=(const CzzLoopbackServer&) = delete;

    int port() const { return m_port; }
    const std::string& address() const { return m_address; }
    std::vector<std::string> requests() const;
    int connections() const { return m_connections; }

private:
    void run();
    void serve(int fd);

    std::string m_address;
    std::string m_reply;
    int m_holdMs = 0;
    int m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
