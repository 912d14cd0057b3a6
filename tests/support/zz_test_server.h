// The one end-to-end fixture: an install folder in a temporary directory with the real
// kesto program beside the kesto.ini and log.ini a test gives, started in the console
// (-m debug) on a free loopback port and stopped again by the destructor.
//
// Layout of the install folder dir():
//   kesto        symbolic link to KESTO_BIN (so the program folder is dir())
//   kesto.ini    the test's text with @DIR@ and @PORT@ replaced
//   log.ini      the test's text (only when one is given)
//   htdocs/      document root of defaultIni()
//   cgi-bin/     CGI folder of defaultIni()
//   kesto.out    the program's standard output and standard error
//   tmp/         the program's TMP: the logging library's default files (tmp/default.log,
//                tmp/default.err) and the upload folder tmp/kesto, which could not be made
//                beside the program of that name
//
// One object belongs to one test thread; nothing here is thread-safe. Every wait is bounded.
#pragma once
#include "tests/support/zz_temp_dir.h"

#include <map>
#include <string>
#include <vector>

class CzzTestServer
{
public:
    // A reply as a client sees it: status line, header lines (names as sent), body.
    struct Reply
    {
        int status = 0;                             // 0 when nothing parsable came back
        std::string statusLine;                     // without CR LF
        std::vector<std::pair<std::string, std::string>> headerLines;  // in wire order
        std::map<std::string, std::string> headers; // the same, by name
        std::string body;                           // content-length bytes when announced, else the rest
        std::string raw;                            // every byte received

        // The value under name (exact, else without regard to case); "" when absent.
        std::string header(const std::string& name) const;
    };

    struct Run
    {
        int exitCode = -1;        // exit status; 128 + signal when killed; -1 when it ran over its time
        std::string output;       // standard output and standard error together
    };

    // A kesto.ini for a static-file server: document root htdocs, lang sv, skin blue, cgi_dir
    // cgi-bin, access log on (access.log), no authentication, no JVM; `extra` is appended
    // (later sections and keys the test needs, e.g. "[alias]\n/images=...\n"). `kesto` replaces
    // or adds keys of section kesto; an empty value writes "key=", which reads as a missing key.
    static std::string defaultIni(const std::string& extra = "",
                                  const std::map<std::string, std::string>& kesto = {});
    // A log.ini that writes every line of the given level and above to kesto.log in dir().
    static std::string logIni(int level);

    // kestoIni: the whole text of kesto.ini; @DIR@ stands for the install folder, @PORT@ for the port.
    // logIni: the text of log.ini, or "" for none (the library then writes its default files).
    explicit CzzTestServer(const std::string& kestoIni = defaultIni(), const std::string& logIni = "");
    ~CzzTestServer();

    CzzTestServer(const CzzTestServer&) = delete;
    CzzTestServer& operator=(const CzzTestServer&) = delete;

    const std::string& dir() const { return m_folder.dir(); }
    int port() const { return m_port; }
    // The running kesto's process id, -1 when none runs.
    int pid() const { return m_pid; }
    std::string path(const std::string& relative) const;        // dir() + "/" + relative
    std::string url(const std::string& path) const;             // http://127.0.0.1:port + path

    // Files below the install folder; parent folders are made as needed.
    void writeFile(const std::string& relative, const std::string& bytes) const;
    std::string readFile(const std::string& relative) const;    // "" when missing
    // A file the owner may read, write and run (a CGI program, say).
    void writeProgram(const std::string& relative, const std::string& text) const;

    // Extra environment for the program (before start or runOnce).
    void setEnv(const std::string& name, const std::string& value);

    // Starts `kesto args...` (default -m debug) and waits until the port accepts (bounded);
    // when another process took the port first, tries again on another. Fails the test
    // (and returns false) when the program ends or never listens.
    bool start(const std::vector<std::string>& args = {"-m", "debug"});
    bool running();
    // SIGINT, then SIGKILL after the bound; returns the exit code (as Run::exitCode).
    int stop(int graceMs = 5000);
    int signal(int signo) const;   // sends a signal to the running program; kill(2)'s result
    // Waits (bounded) for the program to end by itself; the exit code as Run::exitCode, -1 when it
    // still runs (it is then left running for stop()).
    int wait(int timeoutMs = 5000);

    // Runs the program once to its end (e.g. -m install), bounded; the server need not run.
    Run runOnce(const std::vector<std::string>& args, int timeoutMs = 10000) const;

    // The program's output so far (kesto.out).
    std::string output() const;
    // Waits (bounded) until output() contains text.
    bool waitForOutput(const std::string& text, int timeoutMs = 5000) const;
    // Waits (bounded) until the log file (of logIni(), or the given one below dir()) holds
    // text count times (overlapping ones counted).
    bool waitForLog(const std::string& text, size_t count = 1, int timeoutMs = 5000,
                    const std::string& relative = "kesto.log") const;

    // Sends raw bytes on a new loopback connection, shuts down its sending side and
    // reads until the server closes it.
    std::string send(const std::string& bytes, int timeoutMs = 10000) const;
    Reply request(const std::string& bytes, int timeoutMs = 10000) const;
    // "GET <path> HTTP/1.0" with the given extra header lines (each without CR LF).
    Reply get(const std::string& path, const std::vector<std::string>& headerLines = {},
              const std::string& method = "GET") const;
    static Reply parse(const std::string& raw);
    // The body of the server's error pages for an already HTML-escaped text.
    static std::string errorPage(const std::string& escapedText);

    // Runs curl with the arguments (the test puts url(...) among them), bounded; stdout in output.
    Run curl(const std::vector<std::string>& args, int timeoutMs = 15000) const;

    // Lines of the access log (the file of defaultIni(), or the given one below dir()).
    std::vector<std::string> accessLog(const std::string& relative = "access.log") const;
    // Waits (bounded) until the access log holds at least count lines; returns them.
    std::vector<std::string> waitForAccessLog(size_t count, int timeoutMs = 5000,
                                              const std::string& relative = "access.log") const;

private:
    std::vector<std::string> environment() const;
    void choosePort();  // a free loopback port, written into kesto.ini
    bool launch(const std::vector<std::string>& args);
    bool waitForText(const std::string& relative, const std::string& text, size_t count, int timeoutMs) const;

    CzzTempDir m_folder;
    std::string m_kestoIni;  // with @DIR@ replaced, @PORT@ not yet
    int m_port = 0;
    int m_pid = -1;
    std::vector<std::pair<std::string, std::string>> m_env;
};

// text with every from replaced by to (a replacement is not searched again).
std::string zzReplaceAll(std::string text, const std::string& from, const std::string& to);

// A loopback TCP port that was free a moment ago (0 when none could be had).
int zzFreeLoopbackPort();

// The name=value of a reply's Set-Cookie header ("" when it has none).
std::string zzCookieOf(const CzzTestServer::Reply& reply);
// The server's error page for a text not yet escaped as the services' texts
// are: only their apostrophes ("'" becomes "&#39;").
std::string zzServiceErrorPage(std::string text);
