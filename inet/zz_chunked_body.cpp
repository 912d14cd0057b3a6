#include "inet/zz_chunked_body.h"

#include "base/zz_format.h"

#include <algorithm>
#include <cstring>

namespace {

// Beyond any body a buffer can hold, and small enough that a size read digit by
// digit below it cannot overflow.
constexpr int64_t kMostAllowed = int64_t(1) << 40;

} // namespace

CzzChunkedBody::CzzChunkedBody(int64_t maxBytes)
    : left_(std::clamp<int64_t>(maxBytes, 0, kMostAllowed))
{
}

int CzzChunkedBody::decode(char* bytes, int count)
{
    int out = 0;
    int i = 0;
    while (i < count && state_ == kMore) {
        if (left_ == 0) {
            state_ = kTooLarge;
            break;
        }
        if (step_ == kData) {
            const int take = static_cast<int>(std::min<int64_t>({chunk_, count - i, left_}));
            std::memmove(bytes + out, bytes + i, static_cast<size_t>(take));
            out += take;
            i += take;
            left_ -= take;
            chunk_ -= take;
            if (chunk_ == 0)
                step_ = kDataCr;
            continue;
        }
        const char c = bytes[i++];
        --left_;
        switch (step_) {
        case kSize:
            if (const int digit = zzHexValue(c); digit >= 0) {
                chunk_ = chunk_ * 16 + digit;
                digits_ = true;
                // A chunk that cannot fit is refused before its data is waited for.
                if (chunk_ > left_)
                    state_ = kTooLarge;
            } else if (digits_ && c == '\r') {
                step_ = kSizeLf;
            } else if (digits_ && (c == ';' || c == ' ' || c == '\t')) {
                step_ = kExtension;
            } else {
                state_ = kMalformed;
            }
            break;
        case kExtension:
            if (c == '\r')
                step_ = kSizeLf;
            else if (c == '\n')
                state_ = kMalformed;
            break;
        case kSizeLf:
            if (c != '\n')
                state_ = kMalformed;
            else
                step_ = chunk_ == 0 ? kTrailer : kData;
            break;
        case kDataCr:
            if (c == '\r')
                step_ = kDataLf;
            else
                state_ = kMalformed;
            break;
        case kDataLf:
            if (c == '\n') {
                step_ = kSize;
                chunk_ = 0;
                digits_ = false;
            } else {
                state_ = kMalformed;
            }
            break;
        case kTrailer:
            if (c == '\r')
                step_ = kEndLf;
            else if (c == '\n')
                state_ = kMalformed;
            else
                step_ = kTrailerLine;
            break;
        case kTrailerLine:
            if (c == '\r')
                step_ = kTrailerLf;
            else if (c == '\n')
                state_ = kMalformed;
            break;
        case kTrailerLf:
            if (c == '\n')
                step_ = kTrailer;
            else
                state_ = kMalformed;
            break;
        case kEndLf:
            state_ = c == '\n' ? kDone : kMalformed;
            break;
        case kData:
            break;  // taken above
        }
    }
    return out;
}
