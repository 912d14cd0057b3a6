// What everyday clients get from the real server for requests it does not
// serve, bodies beyond request_max_mb, an expected "100 Continue", its date
// header, and the client address behind a trusted proxy.
#include "inet/zz_trusted_proxies.h"
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace
{
// Each client prints one line per case: the method, the status and the Allow
// header; then a 2 MB POST beyond the limit, and whether the date header
// parses. Python's and Java's clients send the body at once without waiting
// for an answer; Go's waits for "100 Continue".
const char kExpected[] =
    "OPTIONS 501 GET, HEAD, POST\n"
    "PUT 501 GET, HEAD, POST\n"
    "DELETE 501 GET, HEAD, POST\n"
    "BIG 413\n"
    "DATE ok\n";

const char kPython[] = R"(import sys, http.client, email.utils
port = int(sys.argv[1])
def ask(method, body=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    c.request(method, '/a.html', body=body)
    r = c.getresponse()
    r.read()
    return r
for m in ('OPTIONS', 'PUT', 'DELETE'):
    r = ask(m, b'x' if m == 'PUT' else None)
    print(m, r.status, r.getheader('Allow'))
print('BIG', ask('POST', bytes(2000000)).status)
r = ask('GET')
print('DATE', 'ok' if email.utils.parsedate_to_datetime(r.getheader('Date')) else 'bad')
)";

const char kJava[] = R"(import java.net.URI;
import java.net.http.*;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
public class Answers {
    public static void main(String[] a) throws Exception {
        HttpClient c = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
        URI u = URI.create("http://127.0.0.1:" + a[0] + "/a.html");
        for (String m : new String[] {"OPTIONS", "PUT", "DELETE"}) {
            HttpRequest.BodyPublisher b = m.equals("PUT") ? HttpRequest.BodyPublishers.ofString("x")
                                                            : HttpRequest.BodyPublishers.noBody();
            HttpResponse<String> r = c.send(HttpRequest.newBuilder(u).method(m, b).build(),
                                            HttpResponse.BodyHandlers.ofString());
            System.out.println(m + " " + r.statusCode() + " " + r.headers().firstValue("Allow").orElse(""));
        }
        HttpRequest big = HttpRequest.newBuilder(u).POST(HttpRequest.BodyPublishers.ofByteArray(new byte[2000000])).build();
        System.out.println("BIG " + c.send(big, HttpResponse.BodyHandlers.ofString()).statusCode());
        HttpResponse<String> r = c.send(HttpRequest.newBuilder(u).build(), HttpResponse.BodyHandlers.ofString());
        ZonedDateTime.parse(r.headers().firstValue("Date").get(), DateTimeFormatter.RFC_1123_DATE_TIME);
        System.out.println("DATE ok");
    }
}
)";

const char kGo[] = R"(package main

import (
	"bytes"
	"fmt"
	"net/http"
	"os"
)

func main() {
	u := "http://127.0.0.1:" + os.Args[1] + "/a.html"
	for _, m := range []string{"OPTIONS", "PUT", "DELETE"} {
		req, _ := http.NewRequest(m, u, bytes.NewReader([]byte("x")))
		r, err := http.DefaultClient.Do(req)
		if err != nil {
			fmt.Println(m, err)
			continue
		}
		r.Body.Close()
		fmt.Println(m, r.StatusCode, r.Header.Get("Allow"))
	}
	req, _ := http.NewRequest("POST", u, bytes.NewReader(make([]byte, 2000000)))
	req.Header.Set("Expect", "100-continue")
	if r, err := http.DefaultClient.Do(req); err != nil {
		fmt.Println("BIG", err)
	} else {
		r.Body.Close()
		fmt.Println("BIG", r.StatusCode)
	}
	r, err := http.Get(u)
	if err != nil {
		fmt.Println("DATE", err)
		return
	}
	r.Body.Close()
	if _, err := http.ParseTime(r.Header.Get("Date")); err != nil {
		fmt.Println("DATE", err)
	} else {
		fmt.Println("DATE ok")
	}
}
)";

std::vector<std::string> environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

class ClientAnswers : public ::testing::Test
{
protected:
    ClientAnswers() : server(CzzTestServer::defaultIni("", {{"request_max_mb", "1"}})) {}
    void SetUp() override
    {
        server.writeFile("htdocs/a.html", "a");
        ASSERT_TRUE(server.start());
    }
    CzzProgramRun run(const std::vector<std::string>& command, int timeoutMs = 60000)
    {
        return zzRunCommand(command, environment(), "", server.dir(), true, timeoutMs);
    }
    CzzTestServer server;
};
}  // namespace

TEST_F(ClientAnswers, CurlGetsAnAnswerToEveryMethodAndBody)
{
    for (const char* method : {"OPTIONS", "PUT", "DELETE"}) {
        CzzTestServer::Run r = server.curl({"-i", "-X", method, server.url("/a.html")});
        EXPECT_EQ(r.output.rfind("HTTP/1.0 501 Not Implemented\r\nAllow: GET, HEAD, POST\r\n", 0), 0u) << r.output;
    }
    // Over 1 MiB curl asks for "100 Continue": refused before its body is sent.
    server.writeFile("big", std::string(2000000, 'b'));
    CzzTestServer::Run r = server.curl({"-i", "--data-binary", "@big", server.url("/a.html")});
    EXPECT_EQ(r.output.rfind("HTTP/1.0 413 Payload Too Large\r\n", 0), 0u) << r.output.substr(0, 200);
    // Within the limit it gets the interim answer and then the reply.
    server.writeFile("fits", std::string(1040000, 'b'));
    r = server.curl({"-v", "--data-binary", "@fits", server.url("/a.html")});
    EXPECT_NE(r.output.find("a"), std::string::npos);
    EXPECT_EQ(r.exitCode, 0);
    const auto lines = server.waitForAccessLog(5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("\" 501 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[3].find("\" 413 "), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("\" 200 "), std::string::npos) << lines[4];
}

// curl asks for it over 1 MiB, and waited a second for it before.
TEST(ClientAnswersContinue, ExpectContinueComesBeforeTheBody)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"request_max_mb", "3"}}));
    server.writeFile("htdocs/a.html", "a");
    ASSERT_TRUE(server.start());
    server.writeFile("fits", std::string(1100000, 'b'));
    CzzTestServer::Run r =
        server.curl({"-v", "--stderr", "-", "-o", "/dev/null", "--data-binary", "@fits", server.url("/a.html")});
    EXPECT_NE(r.output.find("HTTP/1.1 100 Continue"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("HTTP/1.0 200 OK"), std::string::npos) << r.output;
}

TEST_F(ClientAnswers, PythonJavaAndGo)
{
    const std::string port = std::to_string(server.port());
    server.writeFile("answers.py", kPython);
    CzzProgramRun py = run({"/usr/bin/env", "python3", "answers.py", port});
    EXPECT_EQ(py.output, kExpected) << "python";

    server.writeFile("Answers.java", kJava);
    CzzProgramRun java = run({"/usr/bin/env", "java", "Answers.java", port});
    EXPECT_EQ(java.output, kExpected) << "java";

    if (access("/usr/bin/go", X_OK) != 0) {
        GTEST_SKIP() << "no Go (golang-go)";
    }
    server.writeFile("go/main.go", kGo);
    server.writeFile("go/go.mod", "module answers\n\ngo 1.19\n");
    // Offline and in the test's folder; the standard library comes built with
    // the package, so the build takes about a second.
    std::vector<std::string> env;
    for (const std::string& e : environment())
        if (e.rfind("HOME=", 0) != 0 && e.rfind("GO", 0) != 0)
            env.push_back(e);
    for (const std::string& e : {"HOME=" + server.path("gohome"), "GOCACHE=" + server.path("gocache"),
                                 "GOPATH=" + server.path("gopath"), std::string("GOFLAGS="),
                                 std::string("GOPROXY=off"), std::string("GOTOOLCHAIN=local")})
        env.push_back(e);
    CzzProgramRun built = zzRunCommand({"/usr/bin/go", "build", "-o", "../answers-go", "."}, env, "",
                                       server.path("go"), true, 120000);
    ASSERT_EQ(built.exitCode, 0) << built.output;
    CzzProgramRun go = run({server.path("answers-go"), port});
    EXPECT_EQ(go.output, kExpected) << "go";
}

TEST(TrustedProxies, TheClientIsTheLastEntryNotTrusted)
{
    const CzzTrustedProxies proxies("10.0.0.1, 10.0.0.2,bogus");
    struct Case
    {
        std::string peer, forwardedFor, client;
    };
    const Case cases[] = {
        {"10.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"10.0.0.1", "6.6.6.6, 192.0.2.7", "192.0.2.7"},            // what the client wrote itself comes first
        {"10.0.0.1", "6.6.6.6, 192.0.2.7, 10.0.0.2", "192.0.2.7"},  // a trusted hop passed it on
        {"10.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.2"},             // all trusted: the first
        {"10.0.0.1", "", "10.0.0.1"},
        {"10.0.0.1", "unknown", "10.0.0.1"},                        // no address: the peer
        {"10.0.0.1", " 192.0.2.7 ", "192.0.2.7"},
        {"192.0.2.9", "1.2.3.4", "192.0.2.9"},                      // from an untrusted peer: ignored
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxies.clientOf(c.peer, c.forwardedFor), c.client) << c.peer << " / " << c.forwardedFor;
    EXPECT_EQ(CzzTrustedProxies("").clientOf("10.0.0.1", "192.0.2.7"), "10.0.0.1");
}

// One place gives every user the client's address: the access log, the log's
// request lines and a program's REMOTE_ADDR.
TEST(TrustedProxies, TheClientAddressReachesLogAndProgram)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"trusted_proxies", "127.0.0.1"}}),
                         CzzTestServer::logIni(1));
    server.writeProgram("cgi-bin/addr.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n%s' \"$REMOTE_ADDR\"\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.get("/cgi-bin/addr.cgi?a=1", {"X-Forwarded-For: 6.6.6.6, 192.0.2.7"}).body, "192.0.2.7");
    EXPECT_EQ(server.get("/nothing.html", {"X-Forwarded-For: 192.0.2.8"}).status, 404);
    EXPECT_EQ(server.get("/a.html", {"X-Forwarded-For: 192.0.2.9"}, "PUT").status, 501);
    const auto lines = server.waitForAccessLog(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("192.0.2.7 - - [", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("192.0.2.8 - - [", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("192.0.2.9 - - [", 0), 0u) << lines[2];
    EXPECT_TRUE(server.waitForOutput("", 10));
    EXPECT_NE(server.readFile("kesto.log").find("bytes from '192.0.2.8'"), std::string::npos);
}
