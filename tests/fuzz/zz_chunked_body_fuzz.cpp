// Chunked request bodies: the first input byte gives the limit of bytes (0: a large
// one), the second the length of each piece, the rest is the encoded body. Decoded in
// one block or in pieces of that length, the state and the data are the same, and the
// data is never longer than what was read.
#include "inet/zz_chunked_body.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int64_t limit = data[0] ? data[0] * 16 : int64_t(1) << 30;
    const size_t piece = data[1] % 64 + 1;
    const std::string encoded(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Exactly sized copies, so a write past a block shows.
    std::vector<char> whole(encoded.begin(), encoded.end());
    CzzChunkedBody once(limit);
    const int n = once.decode(whole.data(), static_cast<int>(whole.size()));
    if (n < 0 || static_cast<size_t>(n) > encoded.size())
        std::abort();

    CzzChunkedBody pieces(limit);
    std::string decoded;
    for (size_t at = 0; at < encoded.size(); at += piece) {
        std::vector<char> block(encoded.begin() + at, encoded.begin() + std::min(encoded.size(), at + piece));
        decoded.append(block.data(), static_cast<size_t>(pieces.decode(block.data(), static_cast<int>(block.size()))));
    }
    if (pieces.state() != once.state() || decoded != std::string(whole.data(), static_cast<size_t>(n)))
        std::abort();
    return 0;
}
