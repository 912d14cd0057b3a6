// The URL rules of static files that need no running server: the letter table,
// the decoding of the other escapes and the test that keeps a URL below its base
// folder.
#include "server/zz_worker_thread.h"

#include <gtest/gtest.h>

TEST(LetterTable, DecodesOnlyItsOwnEscapesInOrder)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/a%20b.html", "/a b.html"},
        {"/%60%27%26%2C%21%28%29", "/`'&,!()"},
        {"/%C3%85%C3%84%C3%96%C3%A5%C3%A4%C3%B6", "/\xC5\xC4\xD6\xE5\xE4\xF6"},
        {"/%C3%BC%C3%9C", "/\xFC\xDC"},
        {"/%c3%a5.html", "/%c3%a5.html"},      // lower-case hex is not in the table
        {"/%41%2F%2e%2e", "/%41%2F%2e%2e"},    // nor are other escapes
        {"/%2520", "/%2520"},                  // %25 is not decoded, so no second round
        {"/%C3%A5%C3%A5", "/\xE5\xE5"},
        {"plain", "plain"},
    };
    for (auto& [in, out] : cases)
        EXPECT_EQ(CzzWorkerThread::decodeLetters(in), out) << in;
}

TEST(LetterTable, EachEscapeIsReplacedOnceEverywhere)
{
    // "%2%20C" becomes "%2 C" after the blank, and "%2C" is not formed again by it.
    EXPECT_EQ(CzzWorkerThread::decodeLetters("%2%20C"), "%2 C");
    // A later escape can be formed by an earlier replacement only in the table's order.
    EXPECT_EQ(CzzWorkerThread::decodeLetters("%%2121"), "%!21");
}

TEST(BaseFolder, RefusesEveryWayOut)
{
    struct Case
    {
        const char* rest;
        bool rootSegment;
        bool leaves;
    };
    const Case cases[] = {
        {"a.html", true, false},
        {"sub/a.html", true, false},
        {"/a.gif", false, false},
        {"/x/y/a.gif", false, false},
        {"/a..b/c..", false, false},      // dots inside names are fine
        {"/.../a", false, false},
        {"/../b.html", false, true},
        {"/a/../b.html", false, true},
        {"../b.html", true, true},
        {"a/..", true, true},
        {"/a\\..\\b", false, true},       // either separator
        {"/..\\b", false, true},
        {"..", true, true},
        {"//etc/passwd", false, true},    // absolute once joined
        {"/\\etc\\passwd", false, true},
        {"/etc/passwd", true, true},      // after the document root, a leading "/" is absolute
        {"\\etc", true, true},
    };
    for (auto& c : cases)
        EXPECT_EQ(CzzWorkerThread::leavesBase(c.rest, c.rootSegment), c.leaves) << c.rest;
    EXPECT_TRUE(CzzWorkerThread::leavesBase(std::string("/a\0.html", 8), false));
}

TEST(BaseFolder, DotDotCountsBeforeAndAfterDecoding)
{
    EXPECT_TRUE(CzzWorkerThread::leavesBase("/%20/../x", false));
    EXPECT_TRUE(CzzWorkerThread::leavesBase("/%2E%2E/x", false));
    EXPECT_TRUE(CzzWorkerThread::leavesBase("/.%2e/x", false));
    EXPECT_TRUE(CzzWorkerThread::leavesBase("a/%2e%2E", true));
    // Escaped separators and control bytes name no file: refused, whatever they would join.
    for (const char* rest : {"/a%2F..%2Fb", "/%2f", "/a%5Cb", "/a%00.html", "/a%0A", "/%7F"})
        EXPECT_TRUE(CzzWorkerThread::leavesBase(rest, false)) << rest;
    EXPECT_FALSE(CzzWorkerThread::leavesBase("/caf%C3%A9.html", false));
}

TEST(PathDecoding, EveryUtf8EscapeAfterTheLetterTable)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/caf%C3%A9.html", "/caf\xE9.html"},           // a 1252 letter becomes its byte
        {"/caf%c3%a9.html", "/caf\xE9.html"},           // hex in either case
        {"/%c3%a5%C3%A5", "/\xE5\xE5"},                 // the table's letter and its lower-case form
        {"/%E2%82%AC", "/\x80"},                        // the euro sign of 1252
        {"/%E6%97%A5.txt", "/\xE6\x97\xA5.txt"},         // no 1252 letter: stays UTF-8
        {"/%41%42c", "/ABc"},                            // ASCII is UTF-8 too
        {"/%2520", "/%20"},                              // one round only
        {"/%25", "/%"},
        {"/%FF%41", "/%FFA"},                            // no UTF-8: the escape stays
        {"/%C3", "/%C3"},                                // a sequence cut short
        {"/%C0%AE", "/%C0%AE"},                          // overlong "."
        {"/%ED%A0%80", "/%ED%A0%80"},                    // surrogate
        {"/%4", "/%4"},
        {"/%", "/%"},
        {"/a%20b%2C", "/a b,"},
    };
    for (auto& [in, out] : cases) {
        std::string decoded;
        EXPECT_TRUE(CzzWorkerThread::decodePath(in, decoded)) << in;
        EXPECT_EQ(decoded, out) << in;
    }
    std::string decoded;
    for (const char* in : {"/a%2Fb", "/a%5c", "%00", "%1F", "/%C3%A9%2F"})
        EXPECT_FALSE(CzzWorkerThread::decodePath(in, decoded)) << in;
}
