// CzzHttpServer: the server side of HTTP/1.0 on the wire.
//
// Listening form (the listener): owns the listening socket and one or more
// readers on it; each reads whole requests from the connections it accepted, all
// at once on the thread that uses it, so a slow client holds up no other;
// receiveRequest() hands out the next one that is complete. Reply-only form (a
// base of each worker): writes and sends replies. The access log is not owned
// and may be absent. Each reader is used by one thread at a time, and every
// reader accepts new connections; the reply operations of different objects
// run concurrently.
#pragma once
#include "base/zz_log.h"
#include "inet/zz_http_request.h"
#include "inet/zz_trusted_proxies.h"
#include "platform/zz_types.h"
#include "platform/zz_winsock.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

class CzzAccessLog;
class CzzBuffer;
class CzzSocket;
class CzzRequestReader;
class CzzReplySender;

// Reply header lines, name -> value: they go out in the names' byte order, and
// the lines of one name (two Set-Cookie lines) in the order they were added.
typedef std::multimap<std::string, std::string> CzzReplyHeaders;

class CzzHttpServer
{
public:
    // Status indexes: 0 "100 Info", 1 "200 OK", 2 "400 Bad request",
    // 3 "403 Forbidden", 4 "404 Not found", 5 "401 Unauthorized",
    // 6 "500 Internal server error", 7 "<not supported>" (also any index out
    // of range), 8 "503 Service Unavailable", 9 "504 Gateway Timeout" (a
    // program that went silent), 10 "206 Partial Content", 11 "304 Not
    // Modified", 12 "416 Range Not Satisfiable", 13 "301 Moved Permanently".
    static constexpr int kStatusCount = 14;
    static constexpr int kGatewayTimeout = 9;
    static constexpr int kPartialContent = 10;
    static constexpr int kNotModified = 11;
    static constexpr int kRangeNotSatisfiable = 12;
    static constexpr int kMovedPermanently = 13;
    static const char* statusText(int index);
    // The number the access log receives (500 for index 7 and out of range).
    static int statusNumber(int index);
    // Content-type indexes 0 to 11 (11 "<not supported>", also out of range).
    static constexpr int kContentTypeCount = 12;
    static const char* contentType(int index);

    // Listening: starts Winsock, listens on port with the backlog (on address
    // alone when it is not "", see CzzSocket). A
    // connection whose request is not complete requestTimeout seconds after
    // its acceptance is dropped (0: no limit; kFromSettings: the
    // request_timeout setting, and with it request_max_mb, memory_mb and
    // trusted_proxies). readers: how many threads may read requests.
    static constexpr int kFromSettings = -1;
    CzzHttpServer(const std::string& port, int backlog, CzzAccessLog* accessLog,
                  int requestTimeout = kFromSettings, const std::string& address = "", int readers = 1);
    // Reply-only: no socket.
    explicit CzzHttpServer(CzzAccessLog* accessLog);
    virtual ~CzzHttpServer();
    CzzHttpServer(const CzzHttpServer&) = delete;
    CzzHttpServer& operator=(const CzzHttpServer&) = delete;

    // Listening form: blocks until some connection's request is complete and
    // returns it, or nullptr for a connection that closed without a byte or
    // whose request was refused here (answered with refusal(), and logged in
    // the access log). From a trusted proxy the request's peer address is the
    // client its X-Forwarded-For names (CzzTrustedProxies). A
    // connection that fails to read (or takes longer than request_timeout)
    // is closed and a CzzLogException thrown; parse failures pass on.
    virtual std::unique_ptr<CzzHttpRequest> receiveRequest(int reader = 0);
    int readerCount() const { return static_cast<int>(readers_.size()); }
    // By the reader's thread: the reader has no connection it accepted in
    // hand (unread: none whose request is complete; others may still arrive).
    bool readerHoldsNothing(int reader, bool unread = false) const;

    // The reply operations take over the request and destroy it, which closes
    // the connection, or hand it with the reply's rest to the reply sender,
    // which does so when the send ends; they never fail to the caller.
    void reply(std::unique_ptr<CzzHttpRequest> request, int status, int contentTypeIndex,
               const CzzBuffer& body, const std::string& reason);
    // Headers connection, content-length, content-type, date, server.
    void reply(std::unique_ptr<CzzHttpRequest> request, int status, const std::string& contentType,
               const CzzBuffer& body, const std::string& reason);
    // As send, with bytes bytes of the open file descriptor file from offset on
    // as the body, sent from the file (the caller closes it afterwards).
    void sendFile(std::unique_ptr<CzzHttpRequest> request, int status, const CzzReplyHeaders& headers, int file,
                  int64_t offset, int bytes);
    // A 304 carries no body, nor the four bytes behind one.
    void send(std::unique_ptr<CzzHttpRequest> request, int status, const CzzBuffer& body,
              const CzzReplyHeaders& headers, const std::string& reason);
    // As send, with a status line of the caller's: number (three digits) and
    // text, as in "302 Found".
    void sendStatus(std::unique_ptr<CzzHttpRequest> request, int number, const std::string& text,
                    const CzzBuffer& body, const CzzReplyHeaders& headers);
    // Replies the socket buffer does not take at once go to sender (shared
    // with the listener and the other workers) instead of holding this thread;
    // without one they are waited for here.
    void setReplySender(std::shared_ptr<CzzReplySender> sender) { sender_ = std::move(sender); }
    // The error page "<html><h1><b>text</b></h1></html>", text HTML-escaped,
    // as text/html with the status.
    void replyErrorPage(std::unique_ptr<CzzHttpRequest> request, int status, const std::string& text);
    static std::string errorPage(const std::string& text);
    // The whole reply to a request refused before any worker sees it: the
    // status line for the status number (400, 413, 431, 501), the standard
    // headers (and "Allow" for a method not served) and the error page of the
    // status text.
    static std::string refusal(int status, bool methodNotServed = false);

    // The standard headers of reply: connection, content-length, content-type, date, server.
    static CzzReplyHeaders replyHeaders(const std::string& contentType, long length);
    // The current time in the HTTP date format ("Fri, 01 Jan 2027 14:20:38
    // GMT") of the replies' "date" headers.
    static std::string dateText();
    // Listening form: the port listened on (tests listen on "0").
    int localPort() const;

protected:
    // Listening form, while the caller cannot take requests: the milliseconds
    // until the next connection's time-out is due (INFINITE: none), and the
    // dropping of the connections whose time-out has come.
    DWORD msUntilTimeout(int reader = 0) const;
    void dropTimedOut(int reader = 0);

    CzzLog log_;
    CzzAccessLog* accessLog_;
    std::shared_ptr<CzzReplySender> sender_;

private:
    // From a trusted proxy the request's peer becomes the client it forwards for.
    void forwardedClient(CzzHttpRequest& request) const;
    // Sends refusal(status), writes its access-log line and lets the
    // connection linger in the reader it came from.
    void sendRefusal(std::unique_ptr<CzzBuffer> message, std::unique_ptr<CzzSocket> connection, int status,
                     CzzRequestReader& reader);
    // The status line's "200 OK" for a status index, its text replaced by
    // reason when that is not empty.
    static std::string statusLine(int status, const std::string& reason);
    static std::string headText(const std::string& statusLine, const CzzReplyHeaders& headers);
    // Sends head and, unless the request is a HEAD or the status a 304, a body
    // of bodyBytes from body or (body nullptr) the file from offset on, with the
    // "\r\n\r\n" behind it; then the access log line with the status number,
    // and the request goes.
    void deliver(std::unique_ptr<CzzHttpRequest> request, int number, const std::string& head, const CzzBuffer* body,
                 int file, int64_t offset, int bodyBytes);

    // Sends the parts left, waiting while the peer takes bytes; false on a
    // failure or a peer that took nothing for its send time-out. sent counts what went out.
    static bool sendRest(CzzSocket& connection, ZZSEND_PARTS& parts, int64_t& sent);

    std::unique_ptr<CzzSocket> listener_;
    std::vector<std::unique_ptr<CzzRequestReader>> readers_;
    CzzTrustedProxies trustedProxies_;
};
