#include "server/zz_static_range.h"

#include "base/zz_buffer.h"
#include "inet/zz_http_server.h"

namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at text[at...] up to the first other byte; false without
// a digit. A number beyond any file reads as the largest.
bool number(const std::string& text, size_t& at, int64_t& value)
{
    const size_t from = at;
    value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at)
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (text[at] - '0');
    return at > from;
}

size_t skipBlanks(const std::string& text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}
}  // namespace

CzzStaticRange::Range CzzStaticRange::of(const std::string& header, int64_t size)
{
    Range whole;
    static const char kUnit[] = "bytes=";
    if (header.compare(0, sizeof kUnit - 1, kUnit) != 0)
        return whole;
    size_t at = skipBlanks(header, sizeof kUnit - 1);
    int64_t first = -1, last = -1;
    const bool hasFirst = number(header, at, first);
    if (at >= header.size() || header[at] != '-')
        return whole;
    ++at;
    const bool hasLast = number(header, at, last);
    // Several ranges: the whole file rather than a multipart reply.
    if (skipBlanks(header, at) != header.size() || (!hasFirst && !hasLast))
        return whole;
    Range r;
    if (!hasFirst) {
        // The last n bytes.
        if (last == 0 || size == 0)
            return Range{kBeyond};
        r.first = last >= size ? 0 : size - last;
        r.last = size - 1;
    } else {
        if (hasLast && last < first)
            return whole;
        if (first >= size)
            return Range{kBeyond};
        r.first = first;
        r.last = hasLast && last < size ? last : size - 1;
    }
    r.kind = kPart;
    return r;
}

bool CzzStaticRange::answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request,
                              const CzzReplyHeaders& headers, int file, int64_t size)
{
    const std::string& header = request->headerValue("range");
    // Ranges are of a GET (and its HEAD) alone.
    if (header.empty() || request->command() == CzzHttpRequest::kPost)
        return false;
    const Range r = of(header, size);
    if (r.kind == kWhole)
        return false;
    const std::string sizeText = std::to_string(size);
    if (r.kind == kBeyond) {
        const std::string page =
            CzzHttpServer::errorPage(CzzHttpServer::statusText(CzzHttpServer::kRangeNotSatisfiable));
        CzzBuffer body(static_cast<int>(page.size()));
        body.append(page.data(), static_cast<int>(page.size()));
        CzzReplyHeaders refused = CzzHttpServer::replyHeaders("text/html", static_cast<long>(page.size()));
        refused.emplace("content-range", "bytes */" + sizeText);
        server.send(std::move(request), CzzHttpServer::kRangeNotSatisfiable, body, refused, "");
        return true;
    }
    const int64_t bytes = r.last - r.first + 1;
    CzzReplyHeaders part = headers;
    part.erase("content-length");
    part.emplace("content-length", std::to_string(bytes));
    part.emplace("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + sizeText);
    server.sendFile(std::move(request), CzzHttpServer::kPartialContent, part, file, r.first, static_cast<int>(bytes));
    return true;
}
