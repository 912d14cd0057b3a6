// The worker's routing and error pages end to end, and the listener under
// bad and concurrent clients.
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace
{
class Dispatch : public ::testing::Test
{
protected:
    Dispatch() : server(CzzTestServer::defaultIni("[alias]\n/cgi-bin=\\system\n/docs=\\docs\n")) {}
    void SetUp() override
    {
        server.writeFile("htdocs/index.html", "index");
        server.writeFile("htdocs/docs/report.doc", "a document");
        server.writeFile("kesto.cgi", "#!/bin/sh\necho outside the CGI folder\n");
        server.writeFile("cgi-bin/empty.cgi", "");
        std::filesystem::create_directories(server.path("cgi-bin/folder.cgi"));
        ASSERT_TRUE(server.start());
    }
    CzzTestServer server;
};
}  // namespace

TEST_F(Dispatch, RoutesByQuestionMarkAndScriptExtension)
{
    struct Case
    {
        std::string request;
        int status;
        std::string body;
    };
    const std::string part = "----xx\r\nContent-Disposition: form-data; name=\"test\"\r\n\r\nvalue\r\n----xx--\r\n";
    const std::string multipart = "POST /cgi-bin/shop.dll HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--xx\r\n"
                                  "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part;
    const Case cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", 200, "index"},
        // outside the CGI prefix nothing is a program: a query string or a
        // script extension leaves a file a file
        {"GET /index.html?x=1 HTTP/1.0\r\n\r\n", 200, "index"},
        {"POST /index.html?x=1 HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", 200, "index"},
        {"GET /docs/report.doc?v=3 HTTP/1.0\r\n\r\n", 200, "a document"},
        {"GET /a.aspx HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;/a.aspx&#39; not found")},
        {"GET /cgi-bin/x.exe HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;/cgi-bin/x.exe&#39; not found")},
        {"GET /cgi-bin/x.exe?a=1&b=2 HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;/cgi-bin/x.exe?a=1&amp;b=2&#39; not found")},
        {"GET /cgi-bin/../kesto.cgi HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;/cgi-bin/../kesto.cgi&#39; not found")},
        {"HEAD /cgi-bin/x.exe HTTP/1.0\r\n\r\n", 404, ""},
        {"POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", 404, CzzTestServer::errorPage("&#39;/cgi-bin/x&#39; not found")},
        // a program of zero bytes, or a folder, is no program
        {"GET /cgi-bin/empty.cgi?a=1 HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;/cgi-bin/empty.cgi?a=1&#39; not found")},
        {"GET /cgi-bin/folder.cgi?a=1 HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;/cgi-bin/folder.cgi?a=1&#39; not found")},
        {"GET /cgi-bin/shop.dll?a=1 HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;shop.dll&#39; not found")},
        // ".dll" is tested before ".class"
        {"GET /cgi-bin/shop.dll/x.class HTTP/1.0\r\n\r\n", 404, CzzTestServer::errorPage("&#39;shop.dll/x.class&#39; not found")},
        {"GET /cgi-bin/pkg.Shop.class?a=1 HTTP/1.0\r\n\r\n", 500, CzzTestServer::errorPage("Couldn&#39;t attach JVM to current thread")},
        {multipart, 404, CzzTestServer::errorPage("Multipart type encoding not supported for fast-CGI")},
    };
    for (auto& c : cases) {
        auto r = server.request(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
        // a file's type comes from its extension (the system's table knows .doc)
        const bool document = c.request.find(".doc?") != std::string::npos;
        EXPECT_EQ(r.header("content-type"), document ? "application/msword" : "text/html") << c.request;
    }
}

TEST_F(Dispatch, ScriptNameAndQueryStringByCommand)
{
    server.writeProgram("cgi-bin/q.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                                         "printf 'q.cgi %s|%s|' \"$REQUEST_METHOD\" \"$QUERY_STRING\"; cat\n");
    auto post = [](const std::string& url, const std::string& type, const std::string& body) {
        return "POST " + url + " HTTP/1.0\r\nContent-Type: " + type + "\r\nContent-Length: "
               + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string part = "----xx\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n----xx--\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"GET /cgi-bin/q.cgi?a=1&b=2 HTTP/1.0\r\n\r\n", "q.cgi GET|a=1&b=2|"},
        // dynamic by its extension alone: the query string is the whole URL
        {"GET /cgi-bin/q.cgi HTTP/1.0\r\n\r\n", "q.cgi GET|/cgi-bin/q.cgi|"},
        // the first CGI prefix anywhere in the URL names the program
        {"GET /x/cgi-bin/q.cgi?z=1 HTTP/1.0\r\n\r\n", "q.cgi GET|z=1|"},
        // a POST's program ends at the "?"; the body comes on standard input
        {post("/cgi-bin/q.cgi?a=1", "application/x-www-form-urlencoded", "b=2"), "q.cgi POST|a=1|b=2"},
        // a multipart POST is refused only to services
        {post("/cgi-bin/q.cgi", "multipart/form-data; boundary=--xx", part), "q.cgi POST||" + part},
    };
    for (auto& [request, body] : cases) {
        auto r = server.request(request);
        EXPECT_EQ(r.status, 200) << request;
        EXPECT_EQ(r.body, body) << request;
    }
}

TEST_F(Dispatch, ProgramNamesWithEmptyOrDotSegmentsAreRefusedLikeDotDot)
{
    server.writeProgram("cgi-bin/sub/p.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nran'\n");
    EXPECT_EQ(server.get("/cgi-bin/sub/p.cgi?a=1").body, "ran");
    EXPECT_EQ(server.get("/cgi-bin/sub\\p.cgi?a=1").body, "ran");
    for (const std::string url : {"/cgi-bin/./sub/p.cgi?a=1", "/cgi-bin/sub//p.cgi?a=1", "/cgi-bin/sub/./p.cgi?a=1",
                                  "/cgi-bin/sub\\.\\p.cgi?a=1", "/cgi-bin/sub\\\\p.cgi?a=1", "/cgi-bin/./sub/p.cgi"}) {
        auto r = server.get(url);
        EXPECT_EQ(r.status, 404) << url;
        EXPECT_EQ(r.body, CzzTestServer::errorPage("&#39;" + url + "&#39; not found")) << url;
    }
}

TEST_F(Dispatch, HeadOfAServiceIsNotSupported)
{
    // The body of a HEAD reply is not sent; its length tells the page.
    auto r = server.request("HEAD /cgi-bin/shop.dll?a=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.header("content-length"), std::to_string(CzzTestServer::errorPage("Request method not supported").size()));
    EXPECT_EQ(server.get("/index.html", {}, "HEAD").status, 200);
}

TEST_F(Dispatch, TheBusyPageLiesBelowTheCgiAlias)
{
    server.writeFile("htdocs/system/server_busy.html", "busy");
    EXPECT_EQ(server.get("/cgi-bin/server_busy.html").body, "busy");
}

TEST_F(Dispatch, BadClientsAreDroppedAndOthersServed)
{
    // Opened and closed without a byte: no reply, no log line.
    EXPECT_EQ(server.send(""), "");
    // Not HTTP: a 400 page.
    EXPECT_EQ(server.request("hello there\r\n\r\n").status, 400);
    EXPECT_EQ(server.get("/index.html").body, "index");
    auto lines = server.waitForAccessLog(2);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Dispatch, ManyClientsAtOnceAreAllAnswered)
{
    // More requests than slots, from several threads: every one answered whole.
    const int threads = 16, each = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                if (server.get("/index.html").body == "index")
                    ++good;
        });
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(good.load(), threads * each);
    EXPECT_EQ(server.waitForAccessLog(threads * each).size(), static_cast<size_t>(threads * each));
}
