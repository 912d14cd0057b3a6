// vornap run as a CGI program: environment variables and standard input in,
// exact standard output and exit code out.
#include "tests/support/zz_program_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Expected outputs start with this header once the request has been read. A request that can't be
// read is answered with the bare error text, while a missing variable is reported after the
// header.
const std::string kHeader = "Content-Type: text/html\n\n";
const std::string kBoundary = "----vornapTestBoundary42";
// multipartBody puts two more dashes before the same boundary, as the multipart format asks, so
// the value here and the delimiters in the body differ by those two.
const std::string kMultipartType = "multipart/form-data; boundary=" + kBoundary;

// A browser-shaped multipart body; a part with a file name is a file part.
struct Part
{
    std::string name;
    std::string value;
    std::string fileName;
};

// Builds the body from one delimiter, header block and value per part, then the closing delimiter
// with its two trailing dashes. A field test=x with boundary abc gives "--abc", the disposition
// line, a blank line, "x" and "--abc--", each ended by CRLF. Names and values go in unescaped, so
// they must not hold a quote or the delimiter.
std::string multipartBody(const std::vector<Part>& parts, const std::string& boundary = kBoundary)
{
    std::string body;
    for (const Part& p : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        // An empty fileName makes a plain field, so a file part with an empty name can't be built
        // here. The added text ends without a line break, because the "\r\n\r\n" that follows
        // closes the header block for both kinds of part.
        if (!p.fileName.empty())
            body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: text/plain";
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// Gives each test a temp folder of its own, which serves vornap as TMP. The cases within one test
// share that folder, so what one run leaves there is still present for the next.
class VornapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart, and the test name keeps
        // the tests of one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("vornap-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left a folder of the same name, and its old
        // log file could satisfy a later search.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // vornap with TMP in the test's folder (its default log files and uploads land there)
    CzzProgramRun run(std::vector<std::string> env, const std::string& input = "")
    {
        // env is taken by value, so TMP is added to a copy and the case tables stay as written.
        env.push_back("TMP=" + dir_.string());
        return zzRunProgram(VORNAP_BIN, env, input, dir_.string());
    }

    std::filesystem::path dir_;
};

// The tables fill this by position, so the order of the fields must match the order of the values
// in each row.
struct Case
{
    const char* what;
    std::vector<std::string> env;
    std::string input;
    std::string output;
    // The tables write 4711 & 255 because a POSIX exit status keeps only the low eight bits: 4711
    // = 18 * 256 + 103, so the caller sees 103.
    int exitCode;
};

TEST_F(VornapTest, AnswersEveryRequestShapeWithItsTextAndExitCode)
{
    const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
    // The lengths matter in the POST rows. "test=x" is 6 bytes, so a length of 6 cuts "test=xyz"
    // back to it, while a length of 600 over the 10 bytes of "test=short" is no error. text/plain
    // is refused at length 6 but accepted at length 0, where the lookup of the variable fails
    // instead.
    const std::vector<Case> cases = {
        {"plus is a blank", {"REQUEST_METHOD=GET", "QUERY_STRING=test=hello+world"}, "", kHeader + "test=hello world", 0},
        {"the last of two wins", {"REQUEST_METHOD=GET", "QUERY_STRING=test=1&test=2"}, "", kHeader + "test=2", 0},
        {"escapes decoded", {"REQUEST_METHOD=GET", "QUERY_STRING=a=1&test=a+b%21"}, "", kHeader + "test=a b!", 0},
        {"empty value", {"REQUEST_METHOD=GET", "QUERY_STRING=test="}, "", kHeader + "test=", 0},
        {"value is HTML-escaped", {"REQUEST_METHOD=GET", "QUERY_STRING=test=%3Cb%3E%26%22'"}, "",
         kHeader + "test=&lt;b&gt;&amp;&quot;&#39;", 0},
        {"variable missing", {"REQUEST_METHOD=GET", "QUERY_STRING=other=1"}, "",
         kHeader + "Variable 'test' doesn't exist (application/x-www-form-urlencoded)", 4711 & 255},
        {"no request method", {}, "", "The request method can not be determined", 4711 & 255},
        {"GET without QUERY_STRING", {"REQUEST_METHOD=GET"}, "", "No QUERY_STRING", 4711 & 255},
        {"method in lower case", {"REQUEST_METHOD=get", "QUERY_STRING=test=1"}, "",
         "Unsupported REQUEST_METHOD = 'get'", 4711 & 255},
        {"POST without content type", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=6"}, "test=x",
         "The content type can not be determined", 4711 & 255},
        {"POST without content length", {"REQUEST_METHOD=POST", form}, "test=x",
         "The length of request can not be determined", 4711 & 255},
        {"POST of unknown type", {"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain", "CONTENT_LENGTH=6"}, "test=x",
         "Unknown content-type 'text/plain'", 4711 & 255},
        {"POST form data", {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=6"}, "test=x", kHeader + "test=x", 0},
        {"POST form data with charset",
         {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8", "CONTENT_LENGTH=6"},
         "test=x", kHeader + "test=x", 0},
        {"POST reads only CONTENT_LENGTH bytes", {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=6"}, "test=xyz",
         kHeader + "test=x", 0},
        {"POST body shorter than announced", {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=600"}, "test=short",
         kHeader + "test=short", 0},
        {"POST of length 0 has no variables", {"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain", "CONTENT_LENGTH=0"},
         "test=x", kHeader + "Variable 'test' doesn't exist (text/plain)", 4711 & 255},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
    // which row failed.
    for (const Case& c : cases) {
        CzzProgramRun r = run(c.env, c.input);
        EXPECT_EQ(r.output, c.output) << c.what;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    }
}

TEST_F(VornapTest, DecodesMultipartBodies)
{
    struct Multipart
    {
        const char* what;
        std::string type;
        std::string body;
        std::string output;
        int exitCode;
    };
    // The field name TEST is found as test, and a file field yields its file name in lower case,
    // A.TXT becoming a.txt, rather than its bytes. Quotes around the boundary in the type are not
    // part of it, so that body is built with the bare a b.
    const std::vector<Multipart> cases = {
        {"field test", kMultipartType, multipartBody({{"test", "Hello world", ""}, {"other", "x", ""}}),
         kHeader + "test=Hello world", 0},
        {"field TEST is found in lower case", kMultipartType, multipartBody({{"TEST", "upper", ""}}),
         kHeader + "test=upper", 0},
        {"a file field holds the file name", kMultipartType,
         multipartBody({{"test", "file bytes\r\nline 2", "A.TXT"}}), kHeader + "test=a.txt", 0},
        {"element missing", kMultipartType, multipartBody({{"other", "x", ""}}),
         kHeader + "Element 'test' doesn't exist", 4711 & 255},
        {"a boundary without dashes", "multipart/form-data; boundary=abc", multipartBody({{"test", "x", ""}}, "abc"),
         kHeader + "test=x", 0},
        {"a quoted boundary", "multipart/form-data; boundary=\"a b\"", multipartBody({{"test", "q", ""}}, "a b"),
         kHeader + "test=q", 0},
        {"no boundary", "multipart/form-data", multipartBody({{"test", "x", ""}}), "No boundary in multipart content type",
         4711 & 255},
    };
    for (const Multipart& c : cases) {
        // The length is taken from the finished body, so the closing delimiter is always within
        // the announced bytes.
        CzzProgramRun r = run({"REQUEST_METHOD=POST", "CONTENT_TYPE=" + c.type,
                               "CONTENT_LENGTH=" + std::to_string(c.body.size())},
                              c.body);
        EXPECT_EQ(r.output, c.output) << c.what;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    }
}

TEST_F(VornapTest, FilePartThatCannotBeSavedExitsWith2053)
{
    // a boundary that would lead the file out of the upload folder is refused like a file that can't be made
    const std::string boundary = "----a/b";
    std::string body = multipartBody({{"test", "data", "x.txt"}}, boundary);
    CzzProgramRun r = run({"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=" + boundary,
                           "CONTENT_LENGTH=" + std::to_string(body.size())},
                          body);
    // 2053 = 8 * 256 + 5, so the status that arrives is 5.
    EXPECT_EQ(r.exitCode, 2053 & 255);
    // The folder in the middle of the message depends on the run, so only the fixed start and the
    // file name with its open mode are compared. rfind with position 0 can match only at the start
    // of the output.
    EXPECT_EQ(r.output.rfind("Couldn't open file ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(boundary + "-0 (wb)"), std::string::npos) << r.output;
}

// The failure has to show up twice, on standard output and in default.err, which lies in dir_
// because run() passes that folder as TMP.
TEST_F(VornapTest, ConstructorFailureIsLoggedToTheDefaultErrorFile)
{
    CzzProgramRun r = run({"REQUEST_METHOD=PUT"});
    EXPECT_EQ(r.output, "Unsupported REQUEST_METHOD = 'PUT'");
    // If the log was not written the stream doesn't open, text stays empty and the search below
    // fails the test.
    std::ifstream err(dir_ / "default.err");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Unsupported REQUEST_METHOD = 'PUT'"), std::string::npos) << text;
}

}  // namespace
