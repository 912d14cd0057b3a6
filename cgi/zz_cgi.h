// CzzCgi: the request a CGI program receives, as named variables.
//
// Construction reads REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE and
// CONTENT_LENGTH from an environment and, for a POST, the body from standard
// input; it decodes form data into the map or hands a multipart body to
// CzzMimeBody. Constructor failures are CzzLogException 4711. The object owns the
// body bytes and the multipart body and is read-only once made.
//
// A CGI program reads its own process environment. The server hands each call
// an environment of its own making instead, so that no thread ever changes the
// process's environment under another's getenv; such an object may be made on
// any thread without a lock as long as it reads no body. The server also bounds
// the number of variables: decoding stops at the first name beyond it, so a
// request of a million names costs no more than one of that many.
#pragma once
#include "cgi/zz_mime_body.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

class CzzCgi
{
public:
    // The variables of the process environment.
    CzzCgi();
    // The variables of environment (name to text; the texts need only outlive
    // the construction); a name it lacks is unset. At most maxVariables
    // variables are decoded (see cutShort()).
    explicit CzzCgi(const std::map<std::string, const char*>& environment, size_t maxVariables = kAnyNumber);
    virtual ~CzzCgi();
    CzzCgi(const CzzCgi&) = delete;
    CzzCgi& operator=(const CzzCgi&) = delete;

    // A copy of the variable's value; for a multipart body the element of that
    // (lower-case) name. A missing variable is CzzException 4711 (not logged).
    virtual std::string value(const std::string& name);

    static constexpr size_t kAnyNumber = static_cast<size_t>(-1);

    // All decoded form variables (empty for a multipart body).
    const std::map<std::string, std::string>& variables() const { return variables_; }
    // The same, handed over: the object keeps none.
    std::map<std::string, std::string> takeVariables() { return std::move(variables_); }
    // True when the form data held a name beyond maxVariables: its decoding
    // stopped there, the variables are those of the names before it.
    bool cutShort() const { return cutShort_; }
    const std::string& contentType() const { return contentType_; }
    const std::string& requestMethod() const { return requestMethod_; }
    int32_t contentLength() const { return contentLength_; }
    // The multipart body, null for any other request. The files it saved go
    // with this object unless the program keeps them (CzzMimeBody::keepFile).
    CzzMimeBody* multipartBody() const { return multipart_.get(); }

    // Form data (a query string or an url-encoded body) decoded into vars: split
    // at "&", "+" as blank, %XX escapes, name before the first "="; the last
    // occurrence of a name wins. Stops, answering false, at the first name that
    // would make vars hold more than maxVariables.
    static bool decodeForm(const char* text, size_t count, std::map<std::string, std::string>& vars,
                           size_t maxVariables = kAnyNumber);

private:
    // Construction from the four variables; null stands for an unset one.
    void read(const char* method, const char* length, const char* type, const char* query);
    // Up to contentLength_ bytes of standard input, fewer when it ends first.
    void readBody();

    std::string contentType_;
    std::string requestMethod_;
    std::string body_;  // std::string keeps the terminating zero behind the bytes
    int32_t contentLength_ = 0;
    size_t maxVariables_ = kAnyNumber;
    bool cutShort_ = false;
    std::map<std::string, std::string> variables_;
    std::unique_ptr<CzzMimeBody> multipart_;
};
