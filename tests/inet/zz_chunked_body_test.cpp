/*
 * Checks that CzzChunkedBody turns a chunked body back into plain data and ends in the right
 * state, whatever the sizes of the reads. A table of cases feeds one parameterized test, which
 * decodes each case under many cuttings, with a fresh decoder for each because its state carries
 * over from call to call. The pieces go in order and the state is looked at after the last one, so
 * an end or an error met early must outlast the calls that follow.
 */
#include "inet/zz_chunked_body.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct ChunkedCase
{
    const char* name;
    std::string encoded;
    CzzChunkedBody::State state;
    std::string decoded;
    // Counts encoded bytes, framing included, not just decoded data; rows that leave it out get 1
    // MiB.
    int64_t maxBytes = 1 << 20;
};
void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

// Decodes the pieces one after another as the reader does, each in its own
// block, and collects the data.
std::string decodeInPieces(CzzChunkedBody& body, const std::string& encoded, const std::vector<size_t>& cuts)
{
    std::string out;
    size_t at = 0;
    // N cuts make N + 1 pieces: cut at 3, the five bytes of "0\r\n\r\n" go in as three and two.
    // Cuts must ascend and stay within the text, or end - at wraps around.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : encoded.size();
        // A writable copy, since decode() puts the decoded data at the front of the block it is
        // given and returns its length.
        std::string piece = encoded.substr(at, end - at);
        const int n = body.decode(piece.data(), static_cast<int>(piece.size()));
        out.append(piece.data(), static_cast<size_t>(n));
        at = end;
    }
    return out;
}

class ChunkedBody : public testing::TestWithParam<ChunkedCase> {};

// However the bytes are cut into reads (whole, at any one place, byte by
// byte), the result is the same.
TEST_P(ChunkedBody, DecodesAlikeHoweverTheBytesArrive)
{
    const ChunkedCase& c = GetParam();
    // Starts with one empty cut list, which is the whole text in a single read.
    std::vector<std::vector<size_t>> cuttings{{}};
    for (size_t at = 1; at < c.encoded.size(); ++at)
        cuttings.push_back({at});
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < c.encoded.size(); ++at)
        everyByte.push_back(at);
    cuttings.push_back(everyByte);
    for (const std::vector<size_t>& cuts : cuttings) {
        CzzChunkedBody body(c.maxBytes);
        const std::string decoded = decodeInPieces(body, c.encoded, cuts);
        ASSERT_EQ(body.state(), c.state) << (cuts.empty() ? 0 : cuts[0]) << " of " << cuts.size() << " cuts";
        // For a refused body only the state counts: the empty text in those rows says nothing
        // about data given out before the error.
        if (c.state != CzzChunkedBody::kMalformed && c.state != CzzChunkedBody::kTooLarge) {
            ASSERT_EQ(decoded, c.decoded) << (cuts.empty() ? 0 : cuts[0]) << " of " << cuts.size() << " cuts";
        }
    }
}

using S = CzzChunkedBody;
// The length is given because a plain literal would end at the zero byte; its 7 matches the chunk
// size in the row that uses it.
const std::string kBinary("a\0\r\n\r\nb", 7);

// Sizes are hexadecimal: "15" announces 21 bytes, over that row's limit of 20, and is refused
// before any data comes.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkedBody, testing::Values(
    ChunkedCase{"OneChunk", "5\r\nhello\r\n0\r\n\r\n", S::kDone, "hello"},
    ChunkedCase{"EmptyBody", "0\r\n\r\n", S::kDone, ""},
    ChunkedCase{"HexInEitherCaseWithLeadingZeros", "00A\r\n0123456789\r\na\r\nabcdefghij\r\n0000\r\n\r\n", S::kDone,
                "0123456789abcdefghij"},
    ChunkedCase{"ExtensionsAreIgnored", "5;name=\"v;x\"\r\nhello\r\n3 ; a\r\nabc\r\n0;last\r\n\r\n", S::kDone,
                "helloabc"},
    ChunkedCase{"TrailersAreIgnored", "1\r\nx\r\n0\r\nChecksum: 1\r\nOther: 2\r\n\r\n", S::kDone, "x"},
    ChunkedCase{"DataIsTakenAsItStands", "7\r\n" + kBinary + "\r\n0\r\n\r\n", S::kDone, kBinary},
    ChunkedCase{"BytesAfterTheEndAreNotTheBody", "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n", S::kDone, "ab"},
    ChunkedCase{"UnfinishedBodyWantsMore", "5\r\nhello\r\n3\r\nab", S::kMore, "helloab"},
    ChunkedCase{"UnfinishedTrailersWantMore", "0\r\nX: 1\r\n", S::kMore, ""},
    ChunkedCase{"DataLongerThanItsSize", "3\r\nhello\r\n0\r\n\r\n", S::kMalformed, ""},
    ChunkedCase{"NoSize", "\r\nhello\r\n0\r\n\r\n", S::kMalformed, ""},
    ChunkedCase{"SizeNotHex", "g\r\n", S::kMalformed, ""},
    ChunkedCase{"SignedSize", "-1\r\n", S::kMalformed, ""},
    ChunkedCase{"SizeWithPrefix", "0x5\r\nhello\r\n0\r\n\r\n", S::kMalformed, ""},
    ChunkedCase{"BlankBeforeSize", " 5\r\nhello\r\n0\r\n\r\n", S::kMalformed, ""},
    ChunkedCase{"BareLineFeeds", "5\nhello\n0\n\n", S::kMalformed, ""},
    ChunkedCase{"BareLineFeedInExtension", "5;x\nhello\r\n0\r\n\r\n", S::kMalformed, ""},
    ChunkedCase{"BareLineFeedInTrailer", "0\r\nX: 1\n\r\n", S::kMalformed, ""},
    ChunkedCase{"CarriageReturnAloneAtTheEnd", "0\r\n\rX", S::kMalformed, ""},
    ChunkedCase{"SizeBeyondAnyBuffer", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n", S::kTooLarge, ""},
    ChunkedCase{"ChunkBeyondTheLimit", "15\r\n", S::kTooLarge, "", 20},
    // 15 bytes of framing and data in all.
    ChunkedCase{"BodyOfExactlyTheLimit", "5\r\nhello\r\n0\r\n\r\n", S::kDone, "hello", 15},
    ChunkedCase{"FramingCountsAgainstTheLimit", "5\r\nhello\r\n0\r\n\r\n", S::kTooLarge, "", 14},
    ChunkedCase{"EndlessTrailersReachTheLimit", "0\r\n" + std::string(100, 'x'), S::kTooLarge, "", 50},
    ChunkedCase{"EndlessLeadingZerosReachTheLimit", std::string(100, '0'), S::kTooLarge, "", 50}),
    [](const testing::TestParamInfo<ChunkedCase>& info) { return std::string(info.param.name); });

// Here the later bytes are a well-formed chunk in a call of their own, and the returned count must
// be 0 as well.
TEST(ChunkedBodyDecoding, NothingMoreIsTakenOnceEnded)
{
    CzzChunkedBody body(1 << 20);
    std::string bytes = "0\r\n\r\n";
    EXPECT_EQ(body.decode(bytes.data(), static_cast<int>(bytes.size())), 0);
    ASSERT_EQ(body.state(), CzzChunkedBody::kDone);
    std::string more = "5\r\nhello\r\n";
    EXPECT_EQ(body.decode(more.data(), static_cast<int>(more.size())), 0);
    EXPECT_EQ(body.state(), CzzChunkedBody::kDone);
}

} // namespace
