// CzzCgi: the request a CGI program receives, as named variables.
//
// Construction reads REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE and
// CONTENT_LENGTH from the process environment and, for a POST, the body from
// standard input; it decodes form data into the map or hands a multipart body to
// CzzMimeBody. Constructor failures are CzzLogException 4711. The object owns the
// body bytes and the multipart body and is read-only once made. The environment
// and standard input are process-wide: a process that has several threads
// (the server) constructs under the lock that guards its environment.
#pragma once
#include "cgi/zz_mime_body.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CzzCgi
{
public:
    CzzCgi();
    virtual ~CzzCgi();
    CzzCgi(const CzzCgi&) = delete;
    CzzCgi& operator=(const CzzCgi&) = delete;

    // A copy of the variable's value; for a multipart body the element of that
    // (lower-case) name. A missing variable is CzzException 4711 (not logged).
    virtual std::string value(const std::string& name);

    // All decoded form variables (empty for a multipart body).
    const std::map<std::string, std::string>& variables() const { return variables_; }
    const std::string& contentType() const { return contentType_; }
    const std::string& requestMethod() const { return requestMethod_; }
    int32_t contentLength() const { return contentLength_; }

    // Form data (a query string or an url-encoded body) decoded into vars: split
    // at "&", "+" as blank, %XX escapes, name before the first "="; the last
    // occurrence of a name wins.
    static void decodeForm(const char* text, size_t count, std::map<std::string, std::string>& vars);

private:
    // Up to contentLength_ bytes of standard input, fewer when it ends first.
    void readBody();

    std::string contentType_;
    std::string requestMethod_;
    std::string body_;  // std::string keeps the terminating zero behind the bytes
    int32_t contentLength_ = 0;
    std::map<std::string, std::string> variables_;
    std::unique_ptr<CzzMimeBody> multipart_;
};
