/*
 * Feeds raw message bytes to the request parser and compares what comes out: command, url,
 * protocol, headers, body, exceptions and decoded credentials. Requests are made through parse(),
 * and the table cases pair a message with the result it must give. Failures are told apart by the
 * number and text the exception carries. The refusal test runs the listener's early check and the
 * parser on the same bytes and requires them to agree. The multipart tests depend on the TMP
 * folder their fixture sets up.
 */
#include "inet/zz_http_request.h"
#include "base/zz_exception.h"
#include "cgi/zz_mime_body.h"

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include "tests/support/zz_scoped_env.h"
#include "tests/support/zz_test_request.h"
#include "tests/support/zz_temp_dir.h"

namespace {

std::unique_ptr<CzzHttpRequest> parse(const std::string& bytes) { return zzParseRequest(bytes); }

// One message and the values it must parse to. Command is 0 for GET, 1 for POST, 2 for HEAD and 3
// when no request line was found; contentKind is 0 for url-encoded or no type at all, and 1 for
// multipart.
struct ParseCase
{
    const char* name;
    // A std::string and not a char pointer, because a message may hold zero bytes.
    std::string message;
    int command;
    const char* url;
    const char* protocol;
    int contentKind;
    // The undecoded url, query included, for GET and HEAD; the body for a url-encoded POST.
    std::string parameters;
    std::vector<std::pair<std::string, std::string>> headers;
};
// googletest finds this by argument-dependent lookup and shows the case name; without it a failure
// would print the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class RequestParse : public testing::TestWithParam<ParseCase> {};

TEST_P(RequestParse, Fields)
{
    const ParseCase& c = GetParam();
    auto r = parse(c.message);
    EXPECT_EQ(r->command(), c.command);
    EXPECT_EQ(r->url(), c.url);
    EXPECT_EQ(r->protocol(), c.protocol);
    EXPECT_EQ(r->contentKind(), c.contentKind);
    EXPECT_EQ(r->parameters(), c.parameters);
    EXPECT_EQ(r->peerAddress(), "10.1.2.3");
    // The loop below looks up the expected names alone, so an extra header shows up only in this
    // count.
    EXPECT_EQ(r->headers().size(), c.headers.size());
    for (const auto& [name, value] : c.headers) {
        // Tells a missing header from one with an empty value, as in ColonLastGivesEmptyValue.
        ASSERT_EQ(r->headers().count(name), 1u) << name;
        EXPECT_EQ(r->headerValue(name), value) << name;
    }
}

const std::string kForm = "application/x-www-form-urlencoded";

// A header value starts two characters after the colon, so "Content-Length:12" yields "2". A line
// ends one byte before its line feed, whatever that byte is: "Ab: cd" with a bare line feed gives
// "c". The zero-byte case passes the length 34, 26 bytes of header and 8 of body, because the
// literal would otherwise stop at its zero. A POST without header lines, or without the empty line
// after them, takes the whole message as its parameters.
INSTANTIATE_TEST_SUITE_P(Cases, RequestParse, testing::Values(
    ParseCase{"LowerCaseMethod", "get /a HTTP/1.0\r\n\r\n", 0, "/a", "HTTP/1.0", 0, "/a", {}},
    ParseCase{"ExtraWordInRequestLine", "GET /a b HTTP/1.0\r\nHost: x\r\n\r\n", 0, "/a", "HTTP/1.0", 0, "/a",
              {{"host", "x"}}},
    ParseCase{"QueryKeptUndecoded", "HEAD /s?a=%41+b HTTP/1.1\r\nX: y\r\n\r\n", 2, "/s?a=%41+b", "HTTP/1.1", 0,
              "/s?a=%41+b", {{"x", "y"}}},
    ParseCase{"NoBlankAfterColonLosesOneCharacter",
              "POST /p HTTP/1.0\r\nContent-Length:12\r\n\r\nx=1", 1, "/p", "HTTP/1.0", 0, "x=1",
              {{"content-length", "2"}}},
    ParseCase{"ColonLastGivesEmptyValue", "GET / HTTP/1.0\r\nX-Empty:\r\nY: 1\r\n\r\n", 0, "/", "HTTP/1.0", 0, "/",
              {{"x-empty", ""}, {"y", "1"}}},
    ParseCase{"SecondHeaderOfANameWins", "GET / HTTP/1.0\r\nA: 1\r\nA: 2\r\n\r\n", 0, "/", "HTTP/1.0", 0, "/",
              {{"a", "2"}}},
    ParseCase{"BothEncodingsOnOneLineMeanUrlEncoded",
              "POST /p HTTP/1.0\r\nContent-Type: multipart/form-data, " + kForm + "\r\n\r\nq=1", 1, "/p",
              "HTTP/1.0", 0, "q=1", {{"content-type", "multipart/form-data, " + kForm}}},
    ParseCase{"PostBodyKeepsItsZeroBytes", std::string("POST /p HTTP/1.0\r\nA: b\r\n\r\nk=v\0rest", 34), 1, "/p",
              "HTTP/1.0", 0, std::string("k=v\0rest", 8), {{"a", "b"}}},
    ParseCase{"PostWithoutEmptyLineTakesWholeMessage", "POST /p HTTP/1.0\r\nA: b\r\n", 1, "/p", "HTTP/1.0", 0,
              "POST /p HTTP/1.0\r\nA: b\r\n", {{"a", "b"}}},
    ParseCase{"PostWithoutHeaderLinesTakesWholeMessage", "POST /p HTTP/1.0\r\n\r\nk=v", 1, "/p", "HTTP/1.0", 0,
              "POST /p HTTP/1.0\r\n\r\nk=v", {}},
    ParseCase{"NoLineFeedAtAll", "GET / HTTP/1.0", 3, "<not found>", "", 0, "", {}},
    ParseCase{"TextAfterTheLastLineFeedIsNoLine", "GET / HTTP/1.0\r\nA: 1\r\nB: 2", 0, "/", "HTTP/1.0", 0, "/",
              {{"a", "1"}}},
    ParseCase{"BareLineFeedsLoseTheirLastCharacter", "GET /x HTTP/1.0\nAb: cd\n\n", 0, "/x", "HTTP/1.", 0, "/x",
              {{"ab", "c"}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(RequestParse, NamesOfCommandsAndKinds)
{
    EXPECT_STREQ(parse("get / HTTP/1.0\r\n\r\n")->commandName(), "GET");
    // 3 for commands and 2 for kinds are the first numbers past the named ones; they give a fixed
    // text, not a null pointer.
    EXPECT_STREQ(CzzHttpRequest::commandName(3), "<not supported>");
    EXPECT_STREQ(CzzHttpRequest::contentKindName(1), "multipart/form-data");
    EXPECT_STREQ(CzzHttpRequest::contentKindName(2), "<not supported>");
}

struct FailCase
{
    const char* name;
    std::string message;
    // What the exception's line() must return; it tells the failures apart: 217 for the protocol,
    // 230 for the command, 138 for the combination with the content type.
    int line;
    std::string text;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RequestParseFailure : public testing::TestWithParam<FailCase> {};

TEST_P(RequestParseFailure, ThrowsLogException)
{
    const FailCase& c = GetParam();
    try {
        parse(c.message);
        // FAIL() returns from the test and throws nothing, so the handler below does not see it.
        // An exception of another type leaves the test and is reported by googletest.
        FAIL() << "no exception";
    } catch (const CzzLogException& e) {
        EXPECT_EQ(e.code(), 4711);
        EXPECT_EQ(e.line(), c.line);
        EXPECT_EQ(e.sourceFile(), "inet/zz_http_request");
        EXPECT_EQ(e.text(), c.text);
    }
}

// The order of the checks shows here: "PUT / FTP/1.0" fails for its protocol, not for its command.
// A line without a blank is taken whole as the command, so "HTTP/1.0" passes the protocol check
// and then fails as a command.
INSTANTIATE_TEST_SUITE_P(Cases, RequestParseFailure, testing::Values(
    FailCase{"NotHttp", "GET / FTP/1.0\r\n\r\n", 217, "This is not HTTP!"},
    FailCase{"NotHttpChecksBeforeCommand", "PUT / FTP/1.0\r\n\r\n", 217, "This is not HTTP!"},
    FailCase{"UnknownCommand", "Put / HTTP/1.0\r\n\r\n", 230, "Invalid command 'Put'"},
    FailCase{"ConversionCharactersStayLiteral", "%n%s / HTTP/1.0\r\n\r\n", 230, "Invalid command '%n%s'"},
    FailCase{"NoBlankInRequestLine", "HTTP/1.0\r\n\r\n", 230, "Invalid command 'HTTP/1.0'"},
    FailCase{"GetWithMultipart", "GET / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--x\r\n\r\n", 138,
             "Invalid combination of command and content-type"}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// The listener refuses a GET with a multipart type itself (400) exactly when
// the parser would fail it, whichever line names which encoding.
TEST(RequestParse, RefusalOfAMultipartGetFollowsTheParser)
{
    // The last header line that names an encoding decides: url-encoded followed by multipart is
    // refused, the other order is not. On a single line that names both, url-encoded wins. HEAD is
    // not refused at all.
    const std::pair<std::string, int> cases[] = {
        {"GET / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--x\r\n\r\n", 400},
        {"get / HTTP/1.0\r\nX-Type: multipart/form-data\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nB: application/x-www-form-urlencoded\r\nA: multipart/form-data\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nA: multipart/form-data\r\nB: application/x-www-form-urlencoded\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\nX: multipart/form-data, application/x-www-form-urlencoded\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\nContent-Type: multipart/form-data\n", 0},  // the byte before a line feed is not read
        {"GET / HTTP/1.0\r\nX: 1\r\n\r\nmultipart/form-data\r\n", 0},  // in the body
        {"HEAD / HTTP/1.0\r\nContent-Type: multipart/form-data\r\n\r\n", 0},
    };
    for (const auto& [message, status] : cases) {
        EXPECT_EQ(CzzHttpRequest::refusalStatus(message.data(), message.size()), status) << message;
        bool refused = false;
        try {
            parse(message);
        } catch (const CzzLogException& e) {
            // Only this number counts as the refusal; another parser failure leaves the flag
            // false.
            refused = e.line() == 138;
        }
        EXPECT_EQ(refused, status == 400) << message;
    }
}

// Uploaded parts go below TMP: a fresh folder for each test.
class RequestMultipart : public testing::Test
{
protected:
    // Must stay ahead of env_, whose initialiser reads tmp_.dir(). Destruction runs the other way
    // round, env_ first.
    CzzTempDir tmp_;
    CzzScopedEnv env_{"TMP", tmp_.dir()};
};

TEST_F(RequestMultipart, ContentTypeOnAnyHeaderLineSelectsTheMultipartBody)
{
    // The part is named "Field" but looked up as "field": element names are kept in lower case.
    std::string body = "----b1\r\nContent-Disposition: form-data; name=\"Field\"\r\n\r\nvalue\r\n----b1--\r\n";
    auto r = parse("POST /cgi HTTP/1.0\r\nHost: h\r\nX-Type: multipart/form-data; boundary=----b1\r\n\r\n" + body);
    EXPECT_EQ(r->contentKind(), 1);
    EXPECT_EQ(r->parameters(), "");
    ASSERT_NE(r->multipartBody(), nullptr);
    EXPECT_EQ(r->multipartBody()->element("field"), "value");
}

// Kind 1 does not guarantee a multipart body: for HEAD the pointer is null and the parameters are
// the url, so callers must test the pointer.
TEST_F(RequestMultipart, HeadWithMultipartIsAccepted)
{
    auto r = parse("HEAD / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--x\r\n\r\n");
    EXPECT_EQ(r->contentKind(), 1);
    EXPECT_EQ(r->multipartBody(), nullptr);
    EXPECT_EQ(r->parameters(), "/");
}

// Every prefix of a multipart POST and a few thousand random messages: the
// parser either builds the request or fails with one of its failures.
TEST_F(RequestMultipart, TruncatedAndRandomMessagesNeverCrash)
{
    const std::string full = "POST /c HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=----q\r\n"
                             "Authorization: Basic dXNlcjpwYXNz\r\n\r\n"
                             "------q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                             "------q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                             "Content-Type: text/plain\r\n\r\nabc\r\n------q--\r\n";
    auto survive = [](const std::string& bytes) {
        try {
            auto r = parse(bytes);
            // Runs the credential decoder too, on values cut off at any point; the result does not
            // matter.
            r->authorizationUser();
        } catch (const CzzException&) {
        } catch (const std::out_of_range&) {  // a multipart type without "--"
        }
    };
    // Runs from the empty message up to and including the full one.
    for (size_t n = 0; n <= full.size(); ++n)
        survive(full.substr(0, n));

    // The zero byte is built with a count, because a "\0" literal would turn into an empty string.
    const std::vector<std::string> pieces = {"GET ", "post ", "HEAD", " ", "/", "HTTP/", "1.0", "\r\n", "\n",
        "\r", ":", ": ", "Content-Type: ", "multipart/form-data", "application/x-www-form-urlencoded",
        "; boundary=--x", "--x", "Authorization: Basic ", "=", "Content-Disposition: form-data; name=\"",
        "filename=\"", "\"", std::string(1, '\0')};
    // The fixed seed makes the generator give the same numbers in each run, so a failing message
    // can be reproduced.
    std::mt19937 rng(4711);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        // The length is drawn once, 0 to 39 pieces. About four in five come from the table; the
        // rest are single random bytes.
        for (int p = static_cast<int>(rng() % 40); p > 0; --p)
            bytes += rng() % 5 ? pieces[rng() % pieces.size()] : std::string(1, static_cast<char>(rng()));
        survive(bytes);
    }
}

struct AuthCase
{
    const char* name;
    std::string header;   // "" for no authorization header
    std::string user;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class AuthorizationUser : public testing::TestWithParam<AuthCase> {};

TEST_P(AuthorizationUser, Decodes)
{
    const AuthCase& c = GetParam();
    std::string m = "GET / HTTP/1.0\r\n";
    if (!c.header.empty())
        m += "Authorization: " + c.header + "\r\n";
    m += "X: y\r\n\r\n";
    EXPECT_EQ(parse(m)->authorizationUser(), c.user);
}

// base64 of 200 'a' followed by ":pw"
std::string longCredentials()
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in(200, 'a');
    in += ":pw";
    std::string out;
    // Takes three bytes at a time and writes four characters of six bits: "aaa" is 0x616161, that
    // is 24, 22, 5, 33, or "YWFh". The input has 203 bytes, so the 68th group holds two and ends
    // in one '='.
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return "Basic " + out;
}

// The user is the text before the colon, or the whole text when there is none. The long case is
// cut to 99 bytes, well before its colon at position 200. A missing or undecodable value gives an
// empty user, not an exception.
INSTANTIATE_TEST_SUITE_P(Cases, AuthorizationUser, testing::Values(
    AuthCase{"Plain", "Basic dXNlcjpwYXNz", "user"},
    AuthCase{"BlanksAround", "Basic   dXNlcjpwYXNz  ", "user"},
    AuthCase{"NoColon", "Basic dXNlcg==", "user"},
    AuthCase{"NothingBeforeColon", "Basic OnBhc3M=", ""},
    AuthCase{"NotBase64", "Basic !!!!****", ""},
    AuthCase{"ShorterThanScheme", "Basic", ""},
    AuthCase{"Absent", "", ""},
    AuthCase{"LongValueStopsAt99Bytes", longCredentials(), std::string(99, 'a')}),
    [](const testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

TEST(RequestParse, ArrivalTimeIsNowInMilliseconds)
{
    int32_t before = CzzHttpRequest::nowMilliseconds();
    auto r = parse("GET / HTTP/1.0\r\n\r\n");
    // The cast lets one bound check both sides: an arrival 1 ms before the first reading gives
    // 4294967295 and fails.
    EXPECT_LE(static_cast<uint32_t>(r->arrivalTime() - before), 1000u);
}

} // namespace
