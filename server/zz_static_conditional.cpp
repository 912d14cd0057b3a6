#include "server/zz_static_conditional.h"

#include "base/zz_buffer.h"
#include "inet/zz_http_date.h"
#include "inet/zz_http_server.h"

bool CzzStaticConditional::notModified(const std::string& ifModifiedSince, int64_t mtime)
{
    if (ifModifiedSince.empty() || mtime < 0)
        return false;
    const int64_t since = CzzHttpDate::parse(ifModifiedSince);
    return since >= 0 && mtime <= since;
}

bool CzzStaticConditional::answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request,
                                    const CzzReplyHeaders& headers, int64_t mtime)
{
    // Only a GET or a HEAD is conditional; a POST to a file gets the file.
    if (request->command() == CzzHttpRequest::kPost || !notModified(request->headerValue("if-modified-since"), mtime))
        return false;
    CzzReplyHeaders current = headers;
    current.erase("content-length");
    server.send(std::move(request), CzzHttpServer::kNotModified, CzzBuffer(16), current, "");
    return true;
}
