#include "server/zz_worker_thread.h"

#include "base/zz_exception.h"
#include "base/zz_file.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "inet/zz_http_request.h"
#include "platform/zz_crypt.h"
#include "server/zz_health_check.h"
#include "server/zz_server_config.h"

#include <climits>
#include <cstring>
#include <new>

namespace
{
const char* const kFile = "zz_worker_thread";

// Files from this size on go to the socket from the page cache (sendfile);
// smaller ones are read into the reply, which costs less than the extra calls.
const int64_t kSentFromFile = 16 * 1024;

// Tested in this order, as plain substrings of the URL.
const char* const kScriptExtensions[] = {".dll", ".exe", ".bat", ".cmd", ".pl", ".cgi",
                                         ".php", ".jsp", ".asp", ".class", ".do"};

struct Letter
{
    const char* escape;
    char byte;
};
// Applied in this order, each to every occurrence; matched byte for byte.
const Letter kLetters[] = {
    {"%20", ' '},          {"%60", '`'},          {"%C3%85", '\xC5'}, {"%C3%84", '\xC4'},
    {"%C3%96", '\xD6'},    {"%C3%A5", '\xE5'},    {"%C3%A4", '\xE4'}, {"%C3%B6", '\xF6'},
    {"%27", '\''},         {"%26", '&'},          {"%2C", ','},       {"%21", '!'},
    {"%28", '('},          {"%29", ')'},          {"%C3%BC", '\xFC'}, {"%C3%9C", '\xDC'},
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasDotDotSegment(const std::string& text)
{
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isSeparator(text[i])) {
            if (i - start == 2 && text[start] == '.' && text[start + 1] == '.')
                return true;
            start = i + 1;
        }
    }
    return false;
}

// Standard Base64 into at most size - 1 bytes (the rest of out stays zero);
// blanks around the text are ignored. False for anything that does not decode.
bool decodeBase64(const std::string& text, char* out, size_t size)
{
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return false;
    size_t e = text.find_last_not_of(" \t");
    size_t n = e - b + 1;
    if (n % 4 != 0)
        return false;
    size_t pad = 0;
    if (text[e] == '=')
        pad = text[e - 1] == '=' ? 2 : 1;
    if (n / 4 * 3 - pad > size - 1)
        return false;
    size_t w = 0;
    for (size_t i = b; i < b + n; i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            unsigned d;
            if (c >= 'A' && c <= 'Z') d = c - 'A';
            else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
            else if (c >= '0' && c <= '9') d = c - '0' + 52;
            else if (c == '+') d = 62;
            else if (c == '/') d = 63;
            else if (c == '=' && i + 4 == b + n && k >= 4 - pad) d = 0;
            else return false;
            v = v << 6 | d;
        }
        out[w++] = static_cast<char>(v >> 16);
        if (w < n / 4 * 3 - pad) out[w++] = static_cast<char>(v >> 8 & 0xFF);
        if (w < n / 4 * 3 - pad) out[w++] = static_cast<char>(v & 0xFF);
    }
    return true;
}

// Equal texts, in a time that does not depend on where they differ.
bool sameText(const std::string& a, const std::string& b)
{
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

bool passwordMatches(const std::string& stored, const std::string& password)
{
    if (stored.empty())
        return false;
    if (stored[0] != '$')
        return sameText(stored, password);
    char hash[512];
    if (!CryptHashPassword(password.c_str(), stored.c_str(), hash, sizeof hash))
        return false;
    return sameText(stored, hash);
}

// No "?" and no script extension anywhere in it: a static file.
bool isDynamic(const std::string& url)
{
    if (url.find('?') != std::string::npos)
        return true;
    for (const char* extension : kScriptExtensions)
        if (url.find(extension) != std::string::npos)
            return true;
    return false;
}

std::string cgiPrefix() { return "/" + getConfig().cgi_dir() + "/"; }

[[noreturn]] void throwNotFound(int line, const std::string& url)
{
    throw CzzLogException(line, kFile, 404, zzFormat("'%s' not found", url.c_str()));
}
}  // namespace

CzzWorkerEnded::CzzWorkerEnded() : event_(CreateEventA(nullptr, FALSE, FALSE, nullptr))
{
    if (!event_)
        throw CzzWinException(136, kFile, "Couldn't create event");
}

CzzWorkerEnded::~CzzWorkerEnded() { CloseHandle(event_); }

void CzzWorkerEnded::set() { SetEvent(event_); }

void CzzWorkerEnded::wait(DWORD ms) { WaitForSingleObject(event_, ms); }

CzzWorkerThread::CzzWorkerThread(CzzAccessLog* accessLog, JavaVM* jvm, std::unique_ptr<CzzHttpRequest>&& request,
                                 std::shared_ptr<CzzWorkerEnded> ended)
    : CzzWinThread(kOnCaller), CzzHttpServer(accessLog), m_jvm(jvm), m_request(std::move(request)), m_ended(std::move(ended))
{
}

CzzWorkerThread::~CzzWorkerThread() = default;

std::string CzzWorkerThread::decodeLetters(const std::string& text)
{
    if (text.find('%') == std::string::npos)
        return text;
    std::string out = text;
    for (const Letter& l : kLetters) {
        size_t len = std::strlen(l.escape);
        for (size_t at = out.find(l.escape); at != std::string::npos; at = out.find(l.escape, at + 1))
            out.replace(at, len, 1, l.byte);
    }
    return out;
}

bool CzzWorkerThread::leavesBase(const std::string& rest, bool rootSegment)
{
    if (rest.find('\0') != std::string::npos)
        return true;
    if (hasDotDotSegment(rest) || hasDotDotSegment(decodeLetters(rest)))
        return true;
    // Below an alias the rest begins with the one "/" that ended its segment.
    size_t first = rootSegment ? 0 : 1;
    return rest.size() > first && isSeparator(rest[first]);
}

void CzzWorkerThread::run()
{
    try {
        dispatch();
    } catch (const CzzException& e) {
        try {
            if (e.code() == 404)
                replyNotFound(e.text());
            else if (e.code() == 4100)
                replyBusy(e.text());
            else
                replyServerError(e.text());
        } catch (...) {
            log_.log(2, 0, 207, kFile, "Major fuck up, can't reply to client");
        }
    } catch (...) {
        try {
            replyServerError("Internal server error");
        } catch (...) {
            log_.log(2, 0, 218, kFile, "Major fuck up, can't reply to client");
        }
    }
    m_request.reset();
    // The owner may destroy this object as soon as running is clear.
    std::shared_ptr<CzzWorkerEnded> ended = std::move(m_ended);
    clearRunning();
    if (ended)
        ended->set();
}

void CzzWorkerThread::replyBusy(const std::string& text)
{
    // A full table is a passing state: clients and balancers are told to come back.
    const int unavailable = 8;
    const CzzHeaderMap retry{{"Retry-After", "60"}};
    try {
        serveFile("/" + getConfig().cgi_dir() + "/server_busy.html", unavailable, retry);
    } catch (const CzzException&) {
        // No busy page to be had (no alias for the CGI prefix, no file): the
        // client still learns why, rather than getting no reply at all.
        if (!m_request)
            throw;
        const std::string page = errorPage(text);
        log_.log(0, 0, 1266, kFile, "Sending: %s", page.c_str());
        CzzBuffer body(static_cast<int>(page.size()) + 1);
        body.append(page.data(), static_cast<int>(page.size()));
        CzzHeaderMap headers = replyHeaders(contentType(4), static_cast<long>(body.used()));
        headers.insert(retry.begin(), retry.end());
        send(takeRequest(), unavailable, body, headers, "");
    }
}

bool CzzWorkerThread::quick() const
{
    try {
        CzzServerConfig& config = getConfig();
        return m_request && !config.auth() && config.health_url().empty() && !isDynamic(m_request->url());
    } catch (...) {
        // A setting that cannot be read fails in run(), with its error page.
        return false;
    }
}

void CzzWorkerThread::dispatch()
{
    if (m_longWork && !quick())
        m_longWork();
    if (CzzHealthCheck::answered(*this, m_request))
        return;
    if (!authenticate())
        return;
    const int command = m_request->command();
    const int contentKind = m_request->contentKind();
    const std::string url = m_request->url();

    if (!isDynamic(url)) {
        serveFile(url);
        return;
    }

    const std::string prefix = cgiPrefix();
    const size_t p = url.find(prefix);
    if (p == std::string::npos)
        throwNotFound(186, url);
    const size_t from = p + prefix.size();
    // A POST's query is its body, which the request keeps: it is not copied.
    std::string script, urlQuery;
    const std::string* queryText = &urlQuery;
    if (command == CzzHttpRequest::kPost) {
        script = url.substr(from);
        queryText = &m_request->parameters();
    } else if (command == CzzHttpRequest::kGet) {
        const size_t q = url.find('?');
        if (q == std::string::npos) {
            script = url.substr(from);
            urlQuery = url;
        } else {
            script = q > from ? url.substr(from, q - from) : std::string();
            urlQuery = url.substr(q + 1);
        }
    } else {
        throw CzzLogException(163, kFile, 404, "Request method not supported");
    }
    log_.log(0, 0, 165, kFile, "Checking script: %s", script.c_str());
    const std::string& query = *queryText;

    const bool multipartPost = command == CzzHttpRequest::kPost && contentKind == CzzHttpRequest::kMultipart;
    if (script.find(".dll") != std::string::npos) {
        if (multipartPost)
            throw CzzLogException(170, kFile, 404, "Multipart type encoding not supported for fast-CGI");
        callDllService(script, query);
    } else if (script.find(".class") != std::string::npos) {
        if (multipartPost)
            throw CzzLogException(177, kFile, 404, "Multipart type encoding not supported for fast-CGI");
        callJavaService(script, query);
    } else {
        // The program must lie inside the CGI folder (the current folder).
        if (leavesBase(script, true))
            throwNotFound(186, url);
        CzzFile program(script);
        if (!program.exists() || program.size() == 0)
            throwNotFound(186, url);
        runCgi(script, query);
    }
}

bool CzzWorkerThread::authenticate()
{
    CzzServerConfig& config = getConfig();
    if (!config.auth())
        return true;
    // A program is named by what follows the CGI prefix wherever that stands, so a
    // dynamic URL is exempt only by its text from the prefix on: a noauth prefix in
    // front of it must not open the programs.
    std::string url = m_request->url();
    if (isDynamic(url)) {
        const size_t p = url.find(cgiPrefix());
        if (p != std::string::npos)
            url.erase(0, p);
    }
    if (config.isNoAuth(url))
        return true;
    // A missing header reads as "", which does not decode either.
    const std::string& header = m_request->headerValue("authorization");
    char decoded[100] = {};
    const std::string credentials = header.size() > 6 ? header.substr(6) : std::string();
    if (!decodeBase64(credentials, decoded, sizeof decoded)) {
        sendUnauthorized();
        return false;
    }
    // strtok(decoded, ":") twice: empty tokens are skipped, the password ends at the next ":".
    const std::string text(decoded);
    const size_t userStart = text.find_first_not_of(':');
    const size_t userEnd = userStart == std::string::npos ? userStart : text.find(':', userStart);
    const size_t passStart = userEnd == std::string::npos ? userEnd : text.find_first_not_of(':', userEnd);
    if (passStart == std::string::npos) {
        if (userStart != std::string::npos)
            m_userName = text.substr(userStart, userEnd - userStart);
        sendUnauthorized();
        return false;
    }
    m_userName = text.substr(userStart, userEnd - userStart);
    const size_t passEnd = text.find(':', passStart);
    const std::string password = text.substr(passStart, passEnd == std::string::npos ? passEnd : passEnd - passStart);

    std::string stored;
    try {
        stored = config.users(m_userName);
    } catch (const CzzException&) {
    }
    if (!passwordMatches(stored, password)) {
        sendUnauthorized();
        return false;
    }
    return true;
}

void CzzWorkerThread::sendUnauthorized()
{
    static const char kPage[] = "<html><h1><b>Authorization required</b></h1></html>";
    CzzBuffer body(1024);
    body.append(kPage, sizeof kPage - 1);
    CzzHeaderMap headers{
        {"date", dateText()},
        {"server", "zoduzuviz/1.0"},
        {"connection", "close"},
        {"WWW-Authenticate", "Basic realm=\"kesto\""},
        {"content-length", zzFormat("%ld", static_cast<long>(body.used()))},
    };
    log_.log(0, 0, 109, kFile, "Sending: %s", kPage);
    send(takeRequest(), 5, body, headers, "");
}

std::string CzzWorkerThread::resolvePath(std::string& url)
{
    if (!url.empty() && url.back() == '/')
        url += "index.html";
    CzzServerConfig& config = getConfig();
    const std::string root = config.document_root();
    size_t segmentEnd = url.find('/', 1);
    if (segmentEnd == std::string::npos)
        segmentEnd = 1;
    const std::string segment = url.substr(0, segmentEnd);
    const bool rootSegment = segment == "/";
    const std::string base = rootSegment ? root + "\\" : config.alias(segment);
    const std::string rest = url.substr(segmentEnd < url.size() ? segmentEnd : url.size());
    if (leavesBase(rest, rootSegment))
        throwNotFound(1125, url);

    const std::string lang = config.lang();
    const std::string skin = config.skin();
    // A base beginning with a backslash lies below the document root.
    const std::string head = !base.empty() && base[0] == '\\' ? root : std::string();
    std::string path = decodeLetters(head + base + "\\" + lang + "\\" + skin + "\\" + rest);
    log_.log(1, 0, 1203, kFile, "SKIN: %s", path.c_str());
    if (CzzFile(path).exists())
        return path;
    path = decodeLetters(head + base + "\\" + lang + "\\" + rest);
    log_.log(1, 0, 1220, kFile, "LANG: %s", path.c_str());
    if (CzzFile(path).exists())
        return path;
    return decodeLetters(head + base + rest);
}

void CzzWorkerThread::serveFile(std::string url, int status, const CzzHeaderMap& extra)
{
    const std::string path = resolvePath(url);
    CzzFile file(path);
    try {
        file.open("rb");
    } catch (const CzzException&) {
        if (url.find("folder.jpg") == std::string::npos && url.find("Folder.jpg") == std::string::npos)
            throwNotFound(1125, url);
        file.setPath(getConfig().document_root() + "\\404.jpg");
        file.open("rb");
    }
    const int64_t size = file.openSize();
    if (size < 0)
        throw CzzException(35, "zz_file", 2052, "Error from stat() of " + path);
    // A body holds at most 2 GiB: beyond that it fails as an allocation would.
    if (size > INT_MAX)
        throw std::bad_alloc();

    std::string contentType = "text/html";
    for (size_t i = url.size(); i-- > 1;) {
        if (url[i] == '.') {
            contentType = getConfig().content_types(url.substr(i + 1));
            break;
        }
    }
    if (size >= kSentFromFile && extra.empty()) {
        replyFile(takeRequest(), status, contentType, file.descriptor(), static_cast<int>(size));
        return;
    }
    // Read straight into a body of the file's size.
    CzzBuffer body(static_cast<int>(size), 10240);
    if (size > 0)
        body.commit(static_cast<int>(file.read(body.data(), static_cast<size_t>(size))));
    file.close();
    CzzHeaderMap headers = replyHeaders(contentType, static_cast<long>(body.used()));
    headers.insert(extra.begin(), extra.end());
    send(takeRequest(), status, body, headers, "");
}

void CzzWorkerThread::replyError(int statusIndex, int logLine, const std::string& text)
{
    log_.log(0, 0, logLine, kFile, "Sending: %s", errorPage(text).c_str());
    replyErrorPage(takeRequest(), statusIndex, text);
}

std::unique_ptr<CzzHttpRequest> CzzWorkerThread::takeRequest()
{
    // At most one reply per worker: a second one has nothing to answer.
    if (!m_request)
        throw CzzException(0, kFile, 4711, "No message, can't reply");
    return std::move(m_request);
}

void CzzWorkerThread::replyNotFound(const std::string& text) { replyError(4, 1250, text); }

void CzzWorkerThread::replyServerError(const std::string& text) { replyError(6, 1266, text); }
