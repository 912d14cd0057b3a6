// CzzHttpRequest: one HTTP/1.0 request as the server received it, parsed at
// construction.
//
// Owns the message (every byte received), the connection the reply goes out
// on and, for a multipart POST, the multipart body. Built on the listener
// thread, then belongs to exactly one worker; never shared. Destroying it
// closes the connection. Nothing in the URL or the parameters is decoded.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class CzzBuffer;
class CzzSocket;
class CzzMimeBody;

// Header name -> value; request names are lower case, reply headers go out in
// the map's byte order.
typedef std::map<std::string, std::string> CzzHeaderMap;

class CzzHttpRequest
{
public:
    // Commands.
    static constexpr int kGet = 0;
    static constexpr int kPost = 1;
    static constexpr int kHead = 2;
    static constexpr int kNone = 3;
    // Content kinds.
    static constexpr int kFormUrlEncoded = 0;
    static constexpr int kMultipart = 1;

    // "GET", "POST", "HEAD", else "<not supported>".
    static const char* commandName(int command);
    // "application/x-www-form-urlencoded", "multipart/form-data", else "<not supported>".
    static const char* contentKindName(int kind);

    // Takes over both and parses; a failure is a CzzLogException, and the
    // message and the connection (closed) are released.
    CzzHttpRequest(std::unique_ptr<CzzBuffer> message, std::unique_ptr<CzzSocket> connection);
    // A request refused before it was read whole: only its lines are read, and
    // a request line the server does not take (no "HTTP/", another method)
    // leaves command kNone and what could be read of it; never fails.
    struct HeaderOnly {};
    CzzHttpRequest(std::unique_ptr<CzzBuffer> message, std::unique_ptr<CzzSocket> connection, HeaderOnly);

    // The status a request with this header (from its first byte) must be
    // refused with before it is read on: 400 for a request line without
    // "HTTP/", 501 for a method other than GET, POST and HEAD, 400 for a GET
    // with a multipart content type; else 0.
    static int refusalStatus(const char* data, size_t size);
    virtual ~CzzHttpRequest();
    CzzHttpRequest(const CzzHttpRequest&) = delete;
    CzzHttpRequest& operator=(const CzzHttpRequest&) = delete;

    int command() const { return command_; }
    const char* commandName() const { return commandName(command_); }
    int contentKind() const { return contentKind_; }
    const std::string& url() const { return url_; }
    // The URL is path (not empty), with or without a query string.
    bool asksFor(const std::string& path) const
    {
        return !path.empty() && url_.compare(0, path.size(), path) == 0
               && (url_.size() == path.size() || url_[path.size()] == '?');
    }
    const std::string& protocol() const { return protocol_; }
    // GET and HEAD: the URL; POST urlencoded: the body, every byte of it; multipart: "".
    const std::string& parameters() const { return parameters_; }
    const CzzHeaderMap& headers() const { return headers_; }
    const std::string& peerAddress() const { return peerAddress_; }
    CzzSocket* connection() const { return connection_.get(); }
    // The connection taken out, to outlive the record.
    std::unique_ptr<CzzSocket> releaseConnection();
    // nullptr unless a multipart POST whose body could be read.
    CzzMimeBody* multipartBody() const { return multipartBody_.get(); }
    // A multipart body that could not be read (its failure is in the log): 400
    // when it is malformed, 500 when its files could not be saved; else 0.
    int bodyFailure() const { return bodyFailure_; }
    // Milliseconds since 1970 at construction, kept in 32 bits (wraps).
    int32_t arrivalTime() const { return arrivalTime_; }
    const CzzBuffer& message() const { return *message_; }

    // The value under a lower-case name; "" when there is none.
    const std::string& headerValue(const std::string& name) const;
    // The user name of Basic credentials; "" when there is none. Once the
    // credentials were checked, the name of the user they admitted.
    std::string authorizationUser() const;
    void setAuthenticatedUser(const std::string& name) { authenticatedUser_ = name; }

    // The client's address in place of the connection's peer (a proxy's).
    void setPeerAddress(const std::string& address) { peerAddress_ = address; }

    // The current time in the form of arrivalTime().
    static int32_t nowMilliseconds();
    // Milliseconds since arrival, as the access log counts them.
    uint32_t elapsedMs() const { return static_cast<uint32_t>(nowMilliseconds()) - static_cast<uint32_t>(arrivalTime_); }

    // The route the reply is counted under (CzzMetrics::Source, or
    // CzzMetrics::kUncounted); static until the dispatch chooses one.
    int source() const { return source_; }
    void setSource(int source) { source_ = source; }

private:
    // Returns the header end (offset of the body), 0 when no empty line.
    size_t readLines(std::string& contentTypeLine, bool strict);
    void readRequestLine(std::string_view line, bool strict);

    std::unique_ptr<CzzBuffer> message_;
    std::string parameters_;
    std::string peerAddress_;
    int command_ = kNone;
    int contentKind_ = kFormUrlEncoded;
    std::unique_ptr<CzzMimeBody> multipartBody_;
    int bodyFailure_ = 0;
    std::string url_ = "<not found>";
    std::string protocol_;
    CzzHeaderMap headers_;
    int32_t arrivalTime_ = nowMilliseconds();
    int source_ = 0;
    std::unique_ptr<CzzSocket> connection_;
    std::string authenticatedUser_;
};
