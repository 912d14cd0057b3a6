/*
 * Runs the kesto program in a temporary folder of its own and talks to it over loopback, with
 * plain sockets or with curl. The constructor lays out the folder and the settings; start()
 * launches the program in its own process group and returns once its port accepts a connection;
 * stop() or wait() collects its exit code. These methods share m_pid, which is above 0 from the
 * launch until the process has been reaped. Requests pass through send() and parse(), while output
 * and logs are plain files, read again and again until the wanted text appears or the time is up.
 */
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// Returns a connected socket that the caller must close, or -1.
int connectLoopback(int port, int timeoutMs)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // On Linux the send time-out bounds connect as well. 1500 ms becomes 1 second and 500000
    // microseconds; 0 would mean no limit.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for pid with a bound; returns the exit code as Run::exitCode or -1 while it still runs.
int waitExit(int pid, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        int r = ::waitpid(pid, &status, WNOHANG);
        // A process ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives
        // 137.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // There is no such child, for instance because it was already reaped. -2 keeps this apart
        // from -1, which means still running.
        if (r < 0)
            return -2;
        // The clock is looked at only after waitpid, so even a time-out of 0 checks the process
        // once.
        if (Clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts argv in its own process group with stdout and stderr to outFd; returns the pid.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
          int outFd)
{
    // The pointer lists are built before the fork, since the child of a program with threads
    // should not allocate memory. They point into the caller's strings, which outlive the exec or
    // exit of the child.
    std::vector<char*> a, e;
    for (auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env)
        e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    int pid = ::fork();
    // The new group has the child's pid as its number, so kill(-pid) also reaches the processes
    // the child starts. An exit code of 126 means the folder could not be entered, 127 that the
    // program could not be run.
    if (pid == 0) {
        ::setpgid(0, 0);
        int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, as that matches everywhere
// and the loop would not end.
std::string zzReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname tells which. The port is not
// reserved once the socket is closed, so callers must be ready to find it taken. Returns 0 when no
// port could be had.
int zzFreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Tries the name in headers first, where parse() lets a later line of the same name replace the
// earlier one. Only then are the lines compared without regard to case, and there the first match
// wins. A missing header gives "".
std::string CzzTestServer::Reply::header(const std::string& name) const
{
    auto it = headers.find(name);
    if (it != headers.end())
        return it->second;
    for (auto& [n, v] : headerLines)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

std::string CzzTestServer::defaultIni(const std::string& extra, const std::map<std::string, std::string>& kesto)
{
    std::vector<std::pair<std::string, std::string>> keys{
        {"document_root", "@DIR@/htdocs"}, {"listen_port", "@PORT@"}, {"lang", "sv"}, {"skin", "blue"},
        {"accesslog", "@DIR@/access.log"}, {"cgi_dir", "cgi-bin"}, {"logout_redirect_url", "/logout.html"},
        {"log", "1"}, {"auth", "0"}, {"java", "0"}};
    // A key already in the list keeps its place and gets the new value, so {"auth", "1"} turns
    // auth=0 into auth=1. An unknown key goes to the end of the section.
    for (auto& [k, v] : kesto) {
        auto it = std::find_if(keys.begin(), keys.end(), [&](auto& kv) { return kv.first == k; });
        if (it == keys.end())
            keys.emplace_back(k, v);
        else
            it->second = v;
    }
    std::string ini = "[kesto]\n";
    for (auto& [k, v] : keys)
        ini += k + "=" + v + "\n";
    // extra follows directly after [content_types], so lines without a section heading of their
    // own count as further content types. The placeholders are still in the text; the constructor
    // and choosePort() fill them in.
    return ini
           + "[session]\n"
             "session_size=100\n"
             "session_timeout=600\n"
             "[odbcpool]\n"
             "pool_connect=\n"
             "pool_size_jdbc=0\n"
             "[content_types]\n"
             "html=text/html\n"
             "css=text/css\n"
             "txt=text/plain\n"
             "jpg=image/jpeg\n"
             "gif=image/gif\n"
             "png=image/png\n"
           + extra;
}

std::string CzzTestServer::logIni(int level)
{
    return "[Default]\nlevel=" + std::to_string(level) + "\ndestination=1\nfilename=@DIR@/kesto.log\n";
}

CzzTestServer::CzzTestServer(const std::string& kestoIni, const std::string& logIni)
{
    std::filesystem::create_directories(path("htdocs"));
    std::filesystem::create_directories(path("cgi-bin"));
    std::filesystem::create_directories(path("tmp"));
    std::filesystem::create_symlink(KESTO_BIN, path("kesto"));
    // Only @DIR@ is filled in here. @PORT@ stays in m_kestoIni, so choosePort() can write the file
    // again with another port.
    m_kestoIni = zzReplaceAll(kestoIni, "@DIR@", dir());
    choosePort();
    if (!logIni.empty())
        writeFile("log.ini", zzReplaceAll(logIni, "@DIR@", dir()));
}

CzzTestServer::~CzzTestServer()
{
    // The process must have ended before its output is searched, because a leak report is written
    // only at exit.
    stop();
    // A sanitizer report of the program fails the test that ran it.
    for (const char* file : {"kesto.out", "run.out"}) {
        std::string out = readFile(file);
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: ThreadSanitizer",
                                 "WARNING: ThreadSanitizer", "runtime error: "})
            if (out.find(mark) != std::string::npos) {
                // One mark is enough: the whole output is shown, and a second mark would only
                // repeat it.
                ADD_FAILURE() << file << " holds a sanitizer report:\n" << out;
                break;
            }
    }
}

std::string CzzTestServer::path(const std::string& relative) const { return m_folder.path(relative); }

std::string CzzTestServer::url(const std::string& p) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + p;
}

void CzzTestServer::writeFile(const std::string& relative, const std::string& bytes) const
{
    m_folder.write(relative, bytes);
}

std::string CzzTestServer::readFile(const std::string& relative) const { return m_folder.read(relative); }

void CzzTestServer::writeProgram(const std::string& relative, const std::string& text) const
{
    writeFile(relative, text);
    // Replaces the file's mode by 0700, without which the file could not be executed.
    std::filesystem::permissions(path(relative), std::filesystem::perms::owner_all);
}

void CzzTestServer::setEnv(const std::string& name, const std::string& value) { m_env.emplace_back(name, value); }

// Built in layers, the later ones winning: the test program's variables, then a TMP below the
// server's folder and no NOTIFY_SOCKET, then the values given to setEnv(). A test can therefore
// override the first two. The map keeps one entry for each name.
std::vector<std::string> CzzTestServer::environment() const
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        size_t eq = s.find('=');
        if (eq != std::string::npos)
            vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    vars["TMP"] = path("tmp");
    vars.erase("NOTIFY_SOCKET");
    for (auto& [k, v] : m_env)
        vars[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : vars)
        out.push_back(k + "=" + v);
    return out;
}

// Writes kesto.ini from the template, so the new port counts from the next launch on; a running
// server is not told.
void CzzTestServer::choosePort()
{
    m_port = zzFreeLoopbackPort();
    writeFile("kesto.ini", zzReplaceAll(m_kestoIni, "@PORT@", std::to_string(m_port)));
}

bool CzzTestServer::start(const std::vector<std::string>& args)
{
    // Another process may take the free port before kesto binds it: then again on another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // launch() appends to kesto.out, so only the text after this size belongs to the attempt
        // being made.
        size_t before = output().size();
        if (launch(args))
            return true;
        // A new try makes sense only when the process has ended (running() then set m_pid to -1),
        // its own output names the address as taken, and the settings hold the placeholder. With a
        // fixed port the next attempt would meet the same conflict.
        if (m_pid > 0 || output().find("Address already in use", before) == std::string::npos
            || m_kestoIni.find("@PORT@") == std::string::npos)
            break;
        choosePort();
    }
    ADD_FAILURE() << "kesto did not start:\n" << output();
    stop();
    return false;
}

bool CzzTestServer::launch(const std::vector<std::string>& args)
{
    if (m_pid > 0) {
        ADD_FAILURE() << "kesto already started";
        return false;
    }
    std::vector<std::string> argv{path("kesto")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Appending keeps the output of earlier launches, for tests that stop and start the server.
    // The descriptor itself closes at exec; the copies made as standard output and error stay
    // open.
    int out = ::open(path("kesto.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_pid = spawn(argv, environment(), dir(), out);
    ::close(out);
    if (m_pid <= 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        m_pid = -1;
        return false;
    }
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        // Each probe is a real connection, closed without a byte sent, so the server sees it as a
        // client that asks for nothing.
        int fd = connectLoopback(m_port, 500);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (!running())
            return false;  // ended before it listened
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;  // still running, but not listening within 10 s
}

// Asking also reaps: when the process has ended, its exit code is dropped here and m_pid cleared,
// so a later wait() or stop() returns -1. Use wait() where the code matters.
bool CzzTestServer::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

// Reaches the server process alone, not its group. Returns -1 when nothing runs.
int CzzTestServer::signal(int signo) const { return m_pid > 0 ? ::kill(m_pid, signo) : -1; }

int CzzTestServer::wait(int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    int code = waitExit(m_pid, timeoutMs);
    // After the exit, what is left of the process group is killed too. On a time-out (-1) m_pid is
    // kept, so the caller can wait again or stop the server.
    if (code != -1) {
        ::kill(-m_pid, SIGKILL);
        m_pid = -1;
    }
    return code;
}

// Asks politely first: SIGINT, then up to graceMs for an orderly end, which gives the program's
// own exit code. After that SIGKILL goes to the group and the process, and the code is normally
// 137. Returns -1 when nothing was running, so a second call does no harm.
int CzzTestServer::stop(int graceMs)
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGINT);
    int code = waitExit(m_pid, graceMs);
    if (code == -1) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        code = waitExit(m_pid, 5000);
    } else {
        // CGI children left in the group end with it.
        ::kill(-m_pid, SIGKILL);
    }
    m_pid = -1;
    return code;
}

// Leaves m_pid alone, so it can run while the started server is up. The output file is emptied on
// each run and holds this run's text only.
CzzTestServer::Run CzzTestServer::runOnce(const std::vector<std::string>& args, int timeoutMs) const
{
    Run run;
    std::string outPath = path("run.out");
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv{path("kesto")};
    argv.insert(argv.end(), args.begin(), args.end());
    int pid = spawn(argv, environment(), dir(), out);
    ::close(out);
    if (pid <= 0)
        return run;
    run.exitCode = waitExit(pid, timeoutMs);
    if (run.exitCode == -1) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // Reaps the killed process. Its code is ignored, so that -1 still tells the caller the run
        // went over its time.
        waitExit(pid, 5000);
        run.exitCode = -1;
    }
    // readFile() wants a name relative to the folder: cutting the folder and the slash from
    // /tmp/zztest.ab12cd/run.out leaves run.out.
    run.output = readFile(outPath.substr(dir().size() + 1));
    return run;
}

std::string CzzTestServer::output() const { return readFile("kesto.out"); }

bool CzzTestServer::waitForOutput(const std::string& text, int timeoutMs) const
{
    return waitForText("kesto.out", text, 1, timeoutMs);
}

bool CzzTestServer::waitForLog(const std::string& text, size_t count, int timeoutMs,
                               const std::string& relative) const
{
    return waitForText(relative, text, count, timeoutMs);
}

bool CzzTestServer::waitForText(const std::string& relative, const std::string& text, size_t count,
                                int timeoutMs) const
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The file is read at least once, even with a time-out of 0, and from its start each time, so
    // text that was there before the call counts as well.
    do {
        const std::string bytes = readFile(relative);
        size_t n = 0;
        // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa". The
        // loop stops once count is reached.
        for (size_t at = bytes.find(text); at != std::string::npos && n < count; at = bytes.find(text, at + 1))
            ++n;
        if (n >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return false;
}

std::string CzzTestServer::send(const std::string& bytes, int timeoutMs) const
{
    int fd = connectLoopback(m_port, timeoutMs);
    if (fd < 0) {
        ADD_FAILURE() << "connect to 127.0.0.1:" << m_port << ": " << std::strerror(errno);
        return {};
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // The server may answer and close before it has read everything. That ends the sending but
        // not the call, since the reply can still be read. MSG_NOSIGNAL turns the SIGPIPE such a
        // close would raise into an error code.
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    // Done sending, as an HTTP/1.0 client is; an empty request is then a connection closed without a byte.
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        // One deadline covers the whole reply: the time left is worked out anew each round, so a
        // server that sends a byte now and then cannot stretch it.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) {
            ADD_FAILURE() << "no end of reply within " << timeoutMs << " ms";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the check above, which decides whether
        // time is left.
        if (::poll(&p, 1, left) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The reply ends when the server closes the connection; Content-Length is not looked at
        // here. A server that keeps the connection open therefore runs into the time-out.
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

CzzTestServer::Reply CzzTestServer::parse(const std::string& raw)
{
    Reply r;
    r.raw = raw;
    size_t headEnd = raw.find("\r\n\r\n");
    // Without an empty line headEnd is npos and the whole text is taken as the header.
    std::string head = raw.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    // "HTTP/1.0 " is 9 characters long, so the number starts at index 9, and 12 characters are the
    // least that can hold its three digits.
    if (r.statusLine.rfind("HTTP/", 0) == 0 && r.statusLine.size() >= 12)
        r.status = std::atoi(r.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        // lineEnd moves on before the line is examined, so skipping a line without a colon still
        // makes progress. On the last line it becomes npos, which ends the loop after that line.
        lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // Only one blank after the colon is taken off; further ones stay part of the value.
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        r.headerLines.emplace_back(line.substr(0, colon), value);
        r.headers[line.substr(0, colon)] = value;
    }
    if (headEnd == std::string::npos)
        return r;
    r.body = raw.substr(headEnd + 4);
    std::string length = r.header("content-length");
    if (!length.empty()) {
        size_t n = static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
        // Bytes beyond the stated length are cut from the body but stay in raw: with a length of
        // 4, "abcdef" becomes "abcd". A body that is too short is left as it is, so a test can
        // notice it.
        if (n < r.body.size())
            r.body.resize(n);
    }
    return r;
}

std::string CzzTestServer::errorPage(const std::string& escapedText)
{
    return "<html><h1><b>" + escapedText + "</b></h1></html>";
}

CzzTestServer::Reply CzzTestServer::request(const std::string& bytes, int timeoutMs) const
{
    return parse(send(bytes, timeoutMs));
}

CzzTestServer::Reply CzzTestServer::get(const std::string& p, const std::vector<std::string>& headerLines,
                                        const std::string& method) const
{
    // Sends just the lines it is given, without a Host or any other header added. They must come
    // without CR LF, which is appended here.
    std::string req = method + " " + p + " HTTP/1.0\r\n";
    for (auto& h : headerLines)
        req += h + "\r\n";
    req += "\r\n";
    return request(req);
}

CzzTestServer::Run CzzTestServer::curl(const std::vector<std::string>& args, int timeoutMs) const
{
    Run run;
    std::string outPath = path("curl.out");
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // curl takes whole seconds here, so 2500 ms becomes 2. Anything below 1000 ms becomes 0, which
    // curl reads as no limit; then only the bound on waitExit() applies.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", std::to_string(timeoutMs / 1000)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // strncmp is non-zero when the names differ, so what passes is everything but these proxy
    // settings. With them curl could send requests for the loopback address to a proxy.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "http_proxy=", 11) && std::strncmp(*e, "HTTP_PROXY=", 11)
            && std::strncmp(*e, "ALL_PROXY=", 10) && std::strncmp(*e, "all_proxy=", 10))
            env.emplace_back(*e);
    int pid = spawn(argv, env, dir(), out);
    ::close(out);
    if (pid <= 0)
        return run;
    // The 2 extra seconds let curl reach its own limit first and report it with its own exit code.
    // A curl that has to be killed leaves -1.
    run.exitCode = waitExit(pid, timeoutMs + 2000);
    if (run.exitCode == -1) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5000);
    }
    run.output = readFile(outPath.substr(dir().size() + 1));
    return run;
}

// A missing file gives an empty list, and a last line without its line end counts as a line.
std::vector<std::string> CzzTestServer::accessLog(const std::string& relative) const
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(relative));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Returns whatever is there when the time is up, without recording a failure, so the caller must
// check the number of lines before using them.
std::vector<std::string> CzzTestServer::waitForAccessLog(size_t count, int timeoutMs,
                                                         const std::string& relative) const
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> lines = accessLog(relative);
    while (lines.size() < count && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = accessLog(relative);
    }
    return lines;
}

// Cuts the attributes off: "id=5; path=/" gives "id=5", ready to be sent back in a Cookie header.
// Without a semicolon the whole value is returned, without the header "".
std::string zzCookieOf(const CzzTestServer::Reply& reply)
{
    const std::string set = reply.header("Set-Cookie");
    return set.substr(0, set.find(';'));
}

std::string zzServiceErrorPage(std::string text)
{
    // The replacement holds no apostrophe itself, so searching again from the same place finds the
    // next one and the loop ends.
    for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at))
        text.replace(at, 1, "&#39;");
    return CzzTestServer::errorPage(text);
}
