// CzzStaticConditional: the conditional GET of a file reply. A request whose
// If-Modified-Since is not older than the file's last modification is
// answered with 304 Not Modified: the file reply's header lines without its
// length, and no body. A date that does not read is ignored.
//
// Threads: any worker thread; nothing is kept between calls.
#pragma once
#include "inet/zz_http_request.h"
#include "inet/zz_http_server.h"

#include <cstdint>
#include <memory>
#include <string>


class CzzStaticConditional
{
public:
    // True when a file modified at mtime (seconds since 1970) is no newer than
    // the header's date.
    static bool notModified(const std::string& ifModifiedSince, int64_t mtime);

    // True when the request's copy is current: the 304 has then been sent
    // through server and the request taken. headers: those of the whole file's reply.
    static bool answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request,
                         const CzzReplyHeaders& headers, int64_t mtime);
};
