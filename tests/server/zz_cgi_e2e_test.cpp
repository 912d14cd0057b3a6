// CGI programs through the real server: the environment and input a program
// gets, the reply made from its output, start failures, large transfers both
// ways, binary and chunked bodies from real clients, multipart uploads decoded
// by vornap, and no zombie or leaked descriptor.
#include "tests/support/zz_proc.h"
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test writes its own small programs into the CGI folder of its own server and compares the
// replies. The fixture does not start the server: a test first sets environment variables with
// setEnv(), which a process receives only at its start, and then calls start() itself.
class CgiE2eTest : public ::testing::Test
{
protected:
    // A program in the CGI folder; executable unless said otherwise.
    void program(const std::string& name, const std::string& text, bool executable = true)
    {
        server_.writeFile("cgi-bin/" + name, text);
        // permissions() replaces the whole mode, so the result does not depend on the umask or on
        // how the file was created.
        fs::permissions(server_.path("cgi-bin/" + name),
                        executable ? fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read
                                   : fs::perms::owner_read | fs::perms::owner_write);
    }

    // A program that prints the given output bytes exactly (printf escapes).
    void printing(const std::string& name, const std::string& printfText)
    {
        // The text passes through the C++ literal, the shell's single quotes and then printf, so
        // "\\n" in a test becomes a line feed in the output. It must not contain a single quote,
        // which would end the shell string, and a percent sign would start a printf conversion.
        program(name, "#!/bin/sh\nprintf '" + printfText + "'\n");
    }

    // Keeps the order of headerLines, so a comparison covers the order of the headers as well as
    // their presence.
    std::vector<std::string> headerNames(const CzzTestServer::Reply& r)
    {
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headerLines)
            names.push_back(name);
        return names;
    }

    // The body bytes on the wire; the reply ends with CR LF CR LF after them.
    static std::string body(const CzzTestServer::Reply& r)
    {
        std::string b = r.raw.substr(std::min(r.raw.size(), r.raw.find("\r\n\r\n") + 4));
        // Only one such ending is taken off. Output that itself ends in CR LF CR LF keeps its own.
        if (b.size() >= 4 && b.compare(b.size() - 4, 4, "\r\n\r\n") == 0)
            b.resize(b.size() - 4);
        return b;
    }

    // The length is counted from the body, so a test cannot announce one size and send another by
    // mistake.
    static std::string post(const std::string& path, const std::string& type, const std::string& body)
    {
        return "POST " + path + " HTTP/1.0\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    CzzTestServer server_;
};

// The shell adds PWD; everything else printed is what the server passed.
const char* const kPrintEnvironment =
    "#!/bin/sh\nunset PWD\nprintf 'Content-Type: text/plain\\n\\n'\n/usr/bin/env | /usr/bin/sort\n";

TEST_F(CgiE2eTest, ProgramSeesExactlyTheCgiEnvironment)
{
    program("env.cgi", kPrintEnvironment);
    server_.setEnv("COMSPEC", "/bin/sh");  // passed on from the server's environment
    server_.setEnv("PATH", "/usr/bin:/bin");
    server_.setEnv("TEMP", "/var/tmp");
    ASSERT_TRUE(server_.start());
    const std::string port = std::to_string(server_.port());
    const std::string server = "SERVER_PORT=" + port + "\nSERVER_PROTOCOL=HTTP/1.0\nSERVER_SOFTWARE=zoduzuviz/1.0\n"
                               "SystemRoot=\nTEMP=/var/tmp\nTMP=" + server_.path("tmp") + "\nWINDIR=\n";
    const std::string file = "SCRIPT_FILENAME=" + server_.path("cgi-bin/env.cgi") + "\nSCRIPT_NAME=/cgi-bin/env.cgi\n";

    CzzTestServer::Reply r = server_.get("/cgi-bin/env.cgi?a=1&b=%41+c");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "COMSPEC=/bin/sh\nGATEWAY_INTERFACE=CGI/1.1\nPATH=/usr/bin:/bin\n"
                           "PATHEXT=\nQUERY_STRING=a=1&b=%41+c\nREDIRECT_STATUS=200\nREMOTE_ADDR=127.0.0.1\n"
                           "REMOTE_USER=\nREQUEST_METHOD=GET\nREQUEST_URI=/cgi-bin/env.cgi?a=1&b=%41+c\n" +
                           file + "SERVER_NAME=127.0.0.1\n" + server);

    // every request header but the credentials (the server's and a proxy's), named the usual way; none
    // that could pose as another's variable, and no HTTP_PROXY
    r = server_.request("GET /cgi-bin/env.cgi?x HTTP/1.1\r\nHost: example.org:8080\r\nCookie: KESTO_SESSION=abc; other=1\r\n"
                        "X-Forwarded-For: 10.1.2.3\r\nReferer: http://example.org/a?b\r\nAuthorization: Basic dTpw\r\n"
                        "Proxy: http://evil:8/\r\nX_Forwarded_For: 6.6.6.6\r\nX.Y: 1\r\nAccept: */*\r\n"
                        "Proxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(body(r), "COMSPEC=/bin/sh\nGATEWAY_INTERFACE=CGI/1.1\nHTTP_ACCEPT=*/*\n"
                       "HTTP_COOKIE=KESTO_SESSION=abc; other=1\nHTTP_HOST=example.org:8080\n"
                       "HTTP_REFERER=http://example.org/a?b\nHTTP_X_FORWARDED_FOR=10.1.2.3\nPATH=/usr/bin:/bin\n"
                       "PATHEXT=\nQUERY_STRING=x\nREDIRECT_STATUS=200\nREMOTE_ADDR=127.0.0.1\nREMOTE_USER=\n"
                       "REQUEST_METHOD=GET\nREQUEST_URI=/cgi-bin/env.cgi?x\n" + file +
                       "SERVER_NAME=example.org\nSERVER_PORT=" + port + "\nSERVER_PROTOCOL=HTTP/1.1\n" +
                       server.substr(server.find("SERVER_SOFTWARE")));

    // no "?": the query string is the whole URL
    r = server_.get("/cgi-bin/env.cgi");
    EXPECT_NE(body(r).find("QUERY_STRING=/cgi-bin/env.cgi\n"), std::string::npos) << body(r);
    r = server_.get("/cgi-bin/env.cgi?", {"Host: [::1]:81"});
    EXPECT_NE(body(r).find("SERVER_NAME=[::1]\n"), std::string::npos) << body(r);

    // a query string larger than the block of old reaches the program whole
    const std::string longQuery = "q=" + std::string(6000, 'x');
    r = server_.get("/cgi-bin/env.cgi?" + longQuery);
    EXPECT_NE(body(r).find("QUERY_STRING=" + longQuery + "\n"), std::string::npos);
}

TEST_F(CgiE2eTest, VariablesComeInTheirOrder)
{
    // cat is started on the block as it stands (no shell rebuilds it): the
    // variables, each ended by a zero byte, then the script's own text
    const std::string script = "#!/bin/cat /proc/self/environ\n";
    program("order.cgi", script);
    server_.setEnv("COMSPEC", "/bin/sh");
    server_.setEnv("PATH", "/bin");
    ASSERT_TRUE(server_.start());
    auto block = [](const std::vector<std::string>& variables) {
        std::string b;
        for (const std::string& v : variables)
            b += v + '\0';
        return b;
    };
    const std::string tmp = "TMP=" + server_.path("tmp");
    auto cgi = [&](const std::string& uri) {
        return block({"GATEWAY_INTERFACE=CGI/1.1", "SERVER_SOFTWARE=zoduzuviz/1.0", "SERVER_PROTOCOL=HTTP/1.0",
                      "SERVER_NAME=127.0.0.1", "SERVER_PORT=" + std::to_string(server_.port()), "REQUEST_URI=" + uri,
                      "SCRIPT_NAME=/cgi-bin/order.cgi", "SCRIPT_FILENAME=" + server_.path("cgi-bin/order.cgi"),
                      "REDIRECT_STATUS=200"});
    };
    std::string cookiePost = post("/cgi-bin/order.cgi?q=1", "application/x-www-form-urlencoded", "b=2");
    cookiePost.insert(cookiePost.find("\r\n") + 2, "Cookie: c=3\r\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /cgi-bin/order.cgi?a=1 HTTP/1.0\r\n\r\n",
         block({"REQUEST_METHOD=GET", "QUERY_STRING=a=1", "SystemRoot=", "COMSPEC=/bin/sh", "PATHEXT=", "WINDIR=",
                "PATH=/bin", tmp, "REMOTE_USER=", "REMOTE_ADDR=127.0.0.1"}) + cgi("/cgi-bin/order.cgi?a=1")},
        {cookiePost,
         block({"REQUEST_METHOD=POST", "CONTENT_LENGTH=3", "CONTENT_TYPE=application/x-www-form-urlencoded",
                "QUERY_STRING=q=1", "SystemRoot=", "COMSPEC=/bin/sh", "PATHEXT=", "WINDIR=", "PATH=/bin", tmp,
                "HTTP_COOKIE=c=3", "REMOTE_USER=", "REMOTE_ADDR=127.0.0.1"}) + cgi("/cgi-bin/order.cgi?q=1")},
    };
    for (const auto& [request, variables] : cases) {
        CzzTestServer::Reply r = server_.request(request);
        EXPECT_EQ(r.status, 200) << request;
        EXPECT_EQ(body(r), variables + script) << request;
    }
}

TEST_F(CgiE2eTest, PostBodyIsReadWholeFromStandardInput)
{
    program("post.cgi",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
            "echo \"$REQUEST_METHOD $CONTENT_LENGTH $CONTENT_TYPE ${QUERY_STRING-unset}\"\ncat\n");
    ASSERT_TRUE(server_.start());
    std::string sent;
    for (int i = 0; sent.size() < 3000; ++i)
        sent += "k" + std::to_string(i) + "=v&";
    sent.resize(3000);
    CzzTestServer::Reply r =
        server_.request(post("/cgi-bin/post.cgi", "application/x-www-form-urlencoded", sent));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "POST 3000 application/x-www-form-urlencoded \n" + sent);
    // the URL's query string is the program's too, and the type as the client sent it
    r = server_.request(post("/cgi-bin/post.cgi?v=2", "text/plain; charset=utf-8", "raw"));
    EXPECT_EQ(body(r), "POST 3 text/plain; charset=utf-8 v=2\nraw");
}

TEST_F(CgiE2eTest, ReplyIsMadeFromTheProgramsHeaderBlock)
{
    struct Case
    {
        const char* what;
        std::string output;  // printf text
        std::string statusLine;
        std::vector<std::pair<std::string, std::string>> headers;  // besides Date, in wire order
        std::string body;
    };
    const std::vector<Case> cases = {
        {"LF LF ends the block", "Content-Type: text/plain\\n\\nhello", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-Type", "text/plain"}, {"Content-length", "5"},
          {"Pragma", "no-cache"}, {"Server", "zoduzuviz/1.0"}},
         "hello"},
        {"CR LF CR LF ends the block, values keep their blanks",
         "X-A: 1 2\\r\\nContent-Type: text/html; charset=x\\r\\n\\r\\nb", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-Type", "text/html; charset=x"}, {"Content-length", "1"},
          {"Pragma", "no-cache"}, {"Server", "zoduzuviz/1.0"}, {"X-A", "1 2"}},
         "b"},
        {"LF LF before CR LF CR LF splits at LF LF", "X-A: 1\\n\\nX-B: 2\\r\\n\\r\\nrest", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-length", "14"}, {"Pragma", "no-cache"},
          {"Server", "zoduzuviz/1.0"}, {"X-A", "1"}},
         "X-B: 2\r\n\r\nrest"},
        {"Status is the status line", "Status: 404 Not Found\\nContent-Type: text/plain\\n\\ngone",
         "HTTP/1.0 404 Not Found",
         {{"Connection", "close"}, {"Content-Type", "text/plain"}, {"Content-length", "4"},
          {"Pragma", "no-cache"}, {"Server", "zoduzuviz/1.0"}},
         "gone"},
        {"one length header, the server's, whatever the program wrote",
         "Content-length: 7\\nCONTENT-LENGTH: 2\\ncontent-Length: 9\\n\\nok", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-length", "2"}, {"Pragma", "no-cache"},
          {"Server", "zoduzuviz/1.0"}},
         "ok"},
        {"a Location alone redirects, its colons kept", "Location: http://h:81/a?b=c\\nX-A: 1\\n\\nx",
         "HTTP/1.0 302 Found",
         {{"Connection", "close"}, {"Content-length", "1"}, {"Location", "http://h:81/a?b=c"},
          {"Pragma", "no-cache"}, {"Server", "zoduzuviz/1.0"}, {"X-A", "1"}},
         "x"},
        {"a line without a colon is left out", "X-A: 1\\nLonely\\n\\nx", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-length", "1"}, {"Pragma", "no-cache"},
          {"Server", "zoduzuviz/1.0"}, {"X-A", "1"}},
         "x"},
        {"two equal names both go, in order", "X-A: 2\\nX-A: 1\\n\\n", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-length", "0"}, {"Pragma", "no-cache"},
          {"Server", "zoduzuviz/1.0"}, {"X-A", "2"}, {"X-A", "1"}},
         ""},
        {"Date, Server and Connection stay the server's",
         "Date: Fri, 01 Jan 2027 14:20:38 GMT\\nServer: other\\nconnection: keep-alive\\n\\n", "HTTP/1.0 200 OK",
         {{"Connection", "close"}, {"Content-length", "0"}, {"Pragma", "no-cache"},
          {"Server", "zoduzuviz/1.0"}},
         ""},
        {"a bad Status line is a server error", "Status: 20 OK\\n\\nbody", "HTTP/1.0 500 Internal server error",
         {{"connection", "close"}, {"content-length", "50"}, {"content-type", "text/html"},
          {"server", "zoduzuviz/1.0"}},
         "<html><h1><b>Internal server error</b></h1></html>"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        printing("out" + std::to_string(i) + ".cgi", cases[i].output);
    ASSERT_TRUE(server_.start());
    for (size_t i = 0; i < cases.size(); ++i) {
        CzzTestServer::Reply r = server_.get("/cgi-bin/out" + std::to_string(i) + ".cgi?");
        const Case& c = cases[i];
        EXPECT_EQ(r.statusLine, c.statusLine) << c.what;
        std::vector<std::pair<std::string, std::string>> lines;
        for (const auto& line : r.headerLines)
            if (line.first != "Date" && line.first != "date")
                lines.push_back(line);
            else
                EXPECT_EQ(line.second.size(), 29u) << c.what;  // Fri, 01 Jan 2027 14:20:38 GMT
        EXPECT_EQ(lines, c.headers) << c.what;
        EXPECT_EQ(body(r), c.body) << c.what;
    }
}

// A page of a program written for the old rule goes out byte for byte as before.
TEST_F(CgiE2eTest, PlainPageKeepsItsBytes)
{
    printing("page.cgi", "Content-Type: text/html\\n\\n<p>hi</p>");
    printing("page-crlf.cgi", "Content-Type: text/html\\r\\n\\r\\n<p>hi</p>");
    ASSERT_TRUE(server_.start());
    for (const char* url : {"/cgi-bin/page.cgi?", "/cgi-bin/page-crlf.cgi?"}) {
        CzzTestServer::Reply r = server_.get(url);
        const std::string date = r.header("Date");
        EXPECT_EQ(r.raw, "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-length: 9\r\n"
                         "Date: " + date + "\r\nPragma: no-cache\r\nServer: zoduzuviz/1.0\r\n\r\n<p>hi</p>\r\n\r\n")
            << url;
    }
}

TEST(CgiLog, HeaderLinesAndStartFailuresAreLogged)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(1));
    server.writeProgram("cgi-bin/head.cgi", "#!/bin/sh\nprintf 'X-A: 1 2\\nLonely\\n\\nb'\n");
    server.writeFile("cgi-bin/x.pl", "print 1;\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.get("/cgi-bin/head.cgi?").header("X-A"), "1 2");
    EXPECT_EQ(server.get("/cgi-bin/x.pl?").status, 500);
    server.waitForAccessLog(2);

    std::vector<std::string> added, leftOut, failed;
    std::istringstream log(server.readFile("kesto.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.find("Adding header from CGI") != std::string::npos)
            added.push_back(line);
        if (line.find("Left out a header line") != std::string::npos)
            leftOut.push_back(line);
        if (line.find("Couldn't execute script") != std::string::npos)
            failed.push_back(line);
    }
    ASSERT_EQ(added.size(), 1u) << server.readFile("kesto.log");
    EXPECT_EQ(added[0].rfind("Trace ", 0), 0u) << added[0];
    EXPECT_NE(added[0].find(" : zz_worker_thread : Adding header from CGI: 'X-A: 1 2'"), std::string::npos)
        << added[0];
    ASSERT_EQ(leftOut.size(), 1u) << server.readFile("kesto.log");
    EXPECT_EQ(leftOut[0].rfind("Warning ", 0), 0u) << leftOut[0];
    EXPECT_NE(leftOut[0].find(" : zz_worker_thread : Left out a header line from CGI: 'Lonely'"), std::string::npos)
        << leftOut[0];
    ASSERT_EQ(failed.size(), 1u) << server.readFile("kesto.log");
    EXPECT_EQ(failed[0].rfind("Error       #4711  : ", 0), 0u) << failed[0];
    EXPECT_NE(failed[0].find(" : zz_worker_thread (01100) : Couldn't execute script x.pl (errno=13)"),
              std::string::npos)
        << failed[0];
}

// A redirect of Perl's CGI.pm (libcgi-pm-perl) as curl sees it: the status,
// both cookies and the dates arrive whole.
TEST_F(CgiE2eTest, CgiPmRedirectWithTwoCookiesReachesTheClientWhole)
{
    program("redirect.pl",
            "#!/usr/bin/perl\n"
            "use strict;\nuse warnings;\nuse CGI;\n"
            "my $q = CGI->new;\n"
            "my @cookies = ($q->cookie(-name => 'first', -value => 'one two', -path => '/',\n"
            "                          -expires => 'Fri, 01-Jan-2027 14:20:38 GMT'),\n"
            "               $q->cookie(-name => 'second', -value => '2', -path => '/'));\n"
            "print $q->redirect(-uri => 'http://127.0.0.1/cgi-bin/next?a=1', -status => '302 Found',\n"
            "                   -cookie => \\@cookies, -expires => 'Fri, 01 Jan 2027 14:20:38 GMT');\n");
    ASSERT_TRUE(server_.start());
    CzzTestServer::Run c = server_.curl({"-s", "-D", "-", "-o", "/dev/null", server_.url("/cgi-bin/redirect.pl?")});
    ASSERT_EQ(c.exitCode, 0) << c.output;
    std::istringstream head(c.output);
    std::string statusLine;
    std::getline(head, statusLine);
    EXPECT_EQ(statusLine, "HTTP/1.0 302 Found\r");
    std::vector<std::string> lines;
    for (std::string line; std::getline(head, line) && line != "\r";)
        lines.push_back(line.substr(0, line.size() - 1));
    const std::vector<std::string> expected = {
        "Connection: close",
        "Content-length: 0",
        "Date: " + lines.at(2).substr(6),  // the server's own
        "Expires: Fri, 01 Jan 2027 14:20:38 GMT",
        "Location: http://127.0.0.1/cgi-bin/next?a=1",
        "Pragma: no-cache",
        "Server: zoduzuviz/1.0",
        "Set-Cookie: first=one%20two; path=/; expires=Fri, 01-Jan-2027 14:20:38 GMT",
        "Set-Cookie: second=2; path=/",
    };
    EXPECT_EQ(lines, expected) << c.output;
    EXPECT_EQ(lines.at(2).size(), 35u) << lines.at(2);  // "Date: " and an HTTP date
}

TEST_F(CgiE2eTest, LongHeaderBlockIsCutAtItsLastWholeLine)
{
    // 30 lines of 40 bytes: the area of 1023 bytes holds 25 of them whole
    std::string text;
    for (int i = 10; i < 40; ++i)
        text += "X-H" + std::to_string(i) + ": " + std::string(32, 'v') + "\\n";
    printing("long.cgi", text + "\\nbody");
    // a first line of exactly 1023 bytes is whole; its line feed is the first byte cut
    printing("edge.cgi", "X-A: " + std::string(1018, 'v') + "\\nX-B: 2\\n\\nbody");
    // the same with CR LF: the cut runs between the line and its line end
    printing("edge-crlf.cgi", "X-A: " + std::string(1018, 'v') + "\\r\\nX-B: 2\\r\\n\\r\\nbody");
    ASSERT_TRUE(server_.start());
    CzzTestServer::Reply r = server_.get("/cgi-bin/long.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-H34"), std::string(32, 'v'));
    EXPECT_EQ(r.headers.count("X-H35"), 0u);
    EXPECT_EQ(body(r), "body");

    for (const char* url : {"/cgi-bin/edge.cgi?", "/cgi-bin/edge-crlf.cgi?"}) {
        r = server_.get(url);
        EXPECT_EQ(r.header("X-A"), std::string(1018, 'v')) << url;
        EXPECT_EQ(r.headers.count("X-B"), 0u) << url;
        EXPECT_EQ(body(r), "body") << url;
    }
}

TEST_F(CgiE2eTest, OutputWithoutHeaderBlockIsHtml)
{
    program("plain.cgi", "#!/bin/sh\necho out\necho err >&2\necho more\n");
    program("silent.cgi", "#!/bin/sh\nexit 3\n");
    program("crash.cgi", "#!/bin/sh\necho partial\nkill -SEGV $$\n");
    ASSERT_TRUE(server_.start());

    CzzTestServer::Reply r = server_.get("/cgi-bin/plain.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerNames(r), (std::vector<std::string>{"connection", "content-length", "content-type", "date",
                                                       "server"}));
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_EQ(body(r), "out\nmore\n");  // standard error goes to the log

    r = server_.get("/cgi-bin/silent.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_EQ(body(r), "");

    r = server_.get("/cgi-bin/crash.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "partial\n");
}

TEST_F(CgiE2eTest, ProgramsThatCannotStartOrLieOutsideAreRefused)
{
    program("x.pl", "print 'hi';\n", false);
    program("noline.cgi", "echo no interpreter line\n");
    server_.writeProgram("secret.cgi", "#!/bin/sh\necho leaked\n");
    ASSERT_TRUE(server_.start());

    CzzTestServer::Reply r = server_.get("/cgi-bin/x.pl?a=1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body(r), "<html><h1><b>Couldn&#39;t execute script x.pl (errno=13)</b></h1></html>");

    r = server_.get("/cgi-bin/noline.cgi?");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body(r), "<html><h1><b>Couldn&#39;t execute script noline.cgi (errno=8)</b></h1></html>");

    for (const std::string url : {"/cgi-bin/../secret.cgi?", "/cgi-bin/..\\secret.cgi?", "/cgi-bin//bin/sh?",
                                  "/cgi-bin/\\bin\\sh?", "/cgi-bin/missing.cgi?"}) {
        r = server_.get(url);
        EXPECT_EQ(r.status, 404) << url;
        EXPECT_EQ(body(r).find("leaked"), std::string::npos) << url;
    }
}

TEST_F(CgiE2eTest, LargeOutputAndLargeInputDoNotDeadlock)
{
    // writes 1 MiB before it reads anything
    program("big.cgi",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
            "head -c 1048576 /dev/zero | tr '\\000' a\necho\ncat | wc -c\n");
    // Closes its input without reading it, so the server's write fails with a broken pipe. The
    // server must survive that and still deliver the output.
    program("deaf.cgi", "#!/bin/sh\nexec 0<&-\necho never read\n");
    ASSERT_TRUE(server_.start());
    // 1 MiB is far more than a pipe holds, 64 KiB by default on Linux. If the server wrote all the
    // input before reading any output, big.cgi would block on its full output pipe and the server
    // on the full input pipe, and neither would go on.
    const std::string sent(1 << 20, 'b');

    CzzTestServer::Reply r =
        server_.request(post("/cgi-bin/big.cgi", "application/x-www-form-urlencoded", sent), 30000);
    EXPECT_EQ(r.status, 200);
    // The number printed by wc shows that the input arrived whole after the output had been sent.
    EXPECT_EQ(body(r), std::string(1 << 20, 'a') + "\n1048576\n");

    r = server_.request(post("/cgi-bin/deaf.cgi", "application/x-www-form-urlencoded", sent), 30000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "never read\n");
}

// Posts the file in pieces of 1000 bytes with "Transfer-Encoding: chunked"
// (Python's http.client with a generator body); prints the status, a line
// feed and the reply's body.
const char* const kChunkedPost = R"(
import http.client, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
pieces = (data[i:i + 1000] for i in range(0, len(data), 1000))
c = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
c.request('POST', url.path, body=pieces, encode_chunked=True)
r = c.getresponse()
sys.stdout.buffer.write(b'%d\n' % r.status + r.read())
)";

// Binary bytes (zero bytes among them) of the given size.
std::string binaryBody(size_t size)
{
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 131 + i / 977) % 256);
    return b;
}

// A body arrives whole however a client sends it: with a length and zero
// bytes in it, or chunked, from curl and from Python; the program sees the
// decoded length and no transfer coding.
TEST_F(CgiE2eTest, BinaryAndChunkedBodiesReachTheProgramWhole)
{
    program("echo.cgi", "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\n"
                        "echo \"$CONTENT_LENGTH ${HTTP_TRANSFER_ENCODING-none}\"\ncat\n");
    ASSERT_TRUE(server_.start());
    const std::string sent = binaryBody(300000);
    server_.writeFile("body.bin", sent);
    const std::string expected = "300000 none\n" + sent;
    const std::string url = server_.url("/cgi-bin/echo.cgi");

    CzzTestServer::Run c = server_.curl({"--data-binary", "@body.bin", url});
    EXPECT_TRUE(c.output == expected) << c.output.substr(0, 40);
    c = server_.curl({"-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", "@body.bin", url});
    EXPECT_TRUE(c.output == expected) << c.output.substr(0, 40);
    CzzProgramRun py = zzRunCommand({"/usr/bin/python3", "-c", kChunkedPost, url, server_.path("body.bin")}, {});
    EXPECT_TRUE(py.output == "200\n" + expected) << py.output.substr(0, 40);
}

// request_max_mb bounds a chunked body both as decoded and as read; another
// coding gets 501 and an unfinished body 400, the server serving on.
TEST(CgiChunkedBodies, LimitsAndRefusals)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_max_mb", "1"}}));
    server.writeProgram("cgi-bin/len.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\necho $CONTENT_LENGTH\n");
    ASSERT_TRUE(server.start());
    const std::string head = "POST /cgi-bin/len.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // the data in chunks of the given size, the last chunk and the empty line
    auto chunked = [](size_t data, size_t chunk) {
        std::string out;
        char size[32];
        for (size_t at = 0; at < data; at += chunk) {
            const size_t n = std::min(chunk, data - at);
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size + std::string(n, 'x') + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    CzzTestServer::Reply r = server.request(head + chunked(900000, 65536));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "900000\n");
    // 2 MB of data; then 200 KB sent as 1.2 MB in chunks of one byte
    for (const std::string& body : {chunked(2000000, 65536), chunked(200000, 1)}) {
        r = server.request(head + body);
        EXPECT_EQ(r.status, 413) << r.raw.substr(0, 100);
    }
    r = server.request(head + "10\r\nunfinished");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "<html><h1><b>400 Bad request</b></h1></html>");
    CzzTestServer::Run c = server.curl({"-i", "-H", "Transfer-Encoding: gzip", "--data-binary", "abc",
                                        server.url("/cgi-bin/len.cgi")});
    r = CzzTestServer::parse(c.output);
    EXPECT_EQ(r.status, 501) << c.output;
    EXPECT_EQ(r.body, "<html><h1><b>501 Not Implemented</b></h1></html>");

    EXPECT_EQ(server.request(head + "3\r\nabc\r\n0\r\n\r\n").body, "3\n");
}

TEST_F(CgiE2eTest, VornapDecodesFormsAndMultipartUploads)
{
    fs::copy_file(VORNAP_BIN, server_.path("cgi-bin/vornap.cgi"));
    ASSERT_TRUE(server_.start());
    server_.writeFile("one.txt", "first file\r\nwith two lines");
    server_.writeFile("two.bin", std::string("\x00\x01\xff binary", 10));

    CzzTestServer::Reply r = server_.get("/cgi-bin/vornap.cgi?test=hello+world&x=1");
    EXPECT_EQ(body(r), "test=hello world");
    EXPECT_EQ(r.header("Content-Type"), "text/html");

    r = server_.request(post("/cgi-bin/vornap.cgi", "application/x-www-form-urlencoded", "a=1&test=%3Cposted%3E"));
    EXPECT_EQ(body(r), "test=&lt;posted&gt;");

    r = server_.get("/cgi-bin/vornap.cgi?other=1");
    EXPECT_EQ(body(r), "Variable 'test' doesn't exist (application/x-www-form-urlencoded)");

    CzzTestServer::Run c = server_.curl({"-s", "-F", "first=1", "-F", "file1=@" + server_.path("one.txt"),
                                         "-F", "TEST=multipart value", "-F",
                                         "file2=@" + server_.path("two.bin"), server_.url("/cgi-bin/vornap.cgi")});
    EXPECT_EQ(c.output, "test=multipart value");

    c = server_.curl({"-s", "-F", "test=@" + server_.path("one.txt"), "-F", "x=y", server_.url("/cgi-bin/vornap.cgi")});
    EXPECT_EQ(c.output, "test=one.txt");

    // The files vornap saved go with it, also those of a body cut off in its second file.
    const std::string cut = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.txt\"\r\n"
                            "Content-Type: text/plain\r\n\r\nwhole\r\n--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\r\n"
                            "Content-Type: text/plain\r\n\r\n" + std::string(30000, 'b');
    server_.request(post("/cgi-bin/vornap.cgi", "multipart/form-data; boundary=XyZ", cut));
    const fs::path uploads = server_.path("tmp/kesto");
    ASSERT_TRUE(fs::is_directory(uploads));  // the uploads above were saved there
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(uploads))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The open descriptors of pid as "number->target", sorted.
std::vector<std::string> openDescriptors(int pid)
{
    std::vector<std::string> n;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"); it != fs::directory_iterator(); ++it) {
        // A descriptor can be closed between the listing and this call. With the error code the
        // target is then just empty, where the other overload would throw.
        std::error_code ec;
        n.push_back(it->path().filename().string() + "->" + fs::read_symlink(it->path(), ec).string());
    }
    std::sort(n.begin(), n.end());
    return n;
}

TEST_F(CgiE2eTest, ManyRequestsLeaveNoZombieAndNoDescriptor)
{
    // exec replaces the shell with ls, so the list shows only what ls itself was given and opened.
    program("fds.cgi", "#!/bin/sh\nexec /bin/ls /proc/self/fd\n");
    printing("hello.cgi", "Content-Type: text/plain\\n\\nhi");
    ASSERT_TRUE(server_.start());
    const int pid = server_.pid();
    ASSERT_GT(pid, 0);

    // only the three standard handles reach a program (3 is ls's own folder)
    EXPECT_EQ(body(server_.get("/cgi-bin/fds.cgi?")), "0\n1\n2\n3\n");

    // Counted once the last child has been reaped (its pidfd is closed first)
    auto settled = [pid] {
        std::pair<int, int> children{-1, -1};
        // Looks every 10 ms, at most 300 times, so it gives up after about three seconds and
        // returns the last counts; the comparison at the end then fails instead of the test
        // hanging. The starting value of -1 makes sure there is at least one look.
        for (int i = 0; i < 300 && children.first != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            children = zzChildrenOf(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return children;
    };
    // One request is served and settled before the first count, so descriptors the server opens
    // once and keeps are not taken for leaks.
    server_.get("/cgi-bin/hello.cgi?");
    settled();
    const auto before = openDescriptors(pid);
    // Every third request is a POST, so programs with and without input are both covered. A single
    // descriptor lost per request would add 300 to the count.
    for (int i = 0; i < 300; ++i) {
        CzzTestServer::Reply r = (i % 3 == 0)
            ? server_.request(post("/cgi-bin/hello.cgi", "application/x-www-form-urlencoded", "a=" + std::to_string(i)))
            : server_.get("/cgi-bin/hello.cgi?n=" + std::to_string(i));
        ASSERT_EQ(body(r), "hi") << i;
    }
    EXPECT_EQ(settled(), std::make_pair(0, 0));
    const auto after = openDescriptors(pid);
    // Only the counts are compared, since numbers and targets may change without a leak. Both
    // lists are printed on failure, and their targets show what was left open.
    EXPECT_EQ(after.size(), before.size()) << "before: " << ::testing::PrintToString(before)
                                           << "\nafter: " << ::testing::PrintToString(after);
}

}  // namespace

// The program is the longest leading part of the path below the CGI prefix
// that names a file; the rest is its PATH_INFO, data that leads nowhere.
TEST_F(CgiE2eTest, ProgramIsTheLongestPartThatNamesAFile)
{
    const std::string print = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                              "printf '%s|%s|%s|%s' \"$REQUEST_METHOD\" \"$SCRIPT_NAME\" \"${PATH_INFO-unset}\" "
                              "\"$QUERY_STRING\"\n";
    program("sub/pi.cgi", print);
    program("hello.py", print);
    server_.writeProgram("secret.cgi", "#!/bin/sh\necho leaked\n");
    ASSERT_TRUE(server_.start());
    const std::pair<std::string, std::string> runs[] = {
        {"/cgi-bin/sub/pi.cgi/demo.git/log/?h=x", "GET|/cgi-bin/sub/pi.cgi|/demo.git/log/|h=x"},
        {"/cgi-bin/sub/pi.cgi?h=x", "GET|/cgi-bin/sub/pi.cgi|unset|h=x"},
        {"/cgi-bin/sub/pi.cgi/", "GET|/cgi-bin/sub/pi.cgi|/|/cgi-bin/sub/pi.cgi/"},
        {"/cgi-bin/sub/pi.cgi/../../secret.cgi?", "GET|/cgi-bin/sub/pi.cgi|/../../secret.cgi|"},
        {"/x/cgi-bin/sub/pi.cgi/a?", "GET|/x/cgi-bin/sub/pi.cgi|/a|"},
        // PATH_INFO is the path its escapes stand for
        {"/cgi-bin/sub/pi.cgi/a%20b+c/%C3%B6.txt%2?q=%20", "GET|/cgi-bin/sub/pi.cgi|/a b+c/\xC3\xB6.txt%2|q=%20"},
    };
    for (const auto& [url, expected] : runs) {
        CzzTestServer::Reply r = server_.get(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(body(r), expected) << url;
    }
    for (const std::string url : {"/cgi-bin/sub/../secret.cgi/x?", "/cgi-bin/../secret.cgi/x?", "/cgi-bin/sub/x.cgi?",
                                  "/cgi-bin/sub?", "/cgi-bin/sub/?", "/cgi-bin/sub//pi.cgi/x?", "/cgi-bin/?",
                                  "/cgi-bin/%2e%2e/secret.cgi?", "/cgi-bin/..\\secret.cgi/x?",
                                  "/cgi-bin/sub\\..\\..\\secret.cgi?", "/cgi-bin/sub/pi.cgi\\..\\..\\..\\secret.cgi?",
                                  "/cgi-bin/%5c..%5csecret.cgi?", "/cgi-bin/sub/pi.cgi/a%00b?"}) {
        CzzTestServer::Reply r = server_.get(url);
        EXPECT_EQ(r.status, 404) << url;
        EXPECT_EQ(body(r).find("leaked"), std::string::npos) << url;
    }

    // a POST reaches a program whatever its name; a GET of the same URL stays a file
    CzzTestServer::Reply r = server_.request(post("/cgi-bin/hello.py?a=1", "application/x-www-form-urlencoded", "b"));
    EXPECT_EQ(body(r), "POST|/cgi-bin/hello.py|unset|a=1");
    EXPECT_EQ(body(server_.get("/cgi-bin/hello.py")).find("/cgi-bin/hello.py|"), std::string::npos);

    // HEAD runs the program as a GET would and sends its header block alone
    r = server_.get("/cgi-bin/sub/pi.cgi/p?a=1", {}, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Content-length"), std::to_string(std::string("HEAD|/cgi-bin/sub/pi.cgi|/p|a=1").size()));
    EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "");
}

// [cgi_interpreters] runs a file of an extension with its interpreter (the
// file as its argument), unless the file names its own; [cgi_env] adds
// variables with their names as written.
TEST(CgiInterpreters, ExtensionsRunThroughTheirProgramAndTheSiteAddsVariables)
{
    CzzTestServer server(CzzTestServer::defaultIni("[cgi_interpreters]\nshx=/bin/sh\n"
                                                   "[cgi_env]\nGITWEB_CONFIG=/etc/gitweb.conf\nMixed_Case=v w\n"));
    server.writeFile("cgi-bin/hello.shx", "printf 'Content-Type: text/plain\\n\\n'\n"
                                          "echo \"$0|$#|$SCRIPT_FILENAME|$GITWEB_CONFIG|$Mixed_Case\"\n");
    server.writeProgram("cgi-bin/own.shx", "#!/bin/cat\n");
    ASSERT_TRUE(server.start());
    const std::string file = server.path("cgi-bin/hello.shx");
    // an interpreter's extension makes a program without "?" as well
    for (const std::string url : {"/cgi-bin/hello.shx", "/cgi-bin/hello.shx?a=1", "/cgi-bin/hello.shx/more"}) {
        CzzTestServer::Reply r = server.get(url);
        EXPECT_EQ(r.status, 200) << url;
        // sh names its script $0
        EXPECT_EQ(r.body, file + "|0|" + file + "|/etc/gitweb.conf|v w\n") << url;
    }
    EXPECT_EQ(server.get("/cgi-bin/own.shx?").body, "#!/bin/cat\n");
}

// The log lines of kesto.log that contain text.
std::vector<std::string> logLines(const CzzTestServer& server, const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream log(server.readFile("kesto.log"));
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

TEST(CgiLog, StandardErrorLinesAreWarningsWithTheProgramsName)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(1));
    // a warning before the header block, a line without its line feed at the end
    server.writeProgram("cgi-bin/warn.cgi",
                        "#!/bin/sh\necho 'Use of uninitialized value at /srv/app/x.pl line 3.' >&2\n"
                        "printf 'Content-Type: text/plain\\n\\nok'\nprintf 'last words' >&2\n");
    ASSERT_TRUE(server.start());
    CzzTestServer::Reply r = server.get("/cgi-bin/warn.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.raw.find("/srv/app"), std::string::npos);
    server.waitForAccessLog(1);
    const std::vector<std::string> lines = logLines(server, "Script warn.cgi: ");
    ASSERT_EQ(lines.size(), 2u) << server.readFile("kesto.log");
    EXPECT_EQ(lines[0].rfind("Warning ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Script warn.cgi: Use of uninitialized value at /srv/app/x.pl line 3."), std::string::npos);
    EXPECT_NE(lines[1].find("Script warn.cgi: last words"), std::string::npos) << lines[1];
}

// A flood on standard error is read to its end (the program is not held) but
// logs 100 lines per request and one line that counts the rest.
TEST(CgiLog, StandardErrorFloodLogsABoundedNumberOfLines)
{
    CzzTestServer server(CzzTestServer::defaultIni(), CzzTestServer::logIni(1));
    server.writeProgram("cgi-bin/flood.cgi",
                        "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do echo \"noise $i\"; i=$((i+1)); done >&2\n"
                        "printf 'Content-Type: text/plain\\n\\nok'\n");
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(server.get("/cgi-bin/flood.cgi?").body, "ok");
    server.waitForAccessLog(2);
    const std::vector<std::string> lines = logLines(server, "Script flood.cgi: ");
    ASSERT_EQ(lines.size(), 2u * 101);
    EXPECT_NE(lines[99].find("Script flood.cgi: noise 99"), std::string::npos) << lines[99];
    EXPECT_NE(lines[100].find("Script flood.cgi: 2900 more lines of standard error left out"), std::string::npos)
        << lines[100];
    EXPECT_NE(lines[101].find("Script flood.cgi: noise 0"), std::string::npos) << lines[101];
}

// Ended, with everything it started, or at least gone from the process table's living.
bool processGone(const std::string& pid)
{
    // A process that goes while its stat is read fails the read (ESRCH).
    std::string text;
    try {
        std::ifstream stat("/proc/" + pid + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return true;
    }
    const size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && text.compare(paren + 1, 3, " Z ") == 0);
}

// A program silent for cgi_timeout seconds is ended with its process group
// (one that ignores SIGTERM is killed 2 s later) and the client gets a 504;
// output, on either pipe, starts the count again.
TEST(CgiTimeout, SilentProgramGets504AndLeavesNoProcess)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"cgi_timeout", "1"}}));
    server.writeProgram("cgi-bin/sleeper.cgi",
                        "#!/bin/sh\necho $$ > sleeper.pids\nsleep 30 &\necho $! >> sleeper.pids\nwait\n");
    server.writeProgram("cgi-bin/stubborn.cgi",
                        "#!/bin/sh\ntrap '' TERM\necho $$ > stubborn.pids\nsleep 30 &\n"
                        "echo $! >> stubborn.pids\nwait\n");
    server.writeProgram("cgi-bin/ticker.cgi",
                        "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                        "for i in 1 2 3; do sleep 0.6; echo $i; done\nsleep 0.6; echo err >&2\nsleep 0.6\necho end\n");
    ASSERT_TRUE(server.start());
    for (const std::string name : {"sleeper", "stubborn"}) {
        const auto began = std::chrono::steady_clock::now();
        CzzTestServer::Reply r = server.get("/cgi-bin/" + name + ".cgi?");
        EXPECT_EQ(r.status, 504) << name;
        EXPECT_EQ(r.statusLine, "HTTP/1.0 504 Gateway Timeout");
        EXPECT_EQ(r.body, CzzTestServer::errorPage("Gateway Timeout"));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << name;
        std::istringstream pids(server.readFile("cgi-bin/" + name + ".pids"));
        std::vector<std::string> started{std::istream_iterator<std::string>(pids), {}};
        EXPECT_EQ(started.size(), 2u) << name;
        for (const std::string& pid : started) {
            for (int i = 0; i < 100 && !processGone(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(processGone(pid)) << name << " " << pid;
        }
    }
    CzzTestServer::Reply r = server.get("/cgi-bin/ticker.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1\n2\n3\nend\n");
    EXPECT_EQ(server.accessLog().size(), 3u);
    EXPECT_NE(server.accessLog()[0].find(" 504 "), std::string::npos) << server.accessLog()[0];
}

// A program that has ended while a child it left behind holds its output (or
// only its standard error) is not waited for until cgi_timeout: its reply is
// what it wrote, a second after its output fell silent, and the child is ended
// with its group. A header block written slowly arrives whole.
TEST(CgiTimeout, EndedProgramIsNotHeldByWhatItLeftBehind)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"cgi_timeout", "20"}}));
    const std::string page = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nparent done'\n";
    server.writeProgram("cgi-bin/forker.cgi", page + "sleep 30 &\necho $! > forker.pids\n");
    server.writeProgram("cgi-bin/errholder.cgi", page + "sleep 30 >/dev/null &\necho $! > errholder.pids\n");
    server.writeProgram("cgi-bin/slow.cgi",
                        "#!/bin/sh\nprintf 'Content-'; sleep 0.4; printf 'Type: text/plain\\nX-A'; sleep 0.4\n"
                        "printf ': 1\\n'; sleep 0.4; printf '\\nbody'\n");
    ASSERT_TRUE(server.start());
    for (const std::string name : {"forker", "errholder"}) {
        const auto began = std::chrono::steady_clock::now();
        CzzTestServer::Reply r = server.get("/cgi-bin/" + name + ".cgi?");
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.body, "parent done") << name;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << name;
        const std::string written = server.readFile("cgi-bin/" + name + ".pids");
        const std::string pid = written.substr(0, written.find('\n'));
        ASSERT_FALSE(pid.empty()) << name;
        for (int i = 0; i < 100 && !processGone(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(processGone(pid)) << name << " " << pid;
    }
    CzzTestServer::Reply r = server.get("/cgi-bin/slow.cgi?");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("X-A"), "1");
    EXPECT_EQ(r.body, "body");
}

// Standard error without end holds the worker no longer than output_max_mb of
// it: the reply is a server error and the program is ended.
TEST(CgiLog, EndlessStandardErrorIsHeldToTheOutputLimit)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"output_max_mb", "1"}}));
    server.writeProgram("cgi-bin/yes.cgi", "#!/bin/sh\necho $$ > yes.pid\nexec /usr/bin/yes noise >&2\n");
    ASSERT_TRUE(server.start());
    CzzTestServer::Reply r = server.get("/cgi-bin/yes.cgi?", {}, "GET");
    EXPECT_EQ(r.status, 500);
    const std::string written = server.readFile("cgi-bin/yes.pid");
    const std::string pid = written.substr(0, written.find('\n'));
    ASSERT_FALSE(pid.empty());
    for (int i = 0; i < 100 && !processGone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(processGone(pid)) << pid;
}
