// A program's header block read into the reply's status and header lines.
#include "server/zz_cgi_reply_header.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Each block is parsed once and then compared through all five accessors, so a case also pins what
// has to stay empty. Number 0 with empty text means the block held neither a Status line nor a
// Location that would imply 302.
TEST(CgiReplyHeader, BlockGivesStatusAndLinesInTheProgramsOrder)
{
    struct Case
    {
        const char* what;
        std::string block;
        int number;
        std::string text;
        Lines lines;
        // Lines dropped as malformed or as a second Status, kept exactly as written: " folded: on"
        // keeps its leading blank. Headers that belong to the server vanish without an entry here,
        // so that case expects an empty list although five lines are gone.
        std::vector<std::string> leftOut;
    };
    // In the CR case "C: 3\rSet-Cookie: x" stays one value, "3 Set-Cookie: x": a lone CR must not
    // begin a second header.
    const std::vector<Case> cases = {
        {"a plain page", "Content-Type: text/html", 0, "", {{"Content-Type", "text/html"}}, {}},
        {"a value is whole: split at the first colon, blanks inside kept",
         "Expires: Fri, 01 Jan 2027 14:20:38 GMT\nContent-Type:  text/html; charset=x \t",
         0,
         "",
         {{"Expires", "Fri, 01 Jan 2027 14:20:38 GMT"}, {"Content-Type", "text/html; charset=x"}},
         {}},
        {"CR LF and LF end lines; a CR inside one is a blank", "A: 1\r\nB: 2\nC: 3\rSet-Cookie: x\r\nD: 4\r", 0,
         "", {{"A", "1"}, {"B", "2"}, {"C", "3 Set-Cookie: x"}, {"D", "4"}}, {}},
        {"Status is the status line, not a header", "Status: 302 Found\nLocation: /x", 302, "Found",
         {{"Location", "/x"}}, {}},
        {"a status HTTP/1.0 does not list, the program's text as written", "status:451   Unavailable For  Legal",
         451, "Unavailable For  Legal", {}, {}},
        {"a known status without text gets the server's", "Status: 404", 404, "Not found", {}, {}},
        {"an unknown status without text has none", "Status: 299", 299, "", {}, {}},
        {"Location alone is 302 Found", "Location: http://h:8080/a?b=c:d", 302, "Found",
         {{"Location", "http://h:8080/a?b=c:d"}}, {}},
        {"Status wins over Location", "Location: /new\nStatus: 201 Created", 201, "Created",
         {{"Location", "/new"}}, {}},
        {"repeated names all stay, in order", "Set-Cookie: a=1; path=/\nX: 1\nSet-Cookie: b=2\nX: 2", 0, "",
         {{"Set-Cookie", "a=1; path=/"}, {"X", "1"}, {"Set-Cookie", "b=2"}, {"X", "2"}}, {}},
        {"length, transfer coding, Date, Server and Connection are the server's, in any case",
         "CONTENT-length: 9\nDate: Fri, 01 Jan 2027 14:20:38 GMT\nserver: x\nConnection: keep-alive\n"
         "Transfer-Encoding: chunked\nX: 1",
         0, "",
         {{"X", "1"}}, {}},
        {"a line without a colon, a folded line or a name that is no token is left out",
         "Lonely\nX : 1\n folded: on\nA B: 2\n: nameless\nX\x01: 3", 0, "", {{"X", "1"}},
         {"Lonely", " folded: on", "A B: 2", ": nameless", "X\x01: 3"}},
        {"an empty value is a value", "X-Empty:", 0, "", {{"X-Empty", ""}}, {}},
        {"a second Status is left out", "Status: 404 Gone\nStatus: 200 OK", 404, "Gone", {}, {"Status: 200 OK"}},
    };
    for (const Case& c : cases) {
        const CzzCgiReplyHeader header(c.block);
        EXPECT_EQ(header.statusNumber(), c.number) << c.what;
        EXPECT_EQ(header.statusText(), c.text) << c.what;
        // A repeated Status counts as left out, not as bad, so this stays empty for that case too.
        EXPECT_EQ(header.badStatus(), "") << c.what;
        EXPECT_EQ(header.lines(), c.lines) << c.what;
        EXPECT_EQ(header.leftOut(), c.leftOut) << c.what;
    }
}

// Three digits from 200 to 599, followed by a blank or the end, pass: 299 and 451 do in the table
// above, while 100, 600, 3020 and "302Found" are refused here.
TEST(CgiReplyHeader, StatusThatIsNoStatusIsBad)
{
    for (const std::string line : {"Status: 30 Found", "Status: Found", "Status: 3020 Found", "Status: 100 Continue",
                                   "Status: 600 Beyond", "Status:", "Status: 302Found"}) {
        // The good line in front shows that badStatus() returns just the offending line, not the
        // whole block.
        const CzzCgiReplyHeader header("Content-Type: text/html\n" + line);
        EXPECT_EQ(header.badStatus(), line) << line;
        EXPECT_EQ(header.statusNumber(), 0) << line;
    }
}

TEST(CgiReplyHeader, ProgramsLinesJoinTheServersHeaders)
{
    CzzReplyHeaders headers{{"Connection", "close"}, {"Content-length", "3"}, {"Pragma", "no-cache"},
                            {"Set-Cookie", "KESTO_SESSION=s1; HttpOnly"}};
    // Replacing concerns the server's earlier entries only: were it done line by line, "X: 2"
    // would erase "X: 1".
    CzzCgiReplyHeader("set-cookie: c=1\nSet-Cookie: a=1\npragma: public\nSet-Cookie: b=2\nX: 1\nX: 2")
        .addTo(headers);
    // byte order of the names; one name's lines as they were added
    const Lines expected = {{"Connection", "close"},
                            {"Content-length", "3"},
                            {"Set-Cookie", "KESTO_SESSION=s1; HttpOnly"},
                            {"Set-Cookie", "a=1"},
                            {"Set-Cookie", "b=2"},
                            {"X", "1"},
                            {"X", "2"},
                            {"pragma", "public"},
                            {"set-cookie", "c=1"}};
    // Copied into a vector, the headers are compared in iteration order, so a changed order fails
    // as well.
    EXPECT_EQ(Lines(headers.begin(), headers.end()), expected);
}

}  // namespace
