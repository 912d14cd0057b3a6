// CzzStaticRange: the partial replies of a file reply. A request for one byte
// range (Range: bytes=a-b, a- or -n) is answered with 206 and the bytes of the
// range, sent from the file; one whose range lies beyond the file with 416;
// several ranges, another unit or a range that does not read are answered
// with the whole file, as a request without Range.
//
// Threads: any worker thread; nothing is kept between calls.
#pragma once
#include "inet/zz_http_request.h"
#include "inet/zz_http_server.h"

#include <cstdint>
#include <memory>
#include <string>


class CzzStaticRange
{
public:
    enum Kind { kWhole, kPart, kBeyond };
    struct Range
    {
        Kind kind = kWhole;
        int64_t first = 0;  // kPart: the first and the last byte, both in the file
        int64_t last = 0;
    };
    // What the value of a Range header asks of a file of size bytes.
    static Range of(const std::string& header, int64_t size);

    // True when the request asks for a part of the file: the 206 or 416 has
    // then been sent through server and the request taken. headers: those of
    // the whole file's reply; file: its open descriptor (the caller closes it).
    static bool answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request,
                         const CzzReplyHeaders& headers, int file, int64_t size);
};
