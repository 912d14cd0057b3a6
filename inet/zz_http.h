// A small HTTP/1.0 client: one request at a time, built line by line, sent
// over one client socket, the whole reply read until the server closes.
//
// Calling order for one request: requestLine, header..., endOfHeaders, send,
// receiveReply. An object may make several requests one after the other; each
// reply replaces the reply lines. The object owns its request buffer, its
// socket and the reply while it is parsed, and is used by one thread.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "base/zz_buffer.h"

class CzzSocket;

class CzzHttpClient {
public:
    CzzHttpClient(const std::string& host, const std::string& port, const std::string& agentComment,
                  unsigned short sendTimeout, unsigned short receiveTimeout);
    virtual ~CzzHttpClient();
    CzzHttpClient(const CzzHttpClient&) = delete;
    CzzHttpClient& operator=(const CzzHttpClient&) = delete;

    // Starts a new request; blanks in the path are sent as %20.
    void requestLine(const char* method, const std::string& path);
    // One header line, printf-style; the line end is added.
    void header(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void endOfHeaders();
    // Connects and sends the request; throws CzzSockException or "Send failed".
    void send();
    // Reads the reply until the server closes, hands its body to body() and
    // throws the status as code for 300 or more; returns the bytes received.
    int receiveReply();

    int contentLength() const { return m_contentLength; }
    // Reply lines by number from 0 (the status line), without their line ends.
    const std::map<short, std::string>& replyLines() const { return m_replyLines; }
    const std::string& localHostName() const { return m_localHostName; }
    const std::string& agentComment() const { return m_agentComment; }

protected:
    // Called once per reply with the body's place in replyBytes().
    virtual void body(int position, int length);
    // The reply while it is parsed (valid only inside body()).
    const char* replyBytes() const;

private:
    void parseReply();

    int m_contentLength = 0;
    std::unique_ptr<CzzBuffer> m_request;
    std::unique_ptr<CzzBuffer> m_reply;
    std::string m_host;
    std::string m_localHostName;
    std::string m_port;
    std::string m_agentComment;
    std::unique_ptr<CzzSocket> m_socket;
    unsigned short m_sendTimeout;
    unsigned short m_receiveTimeout;
    std::map<short, std::string> m_replyLines;
};
