#include "inet/zz_http_request.h"
#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "cgi/zz_mime_body.h"
#include "sock/zz_socket.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace {

const char* const kFile = "inet/zz_http_request";

// The Base64 value of a character, -1 for none.
int base64Value(char c)
{
    // Each range continues where the one before ends: 'a' gives 26, '0' gives 52. '=' gives -1, so
    // the decoder tests for padding first.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The command of a method word (any case); kNone for another.
int commandOf(std::string_view word)
{
    auto is = [word](std::string_view upper) {
        if (word.size() != upper.size())
            return false;
        for (size_t i = 0; i < word.size(); ++i)
            if ((word[i] >= 'a' && word[i] <= 'z' ? word[i] - 32 : word[i]) != upper[i])
                return false;
        return true;
    };
    if (is("GET"))
        return CzzHttpRequest::kGet;
    if (is("POST"))
        return CzzHttpRequest::kPost;
    if (is("HEAD"))
        return CzzHttpRequest::kHead;
    return CzzHttpRequest::kNone;
}

// A header line that names an encoding anywhere in it selects its kind, the
// form encoding last; true when it named one.
bool selectsContentKind(std::string_view line, int& kind)
{
    bool named = false;
    if (line.find("multipart/form-data") != std::string_view::npos) {
        kind = CzzHttpRequest::kMultipart;
        named = true;
    }
    if (line.find("application/x-www-form-urlencoded") != std::string_view::npos) {
        kind = CzzHttpRequest::kFormUrlEncoded;
        named = true;
    }
    return named;
}

} // namespace

const char* CzzHttpRequest::commandName(int command)
{
    switch (command) {
    case kGet: return "GET";
    case kPost: return "POST";
    case kHead: return "HEAD";
    default: return "<not supported>";
    }
}

const char* CzzHttpRequest::contentKindName(int kind)
{
    switch (kind) {
    case kFormUrlEncoded: return "application/x-www-form-urlencoded";
    case kMultipart: return "multipart/form-data";
    default: return "<not supported>";
    }
}

int32_t CzzHttpRequest::nowMilliseconds()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    // Only the low 32 bits are kept, so the value starts over about every 49.7 days and can be
    // negative.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

CzzHttpRequest::CzzHttpRequest(std::unique_ptr<CzzBuffer> message, std::unique_ptr<CzzSocket> connection)
    : message_(std::move(message)),
      peerAddress_(connection ? connection->host() : std::string()),
      connection_(std::move(connection))
{
    // On a throw the members go, closing the connection.
    std::string contentTypeLine;
    size_t headerEnd = readLines(contentTypeLine, true);
    const char* body = message_->data() + headerEnd;
    size_t bodyCount = static_cast<size_t>(message_->used()) - headerEnd;

    if (command_ == kPost && contentKind_ == kMultipart) {
        // Nothing reads these files after the request: they go with it. A body
        // that cannot be read is answered, with the connection kept for it.
        try {
            multipartBody_ = std::make_unique<CzzMimeBody>(body, static_cast<int>(bodyCount), contentTypeLine,
                                                           CzzMimeBody::kRemoveFiles);
        } catch (const CzzLogException&) {
            bodyFailure_ = 400;
        } catch (const CzzException& failure) {
            // A file that could not be saved: the server's failure, not the client's.
            CzzLogException(failure.line(), failure.sourceFile(), failure.code(), failure.text());
            bodyFailure_ = 500;
        }
    } else if (command_ == kPost) {
        // Every byte the request carries, zero bytes included: a binary body reaches a program whole.
        parameters_.assign(body, bodyCount);
    } else if (command_ == kGet || command_ == kHead) {
        parameters_ = url_;
    }
    if (command_ == kGet && contentKind_ == kMultipart)
        throw CzzLogException(138, kFile, 4711, "Invalid combination of command and content-type");
}

CzzHttpRequest::CzzHttpRequest(std::unique_ptr<CzzBuffer> message, std::unique_ptr<CzzSocket> connection,
                               HeaderOnly)
    : message_(std::move(message)),
      peerAddress_(connection ? connection->host() : std::string()),
      connection_(std::move(connection))
{
    std::string contentTypeLine;
    readLines(contentTypeLine, false);
}

int CzzHttpRequest::refusalStatus(const char* data, size_t size)
{
    const void* lf = std::memchr(data, '\n', size);
    if (!lf)
        return 0;
    const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
    // As the lines are read: the byte before the line feed is not the line's.
    const std::string_view line(data, end > 0 ? end - 1 : 0);
    if (line.find("HTTP/") == std::string_view::npos)
        return 400;
    const int command = commandOf(line.substr(0, line.find(' ')));
    if (command == kNone)
        return 501;
    if (command != kGet)
        return 0;
    // A GET cannot carry a multipart body.
    int kind = kFormUrlEncoded;
    for (size_t start = end + 1; start < size;) {
        const void* hit = std::memchr(data + start, '\n', size - start);
        if (!hit)
            break;
        const size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - data);
        selectsContentKind(std::string_view(data + start, lf > start ? lf - start - 1 : 0), kind);
        if (lf + 2 < size && data[lf + 1] == '\r' && data[lf + 2] == '\n')
            break;
        start = lf + 1;
    }
    return kind == kMultipart ? 400 : 0;
}

std::unique_ptr<CzzSocket> CzzHttpRequest::releaseConnection()
{
    return std::move(connection_);
}

CzzHttpRequest::~CzzHttpRequest()
{
    // multipartBody_ was built on bytes inside message_, so it goes first. The connection closes
    // last, when the rest is already released.
    multipartBody_.reset();
    message_.reset();
    connection_.reset();
}

size_t CzzHttpRequest::readLines(std::string& contentTypeLine, bool strict)
{
    const char* data = message_->data();
    const size_t used = static_cast<size_t>(message_->used());
    size_t start = 0;
    bool first = true;
    while (start < used) {
        const void* hit = std::memchr(data + start, '\n', used - start);
        if (!hit)
            break;
        size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - data);
        // The byte before the line feed is the carriage return of CR LF.
        std::string_view line(data + start, lf > start ? lf - start - 1 : 0);
        if (first) {
            readRequestLine(line, strict);
            first = false;
        } else {
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (char& c : name)
                    c = zzLower(c);
                // One character after the colon is skipped, whatever it is; a
                // line that ends at its colon has an empty value.
                std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
                headers_[std::move(name)] = value;
            }
            if (selectsContentKind(line, contentKind_))
                contentTypeLine = line;
            if (lf + 2 < used && data[lf + 1] == '\r' && data[lf + 2] == '\n')
                return lf + 3;
        }
        start = lf + 1;
    }
    return 0;
}

void CzzHttpRequest::readRequestLine(std::string_view line, bool strict)
{
    size_t http = line.find("HTTP/");
    if (http == std::string_view::npos && strict)
        throw CzzLogException(217, kFile, 4711, "This is not HTTP!");
    if (http != std::string_view::npos)
        protocol_ = line.substr(http);

    size_t blank = line.find(' ');
    std::string_view word = line.substr(0, blank);
    command_ = commandOf(word);
    if (command_ == kNone && strict)
        throw CzzLogException(230, kFile, 4711, zzFormat("Invalid command '%s'", std::string(word).c_str()));

    if (blank != std::string_view::npos) {
        size_t next = line.find(' ', blank + 1);
        url_ = line.substr(blank + 1, next == std::string_view::npos ? std::string_view::npos : next - blank - 1);
    }
}

const std::string& CzzHttpRequest::headerValue(const std::string& name) const
{
    static const std::string* none = new std::string;  // never destroyed: workers outlive main
    auto it = headers_.find(name);
    return it == headers_.end() ? *none : it->second;
}

std::string CzzHttpRequest::authorizationUser() const
{
    if (!authenticatedUser_.empty())
        return authenticatedUser_;
    const std::string& value = headerValue("authorization");
    if (value.size() <= 6)
        return std::string();
    // Past the scheme word and its blank; blanks around the Base64 ignored.
    std::string_view text(value);
    text.remove_prefix(6);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);

    constexpr size_t kMax = 99;
    char decoded[kMax];
    size_t count = 0;
    unsigned bits = 0;
    int held = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = base64Value(c);
        if (v < 0 || padding)
            return std::string();  // not Base64
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            if (count < kMax)
                decoded[count++] = static_cast<char>((bits >> held) & 0xff);
        }
    }
    std::string_view user(decoded, count);
    size_t colon = user.find(':');
    return std::string(user.substr(0, colon));
}
