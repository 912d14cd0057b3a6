#include "server/zz_worker_thread.h"

#include "base/zz_exception.h"
#include "base/zz_file.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "inet/zz_http_date.h"
#include "base/zz_metrics.h"
#include "inet/zz_http_request.h"
#include "platform/zz_crypt.h"
#include "platform/zz_text.h"
#include "server/zz_content_types.h"
#include "server/zz_health_check.h"
#include "server/zz_server_config.h"
#include "server/zz_small_files.h"
#include "server/zz_static_conditional.h"
#include "server/zz_static_range.h"
#include "server/zz_status_page.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_map>

namespace
{
const char* const kFile = "zz_worker_thread";

// Files from this size on go to the socket from the page cache (sendfile);
// smaller ones are read into the reply (and may be kept for the next), which
// costs less than the extra calls.
const int64_t kSentFromFile = CzzSmallFiles::kMaxFile;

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

// Whether a language or skin folder is there, looked at again after a second
// at most: most sites have none, and a file looked for in a folder that is not
// there would cost a failing open on every request. The folders come from the
// settings, so each thread knows only a few.
bool folderPresent(const std::string& folder)
{
    struct Seen
    {
        bool present;
        std::chrono::steady_clock::time_point until;
    };
    thread_local std::unordered_map<std::string, Seen> seen;
    const auto now = std::chrono::steady_clock::now();
    auto it = seen.find(folder);
    if (it != seen.end() && now < it->second.until)
        return it->second.present;
    if (seen.size() >= 64)
        seen.clear();
    const bool present = zzPathStatus(folder.c_str()) == zzFolder;
    seen[folder] = Seen{present, now + std::chrono::seconds(1)};
    return present;
}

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

// Standard Base64 into at most size - 1 bytes (the rest of out stays zero),
// their count into length; blanks around the text are ignored. False for
// anything that does not decode.
bool decodeBase64(const std::string& text, char* out, size_t size, size_t& length)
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
    length = w;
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

// One form of the password against the stored value: plain text or a crypt(3) hash.
bool formMatches(const std::string& stored, const std::string& password)
{
    if (stored[0] != '$')
        return sameText(stored, password);
    // crypt(3) reads a zero-ended text: a password with a zero byte has no hash.
    if (password.find('\0') != std::string::npos)
        return false;
    char hash[512];
    if (!CryptHashPassword(password.c_str(), stored.c_str(), hash, sizeof hash))
        return false;
    return sameText(stored, hash);
}

// kesto.ini is 1252 and clients send UTF-8 (curl, browsers) or 1252: the
// password matches as sent and as the 1252 form of its UTF-8.
bool passwordMatches(const std::string& stored, const std::string& password)
{
    if (stored.empty())
        return false;
    const std::string cp1252 = zzUtf8ToCp1252(password);
    const bool asSent = formMatches(stored, password);
    return (cp1252 != password && formMatches(stored, cp1252)) || asSent;
}

// A user name the settings lookup could read as another: a control byte (a
// line end ends a key there), blanks around it (trimmed there), or nothing.
bool unusableUserName(const std::string& name)
{
    if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t')
        return true;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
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

namespace
{
// The length of the UTF-8 sequence at bytes[at] (shortest form, no surrogate,
// at most U+10FFFF); 0 when none starts there.
size_t utf8Length(const std::string& bytes, size_t at)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const size_t left = bytes.size() - at;
    const unsigned char c = b(0);
    const auto tail = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!tail(1) || !tail(2) || (c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!tail(1) || !tail(2) || !tail(3) || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}
}  // namespace

bool CzzWorkerThread::decodePath(const std::string& text, std::string& decoded)
{
    std::string letters = decodeLetters(text);
    if (letters.find('%') == std::string::npos) {
        decoded = std::move(letters);
        return true;
    }
    decoded.clear();
    decoded.reserve(letters.size());
    size_t i = 0;
    while (i < letters.size()) {
        if (letters[i] != '%' || i + 2 >= letters.size() || zzHexValue(letters[i + 1]) < 0
            || zzHexValue(letters[i + 2]) < 0) {
            decoded += letters[i++];
            continue;
        }
        // A run of escapes, decoded as a whole: a character's UTF-8 bytes come as several.
        const size_t runStart = i;
        std::string bytes;
        while (i + 2 < letters.size() && letters[i] == '%' && zzHexValue(letters[i + 1]) >= 0
               && zzHexValue(letters[i + 2]) >= 0) {
            bytes += static_cast<char>(zzHexValue(letters[i + 1]) * 16 + zzHexValue(letters[i + 2]));
            i += 3;
        }
        std::string characters;
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = utf8Length(bytes, at);
            if (n == 0) {
                // No UTF-8: the escape stays as it came.
                decoded += zzUtf8ToCp1252(characters);
                characters.clear();
                decoded.append(letters, runStart + at * 3, 3);
                ++at;
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(bytes[at]);
            // An escaped separator or control byte would be a name no link
            // makes; it could only cross the folder checks.
            if (n == 1 && (c < 0x20 || c == 0x7F || c == '/' || c == '\\'))
                return false;
            characters.append(bytes, at, n);
            at += n;
        }
        decoded += zzUtf8ToCp1252(characters);
    }
    return true;
}

bool CzzWorkerThread::leavesBase(const std::string& rest, bool rootSegment, std::string* decodedRest)
{
    if (rest.find('\0') != std::string::npos)
        return true;
    std::string own;
    std::string& decoded = decodedRest ? *decodedRest : own;
    if (hasDotDotSegment(rest) || !decodePath(rest, decoded) || hasDotDotSegment(decoded))
        return true;
    // Below an alias the rest begins with the one "/" that ended its segment.
    size_t first = rootSegment ? 0 : 1;
    return rest.size() > first && isSeparator(rest[first]);
}

void CzzWorkerThread::run()
{
    CzzMetrics::server().workerStarted();
    try {
        dispatch();
    } catch (const CzzException& e) {
        try {
            if (e.code() == 404)
                replyNotFound(e.text());
            else if (e.code() == 4100)
                replyBusy(e.text());
            else
                replyServerError(pageText(e));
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
    CzzMetrics::server().workerEnded();
    clearRunning();
    if (ended)
        ended->set();
}

std::string CzzWorkerThread::pageText(const CzzException& failure)
{
    const bool paths = (failure.code() >= 2052 && failure.code() <= 2054)
                       || failure.sourceFile() == "zz_thread_safe_config" || failure.sourceFile() == "zz_file";
    if (!paths)
        return failure.text();
    if (!dynamic_cast<const CzzLogException*>(&failure))
        log_.log(4, failure.code(), failure.line(), failure.sourceFile().c_str(), "%s", failure.text().c_str());
    return "Internal server error";
}

void CzzWorkerThread::replyBusy(const std::string& text)
{
    // A full table is a passing state: clients and balancers are told to come back.
    const int unavailable = 8;
    const CzzReplyHeaders retry{{"Retry-After", "60"}};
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
        CzzReplyHeaders headers = replyHeaders(contentType(4), static_cast<long>(body.used()));
        headers.insert(retry.begin(), retry.end());
        send(takeRequest(), unavailable, body, headers, "");
    }
}

namespace
{
// Inside the CGI prefix, a file whose extension has an interpreter is a
// program as the script extensions are.
bool hasInterpreter(const std::string& rest)
{
    for (size_t start = 0; start < rest.size();) {
        const size_t end = std::min(rest.find('/', start), rest.size());
        const size_t dot = rest.rfind('.', end - 1);
        if (dot != std::string::npos && dot >= start && dot + 1 < end &&
            !getConfig().cgi_interpreters(rest.substr(dot + 1, end - dot - 1)).empty())
            return true;
        start = end + 1;
    }
    return false;
}

// Where the program's name begins in the URL, npos when the URL asks for a
// file: outside the CGI prefix nothing is a program, and a query string is the
// page's own (a cache-busting version, say); inside it a POST is always for a
// program, otherwise only a query string, a script extension or an
// interpreter's extension makes one.
size_t programStart(int command, const std::string& url)
{
    const std::string path = url.substr(0, url.find('?'));
    const std::string prefix = cgiPrefix();
    const size_t p = path.find(prefix);
    if (p == std::string::npos)
        return std::string::npos;
    const size_t from = p + prefix.size();
    if (command != CzzHttpRequest::kPost && !isDynamic(url) && !hasInterpreter(path.substr(from)))
        return std::string::npos;
    return from;
}
}  // namespace


size_t CzzWorkerThread::programFrom() const
{
    if (!m_programFrom)
        m_programFrom = programStart(m_request->command(), m_request->url());
    return *m_programFrom;
}

bool CzzWorkerThread::quick() const
{
    try {
        // A file outside the programs, without credentials to check; the
        // health answer may wait for a pool.
        return m_request && !getConfig().auth() && !CzzHealthCheck::asks(*m_request)
               && programFrom() == std::string::npos;
    } catch (...) {
        // A setting that cannot be read fails in run(), with its error page.
        return false;
    }
}

void CzzWorkerThread::dispatch()
{
    if (CzzHealthCheck::answered(*this, m_request))
        return;
    if (CzzStatusPage::answered(*this, m_request))
        return;
    if (!authenticate())
        return;
    const int command = m_request->command();
    const int contentKind = m_request->contentKind();
    const std::string url = m_request->url();
    const size_t q = url.find('?');
    const std::string path = url.substr(0, q);
    const size_t from = programFrom();
    if (from == std::string::npos) {
        serveFile(url);
        return;
    }
    if (command == CzzHttpRequest::kNone)
        throw CzzLogException(163, kFile, 404, "Request method not supported");

    // A service's script name: for a POST the URL up to its end, "?" and all.
    // A POST's query is its body, which the request keeps: it is not copied.
    std::string script, urlQuery;
    const std::string* queryText = &urlQuery;
    if (command == CzzHttpRequest::kPost) {
        script = url.substr(from);
        queryText = &m_request->parameters();
    } else if (q == std::string::npos) {
        script = url.substr(from);
        urlQuery = url;
    } else {
        script = url.substr(from, q - from);
        urlQuery = url.substr(q + 1);
    }
    log_.log(0, 0, 165, kFile, "Checking script: %s", script.c_str());
    const std::string& query = *queryText;

    const bool multipartPost = command == CzzHttpRequest::kPost && contentKind == CzzHttpRequest::kMultipart;
    const bool dll = script.find(".dll") != std::string::npos;
    if (command == CzzHttpRequest::kHead && (dll || script.find(".class") != std::string::npos))
        throw CzzLogException(163, kFile, 404, "Request method not supported");
    if (dll) {
        m_request->setSource(CzzMetrics::kNative);
        if (multipartPost)
            throw CzzLogException(170, kFile, 404, "Multipart type encoding not supported for fast-CGI");
        callDllService(script, query);
    } else if (script.find(".class") != std::string::npos) {
        m_request->setSource(CzzMetrics::kJava);
        if (multipartPost)
            throw CzzLogException(177, kFile, 404, "Multipart type encoding not supported for fast-CGI");
        callJavaService(script, query);
    } else {
        m_request->setSource(CzzMetrics::kCgi);
        runCgi(path, from, query);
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
    if (const size_t from = programFrom(); from != std::string::npos)
        url.erase(0, from - cgiPrefix().size());
    if (config.isNoAuth(url))
        return true;
    // A missing header reads as "", which does not decode either.
    const std::string& header = m_request->headerValue("authorization");
    char decoded[100] = {};
    const std::string credentials = header.size() > 6 ? header.substr(6) : std::string();
    size_t length = 0;
    if (!decodeBase64(credentials, decoded, sizeof decoded, length)) {
        sendUnauthorized();
        return false;
    }
    // user-id ":" password, split at the first colon: the password may hold
    // colons, and every byte of it counts (zero bytes too).
    const std::string text(decoded, length);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        sendUnauthorized();
        return false;
    }
    std::string user = text.substr(0, colon);
    const std::string password = text.substr(colon + 1);
    if (unusableUserName(user) || password.empty()) {
        sendUnauthorized();
        return false;
    }
    // A name beyond ASCII is looked up as sent and as the 1252 of its UTF-8;
    // it goes on as [users] writes it.
    std::string stored;
    const std::string cp1252 = zzUtf8ToCp1252(user);
    for (const std::string& name : {user, cp1252}) {
        try {
            stored = config.users(name, &user);
            break;
        } catch (const CzzException&) {
        }
        if (cp1252 == name)
            break;  // an ASCII name has no other spelling
    }
    if (!passwordMatches(stored, password)) {
        sendUnauthorized();
        return false;
    }
    m_userName = user;
    m_request->setAuthenticatedUser(m_userName);
    return true;
}

void CzzWorkerThread::sendUnauthorized()
{
    static const char kPage[] = "<html><h1><b>Authorization required</b></h1></html>";
    CzzBuffer body(1024);
    body.append(kPage, sizeof kPage - 1);
    CzzReplyHeaders headers{
        {"date", dateText()},
        {"server", "zoduzuviz/1.0"},
        {"connection", "close"},
        {"WWW-Authenticate", "Basic realm=\"kesto\", charset=\"UTF-8\""},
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
    std::string base = root + "\\";
    // A segment that names no alias is a missing file like any other.
    if (!rootSegment && !config.find("alias", segment, base)) {
        log_.log(1, 0, __LINE__, kFile, "No alias for '%s'", segment.c_str());
        throwNotFound(1125, url);
    }
    const std::string rest = url.substr(segmentEnd < url.size() ? segmentEnd : url.size());
    std::string name;
    if (leavesBase(rest, rootSegment, &name))
        throwNotFound(1125, url);

    const std::string lang = config.lang();
    const std::string skin = config.skin();
    // A base beginning with a backslash lies below the document root.
    const std::string head = decodeLetters(!base.empty() && base[0] == '\\' ? root + base : base);
    const std::string skinFolder = head + "\\" + decodeLetters(lang + "\\" + skin);
    std::string path = skinFolder + "\\" + name;
    log_.log(1, 0, 1203, kFile, "SKIN: %s", path.c_str());
    if (folderPresent(skinFolder) && CzzFile(path).exists())
        return path;
    const std::string langFolder = head + "\\" + decodeLetters(lang);
    path = langFolder + "\\" + name;
    log_.log(1, 0, 1220, kFile, "LANG: %s", path.c_str());
    if (folderPresent(langFolder) && CzzFile(path).exists())
        return path;
    return head + name;
}

bool CzzWorkerThread::redirectFolder(const std::string& url, const std::string& query, const std::string& path)
{
    // A URL that already ends in "/" has been given its index.html.
    if (url.empty() || isSeparator(url.back()) || url.compare(0, 1, "/") != 0)
        return false;
    std::string target;
    const bool aliasName = url.find('/', 1) == std::string::npos && getConfig().find("alias", url, target);
    if (!aliasName && zzPathStatus(path.c_str()) != zzFolder)
        return false;
    // The Location is the client's own URL: nothing in it may end the header
    // line, and "//" or "/\" would name another host.
    const std::string location = url + "/" + query;
    for (unsigned char c : location)
        if (c < 0x21 || c == 0x7F)
            return false;
    if (url.size() > 1 && isSeparator(url[1]))
        return false;
    const std::string page = errorPage(statusText(kMovedPermanently));
    CzzBuffer body(static_cast<int>(page.size()));
    body.append(page.data(), static_cast<int>(page.size()));
    CzzReplyHeaders headers = replyHeaders("text/html", static_cast<long>(page.size()));
    headers.emplace("location", location);
    log_.log(1, 0, __LINE__, kFile, "Folder: %s", location.c_str());
    send(takeRequest(), kMovedPermanently, body, headers, "");
    return true;
}

void CzzWorkerThread::serveFile(std::string url, int status, const CzzReplyHeaders& extra)
{
    // The query of a static URL plays no part in finding the file.
    std::string query;
    const size_t q = url.find('?');
    if (q != std::string::npos) {
        query = url.substr(q);
        url.erase(q);
    }
    const std::string asked = url;
    const std::string path = resolvePath(url);
    // A page that stands in for another answer (the busy page) is never
    // conditional or partial; a part is sent from the file itself.
    const bool plain = status == 1 && extra.empty();
    if (plain && m_request->headerValue("range").empty()) {
        const CzzSmallFiles::Kept kept = CzzSmallFiles::shared().find(path);
        if (kept.body) {
            const CzzReplyHeaders headers = fileHeaders(url, kept.body->used(), kept.mtime, extra);
            if (!CzzStaticConditional::answered(*this, m_request, headers, kept.mtime))
                send(takeRequest(), status, *kept.body, headers, "");
            return;
        }
    }
    CzzFile file(path);
    try {
        file.open("rb");
    } catch (const CzzException&) {
        if (redirectFolder(asked, query, path))
            return;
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
    const int64_t mtime = file.openMtime();
    const CzzReplyHeaders headers = fileHeaders(url, size, mtime, extra);
    if (plain && CzzStaticConditional::answered(*this, m_request, headers, mtime))
        return;
    if (plain && CzzStaticRange::answered(*this, m_request, headers, file.descriptor(), size))
        return;
    if (size >= kSentFromFile) {
        sendFile(takeRequest(), status, headers, file.descriptor(), 0, static_cast<int>(size));
        return;
    }
    // Read straight into a body of the file's size.
    auto body = std::make_shared<CzzBuffer>(static_cast<int>(size), 10240);
    if (size > 0)
        body->commit(static_cast<int>(file.read(body->data(), static_cast<size_t>(size))));
    file.close();
    CzzSmallFiles::shared().offer(file.path(), file.openStamp(), mtime, body);
    send(takeRequest(), status, *body, headers, "");
}

CzzReplyHeaders CzzWorkerThread::fileHeaders(const std::string& url, int64_t size, int64_t mtime,
                                             const CzzReplyHeaders& extra)
{
    std::string extension;
    for (size_t i = url.size(); i-- > 1;) {
        if (url[i] == '.') {
            extension = url.substr(i + 1);
            break;
        }
    }
    CzzReplyHeaders headers = replyHeaders(CzzContentTypes::of(extension), static_cast<long>(size));
    headers.emplace("accept-ranges", "bytes");
    headers.emplace("last-modified", lastModified(mtime));
    headers.insert(extra.begin(), extra.end());
    return headers;
}

std::string CzzWorkerThread::lastModified(int64_t mtime)
{
    // Most replies of a thread are of a few files: the text of the last time is kept.
    thread_local int64_t cachedAt = -2;
    thread_local std::string cached;
    if (mtime != cachedAt) {
        cached = CzzHttpDate::format(mtime);
        cachedAt = mtime;
    }
    return cached;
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
