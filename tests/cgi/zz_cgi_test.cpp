// CzzCgi in this process: the CGI variables are set in the environment and a
// body is put on standard input, as a CGI program receives them.
#include "base/zz_exception.h"
#include "cgi/zz_cgi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Vars = std::map<std::string, std::string>;
using Env = std::map<std::string, const char*>;

// The cases work on state of the whole process: the helpers set environment variables and
// descriptor 0, and the constructor of CzzCgi reads them. The helpers do not undo what they set,
// so SetUp() clears the four variables before a case starts.
class CgiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // unbuffered, so no read-ahead of one case reaches the next
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH"})
            ::unsetenv(name);
    }

    static void get(const char* query)
    {
        ::setenv("REQUEST_METHOD", "GET", 1);
        // A null query removes the variable, which is not the same as an empty one: an empty query
        // decodes to one empty name, a missing one is a failure.
        if (query)
            ::setenv("QUERY_STRING", query, 1);
        else
            ::unsetenv("QUERY_STRING");
    }

    // A POST whose body is the given bytes on standard input.
    static void post(const std::string& type, const std::string& length, const std::string& body)
    {
        ::setenv("REQUEST_METHOD", "POST", 1);
        ::setenv("CONTENT_TYPE", type.c_str(), 1);
        ::setenv("CONTENT_LENGTH", length.c_str(), 1);
        // A temporary file takes a body of any length before somebody reads it, where a pipe could
        // fill up and block.
        FILE* f = std::tmpfile();
        std::fwrite(body.data(), 1, body.size(), f);
        // Flushes the bytes to the file and moves its offset back to the start. Descriptor 0 will
        // share that offset, so without this the reader would begin at the end.
        std::rewind(f);
        ::dup2(::fileno(f), 0);
        // Descriptor 0 is a duplicate and keeps the file open after this.
        std::fclose(f);
        // A case that read to the end of its input leaves the end-of-file mark on stdin, and the
        // next body would then look empty.
        std::clearerr(stdin);
    }

    // The constructor's or value()'s failure: code, line and text.
    template <typename F>
    static void expectFailure(F f, int line, const std::string& text)
    {
        // Code and source name are the same for all failures checked here; the line number and the
        // text tell them apart.
        try {
            f();
            ADD_FAILURE() << "no failure, expected: " << text;
        } catch (const CzzException& e) {
            EXPECT_EQ(e.code(), 4711);
            EXPECT_EQ(e.line(), line);
            EXPECT_EQ(e.sourceFile(), "zz_cgi");
            EXPECT_EQ(e.text(), text);
        }
    }
};

TEST_F(CgiTest, DecodesQueryStrings)
{
    // The text is split at '&' and at the first '=' before the escapes are decoded, so %26 and %3D
    // end up inside a name or value. Decoding is a single pass: %2541 becomes %41, not A. An
    // incomplete or invalid escape stays as it is, a name without '=' is its own value, a repeated
    // name keeps the last value, and an empty piece gives an empty name.
    const std::vector<std::pair<const char*, Vars>> cases = {
        {"test=a+b%21", {{"test", "a b!"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"flag", {{"flag", "flag"}}},
        {"a=1&", {{"a", "1"}, {"", ""}}},
        {"&&", {{"", ""}}},
        {"x=%4", {{"x", "%4"}}},
        {"x=%zz", {{"x", "%zz"}}},
        {"x=%", {{"x", "%"}}},
        {"x=%2541", {{"x", "%41"}}},
        {"x=%e5%C3%a5", {{"x", "\xe5\xc3\xa5"}}},
        {"k=v%3Dw", {{"k", "v=w"}}},
        {"k%3Dx=v", {{"k", "x=v"}}},
        {"a=b%26c=d", {{"a", "b&c=d"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"", {{"", ""}}},
    };
    for (const auto& [query, vars] : cases) {
        get(query);
        CzzCgi cgi;
        EXPECT_EQ(cgi.variables(), vars) << query;
        EXPECT_EQ(cgi.contentType(), "application/x-www-form-urlencoded");
        EXPECT_EQ(cgi.requestMethod(), "GET");
        EXPECT_EQ(cgi.contentLength(), 0);
    }
}

TEST_F(CgiTest, ValueIsAnExactLookup)
{
    get("Name=1&name=2");
    CzzCgi cgi;
    EXPECT_EQ(cgi.value("Name"), "1");
    EXPECT_EQ(cgi.value("name"), "2");
    // NAME matches neither spelling. The text ends with the content type, which for a GET is the
    // form type even though no CONTENT_TYPE is set.
    expectFailure([&] { cgi.value("NAME"); }, 116,
                  "Variable 'NAME' doesn't exist (application/x-www-form-urlencoded)");
}

TEST_F(CgiTest, DecodesPostBodies)
{
    struct Case
    {
        std::string type;
        std::string length;
        std::string body;
        Vars vars;
    };
    const std::string form = "application/x-www-form-urlencoded";
    // A length that reads as 0 or less means that no body is taken, and the result has no
    // variables at all. That differs from an empty query string, which gives one empty name.
    const std::vector<Case> cases = {
        {form, "6", "test=x", {{"test", "x"}}},
        {form + "; charset=UTF-8", "6", "test=x", {{"test", "x"}}},
        {form, "3", "a=1&b=2", {{"a", "1"}}},                      // only the announced bytes
        {form, "100", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},         // input that ends early
        {form, " 7 bytes", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},    // atol's reading
        {form, "0", "a=1", {}},
        {form, "-5", "a=1", {}},
        {form, "junk", "a=1", {}},
        {"text/plain", "0", "a=1", {}},                             // no body, so no type check
    };
    for (const Case& c : cases) {
        post(c.type, c.length, c.body);
        CzzCgi cgi;
        EXPECT_EQ(cgi.variables(), c.vars) << c.type << " " << c.length << " " << c.body;
        // The type is handed back in full, with its parameters, although only the part before them
        // selects the decoder.
        EXPECT_EQ(cgi.contentType(), c.type);
        EXPECT_EQ(cgi.requestMethod(), "POST");
    }
}

// The variables pile up through this test: a step adds or changes what the previous check asked
// for and so reaches the next one. The order is method, type, length, and then whether the type is
// known.
TEST_F(CgiTest, ConstructorFailures)
{
    expectFailure([] { CzzCgi cgi; }, 35, "The request method can not be determined");

    ::setenv("REQUEST_METHOD", "POST", 1);
    ::setenv("CONTENT_LENGTH", "1", 1);
    expectFailure([] { CzzCgi cgi; }, 43, "The content type can not be determined");

    ::unsetenv("CONTENT_LENGTH");
    expectFailure([] { CzzCgi cgi; }, 43, "The content type can not be determined");  // type is tested first
    ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    expectFailure([] { CzzCgi cgi; }, 46, "The length of request can not be determined");

    // The length must be above 0 here, because the type is compared only when there is a body. The
    // comparison is case-sensitive, as the next body shows.
    post("text/xml", "3", "<a>");
    expectFailure([] { CzzCgi cgi; }, 80, "Unknown content-type 'text/xml'");
    post("Application/X-WWW-Form-Urlencoded", "3", "a=1");
    expectFailure([] { CzzCgi cgi; }, 80, "Unknown content-type 'Application/X-WWW-Form-Urlencoded'");

    get(nullptr);
    expectFailure([] { CzzCgi cgi; }, 88, "No QUERY_STRING");

    ::setenv("REQUEST_METHOD", "get", 1);
    // QUERY_STRING is still unset from the step before, yet the method is what gets reported.
    // Method names are case-sensitive as well.
    expectFailure([] { CzzCgi cgi; }, 94, "Unsupported REQUEST_METHOD = 'get'");
    ::setenv("REQUEST_METHOD", "HEAD", 1);
    expectFailure([] { CzzCgi cgi; }, 94, "Unsupported REQUEST_METHOD = 'HEAD'");
}

TEST_F(CgiTest, MultipartValuesComeFromTheBody)
{
    // The parameter has four dashes and the delimiter lines in the body have six, since a
    // delimiter is two dashes followed by the boundary.
    const std::string type = "multipart/form-data; boundary=----cgiTest7";
    const std::string body =
        "------cgiTest7\r\nContent-Disposition: form-data; name=\"Test\"\r\n\r\nHello\r\n"
        "------cgiTest7\r\nContent-Disposition: form-data; name=\"two\"\r\n\r\nline 1\r\nline 2\r\n"
        "------cgiTest7--\r\n";
    post(type, std::to_string(body.size()), body);
    CzzCgi cgi;
    EXPECT_EQ(cgi.value("test"), "Hello");
    EXPECT_EQ(cgi.value("two"), "line 1\nline 2");
    // Multipart fields are not copied into variables(); value() finds them in the parsed body,
    // where names are lower-cased and CR LF has become a line feed. The lookup itself does not
    // lower-case, so "Test" fails.
    EXPECT_TRUE(cgi.variables().empty());
    EXPECT_THROW(cgi.value("Test"), CzzLogException);

    // With length 0 no multipart body is parsed, so the failure comes from CzzCgi itself and names
    // the content type.
    post(type, "0", body);
    CzzCgi empty;
    expectFailure([&] { empty.value("test"); }, 128,
                  "Variable 'test' doesn't exist (multipart/form-data; boundary=----cgiTest7)");
}

}  // namespace

TEST_F(CgiTest, HandedEnvironmentIsReadInsteadOfTheProcesses)
{
    get("from=process");
    CzzCgi cgi(Env{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1&b=%41"}});
    EXPECT_EQ(cgi.variables(), (Vars{{"a", "1"}, {"b", "A"}}));
    EXPECT_FALSE(cgi.cutShort());
    // What the handed environment lacks is unset, whatever the process has.
    expectFailure([] { CzzCgi cgi(Env{{"REQUEST_METHOD", "GET"}}); }, 88, "No QUERY_STRING");
    expectFailure([] { CzzCgi cgi(Env{}); }, 35, "The request method can not be determined");
    // The handed environment is only read from; the process keeps its own value.
    EXPECT_STREQ(std::getenv("QUERY_STRING"), "from=process");
}

TEST_F(CgiTest, DecodingStopsAtTheFirstNameBeyondTheLimit)
{
    struct Case
    {
        const char* query;
        bool whole;
        Vars vars;
    };
    // The limit is 3 in all cases. In the second one d would be the fourth name, so decoding stops
    // there and reports false, with the first three variables kept.
    const std::vector<Case> cases = {
        {"a=1&b=2&c=3", true, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1&b=2&c=3&d=4", false, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        // a name seen before is no new variable, wherever it stands
        {"a=1&b=2&a=5&c=3&b=6&c", true, {{"a", "5"}, {"b", "6"}, {"c", "c"}}},
        // nothing after the first name beyond is decoded, not even known names
        {"a&b&c&d&a=late", false, {{"a", "a"}, {"b", "b"}, {"c", "c"}}},
        {"0&1&2&3&4&5&6&7&8&9", false, {{"0", "0"}, {"1", "1"}, {"2", "2"}}},
    };
    // The same query goes through decodeForm() directly and through the constructor, whose
    // cutShort() must be the opposite of the returned value.
    for (const Case& c : cases) {
        Vars vars;
        EXPECT_EQ(CzzCgi::decodeForm(c.query, std::strlen(c.query), vars, 3), c.whole) << c.query;
        EXPECT_EQ(vars, c.vars) << c.query;
        CzzCgi cgi(Env{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}}, 3);
        EXPECT_EQ(cgi.cutShort(), !c.whole) << c.query;
        EXPECT_EQ(cgi.takeVariables(), c.vars) << c.query;
        // takeVariables() hands the map over and leaves the object without variables.
        EXPECT_TRUE(cgi.variables().empty());
    }
    // A url-encoded body is bounded the same way; without a limit every name counts.
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += std::to_string(i) + "&";
    Vars all;
    EXPECT_TRUE(CzzCgi::decodeForm(many.data(), many.size(), all));
    // 10000 numbers and one empty name, which the '&' at the end produces.
    EXPECT_EQ(all.size(), 10001u);
    const std::string length = std::to_string(many.size());
    // The handed environment replaces only the variables; the body is still read from standard
    // input, so it has to be put there.
    post("application/x-www-form-urlencoded", length, many);
    CzzCgi body(Env{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"CONTENT_LENGTH", length.c_str()}},
                4096);
    EXPECT_TRUE(body.cutShort());
    EXPECT_EQ(body.variables().size(), 4096u);
}
