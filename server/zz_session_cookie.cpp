#include "server/zz_session_cookie.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_uuid.h"

namespace
{
const char* const kFile = "zz_session_cookie";
}

CzzSessionCookie::CzzSessionCookie(const std::string& name, const std::string& path, bool secure)
    : name_(name), path_(path), secure_(secure)
{
    UUID uuid;
    if (UuidCreate(&uuid) != RPC_S_OK || UuidToStringA(&uuid, &generated_) != RPC_S_OK)
        throw CzzLogException(__LINE__, kFile, 4711, "Couldn't create a session id");
    value_ = reinterpret_cast<const char*>(generated_);
    log_.log(0, 0, __LINE__, kFile, "Created new session cookie %s", value_.c_str());
}

CzzSessionCookie::CzzSessionCookie(const std::string& header)
{
    const size_t eq = header.find('=');
    if (eq == std::string::npos)
        throw CzzLogException(__LINE__, kFile, 500, zzFormat("Invalid cookie '%s'", header.c_str()));
    // A browser sends every cookie of the host in this one header ("lang=en;
    // KESTO_SESSION=id"): the session's own pair is read wherever it stands.
    // Another cookie's value names no session, or every visitor with
    // "lang=de" would share the session "de".
    name_ = kName;
    for (size_t at = header.find(kName); at != std::string::npos; at = header.find(kName, at + 1)) {
        const size_t from = at + std::char_traits<char>::length(kName);
        if ((at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') || from >= header.size() ||
            header[from] != '=')
            continue;
        const size_t end = header.find(';', from);
        value_ = header.substr(from + 1, end == std::string::npos ? std::string::npos : end - from - 1);
        break;
    }
    log_.log(0, 0, __LINE__, kFile, "Got session cookie %s", value_.c_str());
}

CzzSessionCookie::~CzzSessionCookie()
{
    // Null after parsing a header; otherwise the RPC runtime's string, of which value_ holds its
    // own copy.
    if (generated_)
        RpcStringFreeA(&generated_);
}

std::string CzzSessionCookie::toHeader() const
{
    return name_ + "=" + value_ + "; path=" + path_ + "; HttpOnly; SameSite=Lax" + (secure_ ? "; Secure" : "");
}

bool CzzSessionCookie::isSessionId(const std::string& value)
{
    if (value.empty() || value.size() > 39)
        return false;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
    return true;
}
