// The URL rules of static files that need no running server: the letter table
// and the test that keeps a URL below its base folder.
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

TEST(BaseFolder, DotDotFormedByTheLetterTableCounts)
{
    // No letter of the table makes a dot or a separator, so decoding never forms
    // a ".." that was not there; what is there counts in both forms.
    EXPECT_TRUE(CzzWorkerThread::leavesBase("/%20/../x", false));
    EXPECT_FALSE(CzzWorkerThread::leavesBase("/%2E%2E/x", false));
}
