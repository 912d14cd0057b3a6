// Conditional and partial GETs of static files: the classes at their own
// interface, then the real kesto asked with raw requests, curl and wget.
#include "inet/zz_http_date.h"
#include "server/zz_static_conditional.h"
#include "server/zz_static_range.h"
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utime.h>

namespace
{
// 1994-11-06 08:49:37 UTC, the date of the HTTP examples.
const int64_t kExample = 784111777;

// The expected values cover the epoch itself, a leap day in a century year and a date after 2020.
// Days below ten keep their leading zero.
TEST(HttpDate, FormatsImfFixdate)
{
    EXPECT_EQ(CzzHttpDate::format(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(CzzHttpDate::format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(CzzHttpDate::format(1798813238), "Fri, 01 Jan 2027 14:20:38 GMT");
    EXPECT_EQ(CzzHttpDate::format(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// A text that does not parse gives -1, and so does one with something left over after the date. A
// two-digit year is placed in the right century, 94 in 1994 and 27 in 2027. In the third form a
// one-digit day is padded with a space, so both widths are tried.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse)
{
    const std::pair<const char*, int64_t> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
        {"Sun Nov  6 08:49:37 1994", kExample},
        {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
        {"Fri, 01 Jan 2027 14:20:38 GMT", 1798813238},
        {"Friday, 01-Jan-27 14:20:38 GMT", 1798813238},
        {"", -1},
        {"garbage", -1},
        {"06 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37", -1},       // no zone
        {"Sun, 06 Nov 1994 08:49:37 CET", -1},
        {"Sun, 31 Feb 1994 08:49:37 GMT", -1},   // no such day
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=12", -1},
        {"01-01-2027", -1},
    };
    for (auto& [text, seconds] : cases)
        EXPECT_EQ(CzzHttpDate::parse(text), seconds) << text;
}

// An equal time counts as not modified, and one second newer is enough to send the file again. A
// missing or unreadable date must mean a normal reply, never a 304.
TEST(StaticConditional, NotModifiedWhenTheFileIsNoNewerThanTheDate)
{
    const std::string date = CzzHttpDate::format(kExample);
    EXPECT_TRUE(CzzStaticConditional::notModified(date, kExample));
    EXPECT_TRUE(CzzStaticConditional::notModified(date, kExample - 1));
    EXPECT_FALSE(CzzStaticConditional::notModified(date, kExample + 1));
    EXPECT_FALSE(CzzStaticConditional::notModified("", kExample));
    EXPECT_FALSE(CzzStaticConditional::notModified("yesterday", 0));
    // -1 is smaller than any real date, so a bare comparison would call the file unmodified; the
    // unknown time needs a check of its own.
    EXPECT_FALSE(CzzStaticConditional::notModified(date, -1));  // time unknown
}

// There are three outcomes. kPart is a range to send, kBeyond is a readable range with no byte
// inside the file, and kWhole means the header is ignored. Mixing up the last two would turn a
// header that should be ignored into an error reply.
TEST(StaticRange, OneRangeOfAFile)
{
    using R = CzzStaticRange;
    struct Case
    {
        const char* header;
        int64_t size;
        R::Kind kind;
        // Both are offsets from 0, and last is included: -10 of 100 bytes starts at 100 - 10 = 90
        // and ends at 99.
        int64_t first, last;
    };
    // Numbers too large for int64_t must not wrap around. As an end such a number is cut to the
    // last byte, 99, and as a start it lies beyond the file.
    const Case cases[] = {
        {"bytes=0-9", 100, R::kPart, 0, 9},
        {"bytes=10-", 100, R::kPart, 10, 99},
        {"bytes=-10", 100, R::kPart, 90, 99},
        {"bytes=-1000", 100, R::kPart, 0, 99},      // more than there is: all of it
        {"bytes=90-1000", 100, R::kPart, 90, 99},
        {"bytes=99-99", 100, R::kPart, 99, 99},
        {"bytes= 5-6 ", 100, R::kPart, 5, 6},
        {"bytes=0-99999999999999999999999", 100, R::kPart, 0, 99},
        {"bytes=100-", 100, R::kBeyond, 0, 0},
        {"bytes=100-200", 100, R::kBeyond, 0, 0},
        {"bytes=99999999999999999999-", 100, R::kBeyond, 0, 0},
        {"bytes=-0", 100, R::kBeyond, 0, 0},
        {"bytes=0-", 0, R::kBeyond, 0, 0},          // an empty file has no byte 0
        {"bytes=-5", 0, R::kBeyond, 0, 0},
        {"bytes=0-1,5-6", 100, R::kWhole, 0, 0},    // several: the whole file
        {"bytes=9-5", 100, R::kWhole, 0, 0},        // does not read: ignored
        {"bytes=-", 100, R::kWhole, 0, 0},
        {"bytes=a-b", 100, R::kWhole, 0, 0},
        {"bytes=1", 100, R::kWhole, 0, 0},
        {"items=0-1", 100, R::kWhole, 0, 0},
        {"", 100, R::kWhole, 0, 0},
    };
    for (const Case& c : cases) {
        const R::Range r = R::of(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // The offsets mean something for kPart alone; the zeros in the other rows are fillers and
        // are not compared.
        if (c.kind == R::kPart) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

// The fixture writes both files and sets their times before it starts the server, so each request
// sees a fixed Last-Modified. The members stay available to the tests, which cut their expected
// ranges out of file.
class PartialGets : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<char>((i * 2654435761u) >> 13);
        server.writeFile("htdocs/big.bin", file);
        server.writeFile("htdocs/small.txt", "0123456789");
        // A known modification time for both.
        for (const char* name : {"htdocs/big.bin", "htdocs/small.txt"}) {
            // The two values are access and modification time in seconds. With both at kExample,
            // the expected Last-Modified is a constant, and conditional dates can be set exactly
            // one second off.
            utimbuf times{kExample, kExample};
            ASSERT_EQ(utime(server.path(name).c_str(), &times), 0);
        }
        ASSERT_TRUE(server.start());
    }

    CzzTestServer server;
    // The size is 204803 bytes, three more than 200 KiB, so a range starting at 204800 leaves a
    // tail of just three bytes.
    std::string file = std::string(200 * 1024 + 3, '\0');
};
}  // namespace

TEST_F(PartialGets, ConditionalAndRangeRepliesAsTheClientSeesThem)
{
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case
    {
        std::string url;
        std::vector<std::string> headers;
        std::string method;
        std::string statusLine;
        std::string contentRange;    // "" for none
        // For GET replies other than 304 this includes the four bytes sent after the body; for 304
        // and HEAD it is empty.
        std::string body;            // the bytes after the header block
    };
    const std::string small = "0123456789";
    // The order of the rows matters, since the log checks at the end pick lines by index. The last
    // row asks for 16483 - 100 + 1 = 16384 bytes from the middle of the big file.
    const Case cases[] = {
        {"/small.txt", {}, "GET", "HTTP/1.0 200 OK", "", small + "\r\n\r\n"},
        {"/small.txt", {"If-Modified-Since: " + date}, "GET", "HTTP/1.0 304 Not Modified", "", ""},
        {"/small.txt", {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT"}, "GET", "HTTP/1.0 304 Not Modified", "", ""},
        {"/small.txt", {"If-Modified-Since: Sun Nov  6 08:49:37 1994"}, "HEAD", "HTTP/1.0 304 Not Modified", "", ""},
        {"/small.txt", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, "GET", "HTTP/1.0 200 OK", "", small + "\r\n\r\n"},
        {"/small.txt", {"If-Modified-Since: tomorrow"}, "GET", "HTTP/1.0 200 OK", "", small + "\r\n\r\n"},
        {"/small.txt", {"Range: bytes=2-4"}, "GET", "HTTP/1.0 206 Partial Content", "bytes 2-4/10", "234\r\n\r\n"},
        {"/small.txt", {"Range: bytes=7-"}, "GET", "HTTP/1.0 206 Partial Content", "bytes 7-9/10", "789\r\n\r\n"},
        {"/small.txt", {"Range: bytes=-2"}, "GET", "HTTP/1.0 206 Partial Content", "bytes 8-9/10", "89\r\n\r\n"},
        {"/small.txt", {"Range: bytes=-2"}, "HEAD", "HTTP/1.0 206 Partial Content", "bytes 8-9/10", ""},
        {"/small.txt", {"Range: bytes=0-0,2-3"}, "GET", "HTTP/1.0 200 OK", "", small + "\r\n\r\n"},
        {"/small.txt", {"Range: bytes=10-"}, "GET", "HTTP/1.0 416 Range Not Satisfiable", "bytes */10",
         CzzTestServer::errorPage("416 Range Not Satisfiable") + "\r\n\r\n"},
        // The file has not changed: 304 before any range.
        {"/small.txt", {"Range: bytes=2-4", "If-Modified-Since: " + date}, "GET", "HTTP/1.0 304 Not Modified", "", ""},
        {"/big.bin", {"Range: bytes=204800-"}, "GET", "HTTP/1.0 206 Partial Content", "bytes 204800-204802/204803",
         file.substr(204800) + "\r\n\r\n"},
        {"/big.bin", {"Range: bytes=100-16483"}, "GET", "HTTP/1.0 206 Partial Content", "bytes 100-16483/204803",
         file.substr(100, 16384) + "\r\n\r\n"},
    };
    // This request writes the first line of the access log, so case n is logged at index n + 1.
    const CzzTestServer::Reply whole = server.get("/small.txt");
    for (const Case& c : cases) {
        const std::string what = c.method + " " + c.url + (c.headers.empty() ? "" : " " + c.headers[0]);
        auto r = server.get(c.url, c.headers, c.method);
        EXPECT_EQ(r.statusLine, c.statusLine) << what;
        EXPECT_EQ(r.header("content-range"), c.contentRange) << what;
        // The comparison works on the raw reply, so bytes sent after a 304 or a HEAD header would
        // be noticed.
        EXPECT_TRUE(r.raw.substr(r.raw.find("\r\n\r\n") + 4) == c.body) << what;
        // A 416 carries an error page and not the file, so the file's type and date are not
        // expected on it.
        if (r.status == 416)
            continue;
        EXPECT_EQ(r.header("last-modified"), date) << what;
        EXPECT_EQ(r.header("accept-ranges"), "bytes") << what;
        EXPECT_EQ(r.header("content-type"), c.url == "/small.txt" ? "text/plain" : "application/octet-stream") << what;
        if (r.status == 304) {
            // The reply's header lines but its length.
            std::vector<std::string> names;
            for (auto& h : r.headerLines)
                names.push_back(h.first);
            EXPECT_EQ(names, (std::vector<std::string>{"accept-ranges", "connection", "content-type", "date",
                                                       "last-modified", "server"})) << what;
        } else {
            // The expected length comes from the expected bytes less the four that follow the
            // body: "234" plus four is 7, so content-length is 3. A HEAD row has no bytes to count
            // from, which is why it is left out below.
            const size_t length = r.status == 206 ? c.body.size() - (c.method == "HEAD" ? 0 : 4) : small.size();
            if (c.method != "HEAD")
                EXPECT_EQ(r.header("content-length"), std::to_string(length)) << what;
        }
    }
    auto lines = server.waitForAccessLog(std::size(cases) + 1);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    // Indexes 2, 7 and 12 are the first 304, the first 206 and the 416 in the table, each moved by
    // one for the request before the loop.
    EXPECT_NE(lines[2].find("\" 304 "), std::string::npos) << lines[2];
    EXPECT_NE(lines[7].find("\" 206 "), std::string::npos) << lines[7];
    EXPECT_NE(lines[12].find("\" 416 "), std::string::npos) << lines[12];
}

TEST_F(PartialGets, CurlFetchesRangesAndRevalidates)
{
    // curl's range includes both ends, so 1000-1999 is 1000 bytes.
    auto part = server.curl({"-s", "-r", "1000-1999", server.url("/big.bin")});
    EXPECT_EQ(part.exitCode, 0);
    EXPECT_TRUE(part.output == file.substr(1000, 1000));
    // -z: If-Modified-Since from the file's own time; curl reports 304 with no body.
    auto cond = server.curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-z", "Sun, 06 Nov 1994 08:49:37 GMT",
                             server.url("/big.bin")});
    EXPECT_EQ(cond.output, "304");
    // The date is one day before the file's time, so the file counts as newer and is sent whole.
    // The download size equals the file's, so curl does not count the four bytes after the body.
    auto newer = server.curl({"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-z",
                              "Sat, 05 Nov 1994 08:49:37 GMT", server.url("/big.bin")});
    EXPECT_EQ(newer.output, "200 " + std::to_string(file.size()));
}

TEST_F(PartialGets, WgetResumesAHalfDownloadedFileByteForByte)
{
    const std::string target = server.path("download/big.bin");
    std::filesystem::create_directories(server.path("download"));
    // Half of 204803 rounds down to 102401 bytes, and -c makes wget ask for the rest from that
    // offset. The seeded half must be a true prefix, or the joined file could not match.
    server.writeFile("download/big.bin", file.substr(0, file.size() / 2));
    // HOME points into the test's directory so that a .wgetrc of the user running the tests cannot
    // change what wget does.
    auto run = zzRunCommand({"/usr/bin/wget", "-q", "-c", "-O", target, server.url("/big.bin")}, {"HOME=" + server.dir()},
                            "", "", true, 30000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(server.readFile("download/big.bin") == file);
    auto lines = server.waitForAccessLog(1);
    ASSERT_EQ(lines.size(), 1u);
    // The right content alone would not prove a resume, because a full download gives the same
    // file; the 206 in the log does.
    EXPECT_NE(lines[0].find("\" 206 "), std::string::npos) << lines[0];
}
