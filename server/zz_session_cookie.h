// CzzSessionCookie: the session id between client and server.
//
// Made per request: from the request's Cookie header when it has one, else new
// with a freshly generated id. The value is the session id; toHeader() is the
// reply's Set-Cookie value. Only the kName pair of a header names a session.
// One object belongs to one request thread.
#pragma once
#include "base/zz_log.h"

#include <string>

class CzzSessionCookie
{
public:
    // A new cookie with a random 36-character id; secure adds the Secure
    // attribute (a site the client reaches over HTTPS only).
    CzzSessionCookie(const std::string& name, const std::string& path, bool secure = false);
    // The name of the session's cookie.
    static constexpr const char* kName = "KESTO_SESSION";

    // The whole Cookie header: the value of its kName pair (up to the next
    // ";"); without one the value is empty (the other cookies of a site name
    // no session). A header without "=" is CzzLogException 500 "Invalid
    // cookie '%s'".
    explicit CzzSessionCookie(const std::string& header);
    virtual ~CzzSessionCookie();
    CzzSessionCookie(const CzzSessionCookie&) = delete;
    CzzSessionCookie& operator=(const CzzSessionCookie&) = delete;

    const std::string& getValue() const { return value_; }
    // "name=value; path=path; HttpOnly; SameSite=Lax", "; Secure" behind
    // for a secure cookie: no script of a page reads the id, and no other
    // site's page sends it along.
    std::string toHeader() const;

    // True for a value that can name a session: 1 to 39 characters of the
    // generated ids' alphabet (0-9, a-f and "-").
    static bool isSessionId(const std::string& value);

private:
    std::string name_;
    std::string path_;
    std::string value_;
    bool secure_ = false;
    CzzLog log_;
    unsigned char* generated_ = nullptr;
};
