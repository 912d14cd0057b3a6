/*
 * Turns one CGI request into named values. Both constructors fetch the same four variables, from
 * the process or from a given map, and pass them to read, which picks the path by method. A GET
 * decodes its query string at once; a POST first has its body collected by readBody, then decoded
 * as a form or parsed as multipart. The content type stored on the way later tells value whether
 * to look in the variable map or in the multipart body.
 */
#include "cgi/zz_cgi.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kFile = "zz_cgi";
const char* const kFormEncoded = "application/x-www-form-urlencoded";
const char* const kMultipart = "multipart/form-data";

// "+" as blank and %XX as its byte; a "%" without two hex digits stays, and
// decoded bytes are not looked at again. Returns the decoded length; out holds
// at least count bytes.
size_t decodeSegment(const char* p, size_t count, char* out)
{
    char* o = out;
    for (size_t i = 0; i < count; ++i) {
        char c = p[i];
        if (c == '+') {
            *o++ = ' ';
        } else if (c == '%' && i + 2 < count && zzHexValue(p[i + 1]) >= 0 && zzHexValue(p[i + 2]) >= 0) {
            *o++ = static_cast<char>(zzHexValue(p[i + 1]) * 16 + zzHexValue(p[i + 2]));
            // Passes over both hex digits, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            *o++ = c;
        }
    }
    return static_cast<size_t>(o - out);
}

}  // namespace

// Splits at "&" before decoding, so an escaped %26 stays inside its value. A name without "=" gets
// itself as value: "a=1&b&a=2" gives a=2 and b=b. An empty text or segment still counts as a
// variable, with an empty name and value.
bool CzzCgi::decodeForm(const char* text, size_t count, std::map<std::string, std::string>& vars,
                        size_t maxVariables)
{
    // One block for the decoded segment, reused; the map gets texts of their
    // exact size.
    std::string decoded;
    size_t start = 0;
    for (;;) {
        const void* amp = std::memchr(text + start, '&', count - start);
        size_t end = amp ? static_cast<const char*>(amp) - text : count;
        // Decoding never lengthens a segment, so its raw size is enough room; the buffer only
        // grows, and length marks what is valid in it.
        if (decoded.size() < end - start)
            decoded.resize(end - start);
        const size_t length = decodeSegment(text + start, end - start, decoded.data());
        const char* const d = decoded.data();
        const char* const eq = static_cast<const char*>(std::memchr(d, '=', length));
        std::string name(d, eq ? static_cast<size_t>(eq - d) : length);
        auto it = vars.lower_bound(name);
        const bool known = it != vars.end() && it->first == name;
        // Only a new name can hit the limit. With a maximum of 2, "a=1&b=2&a=3&c=4" still updates
        // a to 3 and stops at c.
        if (!known && vars.size() >= maxVariables)
            return false;
        // Copied from name here, before name is moved into the map below.
        std::string value = eq ? std::string(eq + 1, d + length) : name;
        if (known)
            it->second = std::move(value);
        else
            vars.emplace_hint(it, std::move(name), std::move(value));
        if (!amp)
            return true;
        start = end + 1;
    }
}

CzzCgi::CzzCgi()
{
    read(std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_LENGTH"), std::getenv("CONTENT_TYPE"),
         std::getenv("QUERY_STRING"));
}

CzzCgi::CzzCgi(const std::map<std::string, const char*>& environment, size_t maxVariables)
    : maxVariables_(maxVariables)
{
    // Null for a missing name, as getenv answers, so read treats both sources alike.
    auto get = [&](const char* name) -> const char* {
        auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second;
    };
    read(get("REQUEST_METHOD"), get("CONTENT_LENGTH"), get("CONTENT_TYPE"), get("QUERY_STRING"));
}

void CzzCgi::read(const char* method, const char* length, const char* type, const char* query)
{
    if (!method)
        throw CzzLogException(35, kFile, 4711, "The request method can not be determined");
    requestMethod_ = method;

    if (requestMethod_ == "POST") {
        if (!type)
            throw CzzLogException(43, kFile, 4711, "The content type can not be determined");
        if (!length)
            throw CzzLogException(46, kFile, 4711, "The length of request can not be determined");
        contentLength_ = zzDecimal(length);
        contentType_ = type;
        // Without a body the type is not checked; variables_ stays empty and multipart_ null.
        if (contentLength_ < 1)
            return;
        // Linux makes no difference between text and binary mode on standard input
        if (contentType_.find(kFormEncoded) != std::string::npos) {
            readBody();
            cutShort_ = !decodeForm(body_.data(), body_.size(), variables_, maxVariables_);
        } else if (contentType_.find(kMultipart) != std::string::npos) {
            readBody();
            multipart_ = std::make_unique<CzzMimeBody>(body_.data(), static_cast<int>(body_.size()), contentType_);
        } else {
            throw CzzLogException(80, kFile, 4711, zzFormat("Unknown content-type '%s'", contentType_.c_str()));
        }
    } else if (requestMethod_ == "GET") {
        if (!query)
            throw CzzLogException(88, kFile, 4711, "No QUERY_STRING");
        // Makes value look in variables_ for a GET too.
        contentType_ = kFormEncoded;
        cutShort_ = !decodeForm(query, std::strlen(query), variables_, maxVariables_);
    } else {
        throw CzzLogException(94, kFile, 4711,
                              zzFormat("Unsupported REQUEST_METHOD = '%s'", requestMethod_.c_str()));
    }
}

CzzCgi::~CzzCgi() = default;

void CzzCgi::readBody()
{
    // Grown as the bytes arrive, so an announced length that never comes
    // costs no memory
    const size_t wanted = static_cast<size_t>(contentLength_);
    size_t got = 0;
    while (got < wanted) {
        // The first two pieces are at most 65536 bytes, then the size doubles: 200000 bytes arrive
        // as 65536, 65536 and 68928.
        size_t piece = std::min<size_t>(wanted - got, got < 65536 ? 65536 : got);
        body_.resize(got + piece);
        size_t n = std::fread(body_.data() + got, 1, piece, stdin);
        got += n;
        if (n < piece)
            break;
    }
    // Cuts the unfilled tail, so body_.size() is what really arrived, while contentLength_ keeps
    // the announced number.
    body_.resize(got);
}

std::string CzzCgi::value(const std::string& name)
{
    if (contentType_.find(kMultipart) == std::string::npos) {
        auto it = variables_.find(name);
        if (it == variables_.end())
            throw CzzException(116, kFile, 4711,
                               zzFormat("Variable '%s' doesn't exist (%s)", name.c_str(), contentType_.c_str()));
        return it->second;
    }
    // Reached for a multipart request whose announced length was below 1.
    if (!multipart_)
        throw CzzException(128, kFile, 4711,
                           zzFormat("Variable '%s' doesn't exist (%s)", name.c_str(), contentType_.c_str()));
    return multipart_->element(name);
}
