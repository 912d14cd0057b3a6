// CGI programs: the program route of the dispatch, and the reply made from a
// program's or a service's output.
#include "server/zz_worker_thread.h"

#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_file.h"
#include "base/zz_log.h"
#include "base/zz_memory_budget.h"
#include "base/zz_metrics.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "inet/zz_http_request.h"
#include "platform/zz_process.h"
#include "platform/zz_service.h"
#include "platform/zz_text.h"
#include "sock/zz_socket.h"
#include "platform/zz_threads.h"
#include "server/zz_cgi_reply_header.h"
#include "server/zz_server_config.h"
#include "win/zz_win_thread.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
const char* const kFile = "zz_worker_thread";
const int kPiece = 64 * 1024;
const int kHeaderArea = 1024;

// Owns one handle; closed on every way out.
class CzzOwnedHandle
{
public:
    CzzOwnedHandle() = default;
    explicit CzzOwnedHandle(HANDLE h) : h_(h) {}
    ~CzzOwnedHandle() { close(); }
    CzzOwnedHandle(const CzzOwnedHandle&) = delete;
    CzzOwnedHandle& operator=(const CzzOwnedHandle&) = delete;

    HANDLE* out() { return &h_; }
    HANDLE get() const { return h_; }
    HANDLE release()
    {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void close()
    {
        if (h_)
            CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Writes a POST body to the child's input on a thread of its own and then
// closes the pipe, so that a child which writes output before it reads its
// input (or never reads it) cannot hold the worker: the worker reads the output
// meanwhile. Owns the pipe end and its copy of the bytes.
class CzzPipeWriter : public CzzWinThread
{
public:
    CzzPipeWriter(HANDLE pipe, std::string bytes)
        : pipe_(pipe), bytes_(std::move(bytes)), done_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~CzzPipeWriter() override { CloseHandle(done_); }

    // Until the body is written or the child has closed its input, at most
    // ms; true when the writer has finished (it may then be destroyed).
    bool wait(DWORD ms = INFINITE) { return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0; }

protected:
    void run() override
    {
        DWORD written = 0;
        WriteFile(pipe_.get(), bytes_.data(), static_cast<DWORD>(bytes_.size()), &written, nullptr);
        pipe_.close();
        clearRunning();
        SetEvent(done_);  // the last touch of this object on its thread
    }

private:
    CzzOwnedHandle pipe_;
    std::string bytes_;
    HANDLE done_;
};

// A started program until its output has been read to the end. Leaving
// earlier (an exception) closes the output and ends the program with its
// process group, so that the writer, which may be blocked on a program that
// reads nothing, finishes before it is destroyed; a writer that still cannot
// finish (a program's own child holds the pipe) is left to end by itself and
// never destroyed under its thread.
class CzzRunningProgram
{
public:
    CzzRunningProgram(HANDLE process, DWORD id, CzzOwnedHandle& output, std::unique_ptr<CzzPipeWriter>& writer)
        : process_(process), id_(id), output_(output), writer_(writer)
    {
    }
    ~CzzRunningProgram()
    {
        if (!done_) {
            output_.close();
            TerminateProcess(process_.get(), 1);
        }
        if (writer_ && !writer_->wait(done_ ? INFINITE : kWriterGraceMs))
            writer_.release();
    }
    CzzRunningProgram(const CzzRunningProgram&) = delete;
    CzzRunningProgram& operator=(const CzzRunningProgram&) = delete;

    // The output has been read to its end.
    void done() { done_ = true; }
    // The program itself has ended (what it started may live on).
    bool ended() { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
    // Asks the program and its group to end.
    void stop() { GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_); }
    // Once the program has ended, at most ms after stop(): kills what is left of its group.
    void kill(DWORD ms)
    {
        WaitForSingleObject(process_.get(), ms);
        TerminateProcess(process_.get(), 1);
    }

private:
    static constexpr DWORD kWriterGraceMs = 2000;
    CzzOwnedHandle process_;
    DWORD id_;
    CzzOwnedHandle& output_;
    std::unique_ptr<CzzPipeWriter>& writer_;
    bool done_ = false;
};

// How long a program asked to end may take before it is killed.
const DWORD kKillGraceMs = 2000;
// How long the output of a program that has ended may stay silent and open
// (a child it left behind holds the pipe) before it is taken as whole.
const DWORD kEndedQuietMs = 1000;

// A program's standard error, line by line into the log at Warning with the
// program's name. A line longer than the log takes is cut, and a request logs
// at most kMostLines of them, so that a program flooding its standard error
// cannot fill the disk; the rest is read and counted in one last line.
class CzzErrorLines
{
public:
    CzzErrorLines(CzzLog& log, const std::string& program) : log_(log), program_(program) {}
    void add(const char* bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (bytes[i] == '\n')
                flush();
            else if (line_.size() < kLongest)
                line_ += bytes[i];
        }
    }
    // Writes what is left of a last line without its line feed, and how many
    // lines were left out.
    void finish()
    {
        flush();
        if (leftOut_ > 0)
            log_.log(3, 0, __LINE__, kFile, "Script %s: %ld more lines of standard error left out", program_.c_str(),
                     leftOut_);
        leftOut_ = 0;
    }

private:
    void flush()
    {
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        if (!line_.empty()) {
            if (logged_ < kMostLines) {
                ++logged_;
                log_.log(3, 0, __LINE__, kFile, "Script %s: %s", program_.c_str(), line_.c_str());
            } else {
                ++leftOut_;
            }
        }
        line_.clear();
    }

    static constexpr size_t kLongest = 2000;
    static constexpr int kMostLines = 100;
    CzzLog& log_;
    const std::string& program_;
    std::string line_;
    int logged_ = 0;
    long leftOut_ = 0;
};

// The host name of a Host header: without its port; "" when there is none.
std::string hostName(const std::string& host)
{
    const size_t end = !host.empty() && host[0] == '[' ? host.find(']') : host.find(':');
    if (end == std::string::npos)
        return host;
    return host.substr(0, host[0] == '[' ? end + 1 : end);
}

// The variable of a request header: HTTP_ and the name in capitals with "-"
// as "_"; "" for a name with anything else in it, which could otherwise pose
// as another header's variable. A "Proxy" header gives none: HTTP_PROXY is
// what many programs take for their own outgoing proxy.
std::string headerVariable(const std::string& name)
{
    if (name.empty() || name == "proxy")
        return std::string();
    std::string variable = "HTTP_";
    for (char c : name) {
        if (c == '-')
            variable += '_';
        else if (std::isalnum(static_cast<unsigned char>(c)))
            variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else
            return std::string();
    }
    return variable;
}

// The most output a reply can carry: body and header within 2 GiB.
const size_t kMaxOutput = INT_MAX - 64 * 1024;

// NAME=value texts, each ended by a zero byte, the block by one more. Sized to
// what it holds, so a long query string reaches the program whole.
class CzzEnvironmentBlock
{
public:
    void add(const char* name, const std::string& value)
    {
        block_ += name;
        block_ += '=';
        block_.append(value.c_str());  // a value ends at its first zero byte
        block_ += '\0';
    }
    // The server's own value, empty when it has none.
    void inherit(const char* name)
    {
        const char* value = std::getenv(name);
        add(name, value ? value : "");
    }
    char* data()
    {
        block_ += '\0';
        return block_.data();
    }

private:
    std::string block_;
};

// PATH_INFO is the path, not its URL text: every escape becomes its byte (a
// character's UTF-8 stays UTF-8, a "+" stays itself). False for an escaped
// zero byte, which no variable can hold.
bool decodedPathInfo(const std::string& text, std::string& decoded)
{
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && zzHexValue(text[i + 1]) >= 0 && zzHexValue(text[i + 2]) >= 0) {
            const char byte = static_cast<char>(zzHexValue(text[i + 1]) * 16 + zzHexValue(text[i + 2]));
            if (byte == '\0')
                return false;
            decoded += byte;
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return true;
}

// The body of a multipart POST: the message after the header's CR LF CR LF.
std::string messageBody(const CzzHttpRequest& request)
{
    const CzzBuffer& message = request.message();
    const std::string_view bytes(message.data(), static_cast<size_t>(message.used()));
    const size_t end = bytes.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(bytes.substr(end + 4));
}

}  // namespace

bool CzzWorkerThread::refusedScript(const std::string& script)
{
    if (leavesBase(script, true))
        return true;
    // An empty or "." segment leads nowhere new, but would give one file
    // names without end.
    size_t start = 0;
    for (size_t i = 0; i <= script.size(); ++i) {
        if (i == script.size() || script[i] == '/' || script[i] == '\\') {
            if (i == start || (i - start == 1 && script[start] == '.'))
                return true;
            start = i + 1;
        }
    }
    return script.size() >= 2 && std::isalpha(static_cast<unsigned char>(script[0])) && script[1] == ':';
}

std::string CzzWorkerThread::interpreterFor(const std::string& script)
{
    const size_t slash = script.find_last_of("/\\");
    const size_t dot = script.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == script.size())
        return std::string();
    std::string interpreter = getConfig().cgi_interpreters(script.substr(dot + 1));
    if (interpreter.empty())
        return interpreter;
    CzzFile file(script);
    char head[2] = {};
    file.open("rb");
    const bool own = file.read(head, 2) == 2 && head[0] == '#' && head[1] == '!';
    return own ? std::string() : interpreter;
}

CzzWorkerThread::CgiProgram CzzWorkerThread::findProgram(const std::string& path, size_t from)
{
    // The longest leading part that names a file: a file has no parts below
    // it, so the first file met walking down is that part. What follows it is
    // data for the program; only the part that names the file must stay inside.
    for (size_t end = from;; ++end) {
        end = path.find('/', end);
        const std::string candidate = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (refusedScript(candidate))
            break;
        if (zzFileOpens(candidate.c_str())) {
            if (CzzFile(candidate).size() == 0)
                break;
            return {candidate, end == std::string::npos ? std::string() : path.substr(end)};
        }
        if (end == std::string::npos || !zzFileStatus(candidate.c_str(), nullptr, nullptr))
            break;
    }
    throw CzzLogException(186, kFile, 404, zzFormat("'%s' not found", m_request->url().c_str()));
}

void CzzWorkerThread::runCgi(const std::string& path, size_t from, const std::string& query)
{
    const CgiProgram found = findProgram(path, from);
    const std::string& script = found.name;
    m_peerAddress = m_request->peerAddress();

    const int command = m_request->command();
    const bool post = command == CzzHttpRequest::kPost;
    // A multipart body reaches the program as any CGI program expects it: the
    // body alone, its length, and the content type with its boundary.
    const bool multipart = post && m_request->contentKind() == CzzHttpRequest::kMultipart;
    std::string multipartInput = multipart ? messageBody(*m_request) : std::string();
    const std::string& input = multipart ? multipartInput : query;
    const std::string& url = m_request->url();
    const size_t mark = url.find('?');

    char fullPath[4096];
    const DWORD fullLength = GetFullPathNameA(script.c_str(), sizeof fullPath, fullPath, nullptr);
    const std::string scriptFile = fullLength > 0 && fullLength < sizeof fullPath ? std::string(fullPath, fullLength)
                                                                                  : script;
    CzzSocket* connection = m_request->connection();

    CzzEnvironmentBlock env;
    if (post) {
        env.add("REQUEST_METHOD", "POST");
        env.add("CONTENT_LENGTH", std::to_string(input.size()));
        const std::string& sentType = m_request->headerValue("content-type");
        env.add("CONTENT_TYPE", !sentType.empty() ? sentType : std::string("application/x-www-form-urlencoded"));
        env.add("QUERY_STRING", mark == std::string::npos ? std::string() : url.substr(mark + 1));
    } else {
        env.add("REQUEST_METHOD", command == CzzHttpRequest::kHead ? "HEAD" : "GET");
        env.add("QUERY_STRING", query);
    }
    {
        // service calls put their variables into this environment under the lock
        CzzLockGuard guard(CzzLocks::worker());
        for (const char* name : {"SystemRoot", "COMSPEC", "PATHEXT", "WINDIR"})
            env.inherit(name);
        // so that a program finds its tools and puts its temporary files where the server's go
        for (const char* name : {"PATH", "TMP", "TEMP"})
            if (const char* value = std::getenv(name))
                env.add(name, value);
    }
    const CzzHeaderMap& headers = m_request->headers();
    if (auto cookie = headers.find("cookie"); cookie != headers.end())
        env.add("HTTP_COOKIE", cookie->second);
    env.add("REMOTE_USER", m_userName);
    env.add("REMOTE_ADDR", m_peerAddress);

    env.add("GATEWAY_INTERFACE", "CGI/1.1");
    env.add("SERVER_SOFTWARE", "zoduzuviz/1.0");
    env.add("SERVER_PROTOCOL", m_request->protocol().empty() ? std::string("HTTP/1.0") : m_request->protocol());
    const std::string serverName = hostName(m_request->headerValue("host"));
    env.add("SERVER_NAME", !serverName.empty() ? serverName : connection ? connection->localAddress() : std::string());
    env.add("SERVER_PORT", std::to_string(connection ? connection->localPort() : 0));
    env.add("REQUEST_URI", url);
    env.add("SCRIPT_NAME", path.substr(0, from) + script);
    env.add("SCRIPT_FILENAME", zzOsPath(scriptFile));
    if (!found.pathInfo.empty()) {
        std::string pathInfo;
        if (!decodedPathInfo(found.pathInfo, pathInfo))
            throw CzzLogException(186, kFile, 404, zzFormat("'%s' not found", url.c_str()));
        env.add("PATH_INFO", pathInfo);
    }
    if (!m_userName.empty())
        env.add("AUTH_TYPE", "Basic");
    env.add("REDIRECT_STATUS", "200");
    for (const auto& [name, value] : headers) {
        // The credentials stay the server's (a proxy's too); the cookie is
        // HTTP_COOKIE above, in its place; the body's length and type are
        // CONTENT_LENGTH and CONTENT_TYPE, and it arrives decoded.
        if (name == "cookie" || name == "authorization" || name == "proxy-authorization" ||
            name == "content-length" || name == "content-type" || name == "transfer-encoding")
            continue;
        const std::string variable = headerVariable(name);
        if (!variable.empty())
            env.add(variable.c_str(), value);
    }
    for (const auto& [name, value] : getConfig().cgi_env())
        env.add(name.c_str(), value);

    // The child gets only its own ends; the worker keeps duplicates that no
    // child can inherit.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    CzzOwnedHandle outRead, childOut, childIn, inWrite, errRead, childErr, ownOut, ownIn, ownErr;
    if (!CreatePipe(outRead.out(), childOut.out(), &inheritable, 0) ||
        !CreatePipe(childIn.out(), inWrite.out(), &inheritable, 0) ||
        !CreatePipe(errRead.out(), childErr.out(), &inheritable, 0) ||
        !DuplicateHandle(GetCurrentProcess(), outRead.get(), GetCurrentProcess(), ownOut.out(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !DuplicateHandle(GetCurrentProcess(), inWrite.get(), GetCurrentProcess(), ownIn.out(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !DuplicateHandle(GetCurrentProcess(), errRead.get(), GetCurrentProcess(), ownErr.out(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        throw CzzWinException(1095, kFile, "Couldn't create pipes for script");
    outRead.close();
    inWrite.close();
    errRead.close();

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn.get();
    startup.hStdOutput = childOut.get();
    startup.hStdError = childErr.get();
    PROCESS_INFORMATION process{};
    // A file of an extension with an interpreter is that program's argument,
    // unless its own first line names the program that runs it.
    const std::string interpreter = interpreterFor(script);
    std::string commandLine = interpreter.empty() ? script : scriptFile;
    // Its own process group, so that a program that has to be ended goes with
    // everything it started.
    if (!CreateProcessA(interpreter.empty() ? nullptr : interpreter.c_str(), commandLine.data(), nullptr, nullptr,
                        TRUE, CREATE_NEW_PROCESS_GROUP, env.data(), nullptr, &startup, &process)) {
        const int error = errno;
        // Linux holds one environment text to 128 KiB: a longer query string cannot start a program.
        throw CzzLogException(1100, kFile, 4711,
                              zzFormat(error == E2BIG ? "Couldn't execute script %s (errno=%d): argument list too long"
                                                      : "Couldn't execute script %s (errno=%d)",
                                       script.c_str(), error));
    }
    CloseHandle(process.hThread);
    CzzMetrics::CgiRun running;
    // Without the child's ends here, the end of its input and output shows.
    childIn.close();
    childOut.close();
    childErr.close();

    std::unique_ptr<CzzPipeWriter> writer;
    CzzRunningProgram program(process.hProcess, process.dwProcessId, ownOut, writer);
    if (post && !input.empty()) {
        writer = std::make_unique<CzzPipeWriter>(ownIn.get(), multipart ? std::move(multipartInput) : input);
        ownIn.release();  // the writer's now
        writer->start();
    } else {
        ownIn.close();
    }

    // Grown geometrically rather than by a fixed step, so that collecting a
    // large output costs no more than reading it.
    // What is collected counts against the server's memory budget until the
    // reply has gone; more than output_max_mb, or than the budget has left, fails
    // the same way as output a reply cannot carry.
    const size_t limit = outputLimit();
    CzzMemoryClaim held;
    std::string output;
    output.reserve(10240);
    CzzErrorLines errors(log_, script);
    const int timeout = getConfig().cgi_timeout();
    const DWORD silence = timeout > 0 ? static_cast<DWORD>(std::min(timeout, INT_MAX / 1000)) * 1000 : INFINITE;
    // The count of silence goes in steps, so that a program that has ended
    // while what it started still holds its output is noticed; its output is
    // then whole, and the rest of its group goes when this request is done.
    const DWORD step = std::min(silence, kEndedQuietMs);
    DWORD quiet = 0;
    bool outOpen = true, ended = false;
    size_t errorBytes = 0;
    while (outOpen || ownErr.get()) {
        HANDLE ends[2];
        DWORD count = 0;
        if (outOpen)
            ends[count++] = ownOut.get();
        if (ownErr.get())
            ends[count++] = ownErr.get();
        // Any piece of output, on either pipe, starts the count again.
        const DWORD ready = WaitForMultipleObjects(count, ends, FALSE, step);
        if (ready == WAIT_TIMEOUT) {
            if (program.ended()) {
                log_.log(3, 0, __LINE__, kFile, "Script %s has ended, but what it started held its output: ended too",
                         script.c_str());
                ended = true;
                break;
            }
            quiet += step;
            if (silence == INFINITE || quiet < silence)
                continue;
            log_.log(4, 0, __LINE__, kFile, "Script %s wrote nothing for %d seconds and was ended", script.c_str(),
                     timeout);
            errors.finish();
            program.stop();
            CzzMetrics::server().cgiTimedOut();
            replyError(CzzHttpServer::kGatewayTimeout, __LINE__, "Gateway Timeout");
            program.kill(kKillGraceMs);
            return;
        }
        quiet = 0;
        if (ready == WAIT_FAILED)
            throw CzzWinException(__LINE__, kFile, "Couldn't wait for the output of script");
        if (ends[ready - WAIT_OBJECT_0] == ownErr.get()) {
            char piece[4096];
            DWORD got = 0;
            if (!ReadFile(ownErr.get(), piece, sizeof piece, &got, nullptr) || got == 0) {
                ownErr.close();
                continue;
            }
            errors.add(piece, got);
            // What is not logged still starts the count of silence again: a
            // program writing to its standard error without end is held to the
            // limit of its output, as one writing its page would be.
            errorBytes += got;
            if (errorBytes > limit) {
                log_.log(4, 0, __LINE__, kFile, "Standard error of script %s is larger than output_max_mb",
                         script.c_str());
                throw std::length_error("output too large");
            }
            continue;
        }
        const size_t at = output.size();
        if (at > limit) {
            log_.log(4, 0, 1083, kFile, at > kMaxOutput ? "Output of script %s is larger than a reply can carry"
                                                          : "Output of script %s is larger than output_max_mb",
                     script.c_str());
            throw std::length_error("output too large");
        }
        if (at + kPiece > output.capacity()) {
            // While the bytes move to the larger block, both blocks are held.
            const size_t grown = std::max(at + kPiece, 2 * output.capacity());
            if (!held.growTo(static_cast<int64_t>(at + grown))) {
                log_.log(4, 0, 1083, kFile, "Output of script %s does not fit the server's memory_mb", script.c_str());
                throw std::length_error("output too large");
            }
            output.reserve(grown);
        }
        output.resize(at + kPiece);
        DWORD got = 0;
        const BOOL read = ReadFile(ownOut.get(), output.data() + at, kPiece, &got, nullptr);
        output.resize(at + got);
        if (!read || got == 0)
            outOpen = false;
    }
    errors.finish();
    ownOut.close();
    if (!ended)
        program.done();

    replyFromOutput(output.data(), static_cast<int>(output.size()), "", 1087);
}

size_t CzzWorkerThread::outputLimit()
{
    const int64_t configured = static_cast<int64_t>(getConfig().output_max_mb()) << 20;
    return configured > 0 ? std::min(static_cast<size_t>(configured), kMaxOutput) : kMaxOutput;
}

void CzzWorkerThread::holdServiceOutput(CzzMemoryClaim& held, const std::string& script, int64_t bytes)
{
    const char* failure = nullptr;
    if (bytes > static_cast<int64_t>(outputLimit()))
        failure = bytes > static_cast<int64_t>(kMaxOutput) ? "Output of service %s is larger than a reply can carry"
                                                          : "Output of service %s is larger than output_max_mb";
    else if (!held.growTo(bytes))
        failure = "Output of service %s does not fit the server's memory_mb";
    if (!failure)
        return;
    log_.log(4, 0, __LINE__, kFile, failure, script.c_str());
    throw CzzException(__LINE__, kFile, 500, "Internal server error");
}

void CzzWorkerThread::replyFromOutput(const char* output, int count, const std::string& newCookie, int logLine)
{
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    size_t headerEnd = n, bodyStart = n;
    for (size_t i = 0; i < n; ++i) {
        const char* p = output + i;
        if (i + 4 <= n && (std::memcmp(p, "\r\n\r\n", 4) == 0 || std::memcmp(p, "\n\r\n\r", 4) == 0)) {
            headerEnd = i;
            bodyStart = i + 4;
            break;
        }
        if (i + 2 <= n && ((p[0] == '\n' && p[1] == '\n') || (p[0] == '\r' && p[1] == '\r'))) {
            headerEnd = i;
            bodyStart = i + 2;
            break;
        }
    }

    CzzBuffer body(10240, 10240);
    if (headerEnd == n) {
        body.append(output, static_cast<int>(n));
        // A new session's cookie goes out here too: else every call of such
        // a service would make another session.
        CzzReplyHeaders headers = replyHeaders(contentType(4), static_cast<long>(body.used()));
        if (!newCookie.empty())
            headers.emplace("Set-Cookie", newCookie);
        send(takeRequest(), 1, body, headers, "");
        return;
    }
    body.append(output + bodyStart, static_cast<int>(n - bodyStart));

    CzzReplyHeaders headers{
        {"Date", dateText()},
        {"Server", "zoduzuviz/1.0"},
        {"Connection", "close"},
        {"Pragma", "no-cache"},
        {"Content-length", std::to_string(body.used())},
    };
    if (!newCookie.empty())
        headers.emplace("Set-Cookie", newCookie);

    // The header area holds 1023 bytes. A longer header block is cut there,
    // and a line the cut runs through is dropped whole, so no header goes out
    // with a clipped value.
    std::string block(output, headerEnd);
    block.resize(std::strlen(block.c_str()));  // the area is a zero-ended text
    if (block.size() >= static_cast<size_t>(kHeaderArea)) {
        const bool lineEndsAtCut = block[kHeaderArea - 1] == '\n' ||
                                   block.compare(kHeaderArea - 1, 2, "\r\n") == 0;
        block.resize(kHeaderArea - 1);
        if (!lineEndsAtCut) {
            const size_t lastLine = block.rfind('\n');
            block.resize(lastLine == std::string::npos ? 0 : lastLine);
        }
    }
    const CzzCgiReplyHeader header(block);
    for (const std::string& line : header.leftOut())
        log_.log(3, 0, logLine, kFile, "Left out a header line from CGI: '%s'", line.c_str());
    if (!header.badStatus().empty()) {
        log_.log(4, 0, logLine, kFile, "Bad status line from CGI: '%s'", header.badStatus().c_str());
        throw CzzException(__LINE__, kFile, 500, "Internal server error");
    }
    for (const auto& [name, value] : header.lines())
        log_.log(1, 0, logLine, kFile, "Adding header from CGI: '%s: %s'", name.c_str(), value.c_str());
    header.addTo(headers);
    if (header.statusNumber() != 0)
        sendStatus(takeRequest(), header.statusNumber(), header.statusText(), body, headers);
    else
        send(takeRequest(), 1, body, headers, "");
}
