// CzzChunkedBody: decodes a request body sent with "Transfer-Encoding: chunked"
// piece by piece, as the pieces arrive: chunk-size lines (hexadecimal, chunk
// extensions ignored), the chunk data each followed by CR LF, the last chunk
// of size 0, trailer lines (ignored) and the empty line that ends the body.
// Lines end with CR LF; a bare line feed is malformed framing, so the body ends
// where any other reader of the same bytes would end it.
//
// Holds the decoding state only; the bytes stay the caller's. One thread uses
// an object.
#pragma once
#include <cstdint>

class CzzChunkedBody
{
public:
    enum State
    {
        kMore,       // the body goes on
        kDone,       // the empty line after the last chunk has been read
        kMalformed,  // framing that is not chunked encoding
        kTooLarge    // the encoded body would exceed the bytes allowed
    };

    // maxBytes: the most bytes the encoded body may take, framing included; so
    // also the most its data may decode to.
    explicit CzzChunkedBody(int64_t maxBytes);

    // Decodes count bytes in place: the chunk data among them moves to the
    // front of bytes; returns how many bytes of data that is. Once the state is
    // no longer kMore, nothing more is taken (bytes after the body's end are
    // not part of it) and 0 is returned.
    int decode(char* bytes, int count);
    State state() const { return state_; }

private:
    enum Step { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLine, kTrailerLf, kEndLf };

    State state_ = kMore;
    Step step_ = kSize;
    int64_t left_;          // bytes of the encoded body still allowed
    int64_t chunk_ = 0;     // the chunk size read so far, then the data bytes still to come
    bool digits_ = false;   // the size line has a digit
};
