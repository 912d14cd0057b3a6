// The example installation of examples/site serves every page and every
// resource its pages link to, with the content types of its kesto.ini.
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace
{
const std::string kSite = std::string(KESTO_SOURCE_DIR) + "/examples/site";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The example's kesto.ini with its install folder and port made the fixture's.
std::string exampleIni()
{
    std::string ini = std::regex_replace(slurp(kSite + "/kesto.ini"), std::regex("/opt/kesto"), "@DIR@");
    ini = std::regex_replace(ini, std::regex("jvm_args=.*"), "jvm_args=" ZZ_TEST_JVM_ARGS);
    return std::regex_replace(ini, std::regex("listen_port=[0-9]+"), "listen_port=@PORT@");
}

// The same without the virtual machine, for what does not reach the Java page.
std::string staticIni() { return std::regex_replace(exampleIni(), std::regex("java=1"), "java=0"); }

void installSite(CzzTestServer& server)
{
    zzLayJavaLib(server);
    std::filesystem::copy(kSite + "/htdocs", server.path("htdocs"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

class ExampleSite : public ::testing::Test
{
protected:
    ExampleSite() : server(exampleIni()) { installSite(server); }
    void SetUp() override { ASSERT_TRUE(server.start()); }
    CzzTestServer server;
};
}  // namespace

TEST_F(ExampleSite, EveryLinkOfEveryPageIsServed)
{
    const std::string pages[] = {"/", "/logout.html", "/docs/", "/%C3%A5%C3%A4%C3%B6.html",
                                 "/cgi-bin/server_busy.html", "/index.html", "/vornap.html"};
    std::set<std::string> links;
    for (auto& p : pages) {
        auto r = server.get(p);
        ASSERT_EQ(r.status, 200) << p << "\n" << r.body;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << p;
        std::regex link("(?:href|src)=\"(/[^\"]*)\"");
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), link), end; it != end; ++it)
            links.insert((*it)[1]);
    }
    EXPECT_GT(links.size(), 12u);
    for (auto& l : links)
        EXPECT_EQ(server.get(l).status, 200) << l;
}

TEST_F(ExampleSite, SkinLanguageAndTypes)
{
    EXPECT_NE(server.get("/").body.find("<html lang=\"sv\">"), std::string::npos);
    EXPECT_NE(server.get("/skin.css").body.find("Skin \"blue\""), std::string::npos);
    const std::pair<std::string, std::string> types[] = {
        {"/style.css", "text/css"},          {"/site.js", "text/javascript"},
        {"/data.json", "application/json"},  {"/readme.txt", "text/plain; charset=utf-8"},
        {"/manual.pdf", "application/pdf"},  {"/favicon.ico", "image/x-icon"},
        {"/images/logo.png", "image/png"},   {"/images/photo.jpg", "image/jpeg"},
        {"/images/dot.gif", "image/gif"},    {"/images/badge.svg", "image/svg+xml"},
    };
    for (auto& [url, type] : types)
        EXPECT_EQ(server.get(url).header("content-type"), type) << url;
    // The missing folder picture is the document root's 404.jpg.
    EXPECT_EQ(server.get("/images/folder.jpg").body, slurp(kSite + "/htdocs/404.jpg"));
}

TEST_F(ExampleSite, TheDemoUserLogsInWithTheHashedPassword)
{
    // The example keeps auth off; its users and noauth lists work once it is on.
    CzzTestServer secured(std::regex_replace(staticIni(), std::regex("auth=0"), "auth=1"));
    installSite(secured);
    ASSERT_TRUE(secured.start());
    EXPECT_EQ(secured.get("/").status, 401);
    EXPECT_EQ(secured.get("/images/logo.png").status, 200);
    EXPECT_EQ(secured.get("/", {"Authorization: Basic ZGVtbzpkZW1v"}).status, 200);  // demo:demo
}

TEST(ExampleSiteInEnglish, LangEnServesTheEnglishPagesWithTheNeutralSkin)
{
    CzzTestServer server(std::regex_replace(staticIni(), std::regex("lang=sv"), "lang=en"));
    installSite(server);
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.get("/").body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(server.get("/skin.css").body.find("Neutral skin"), std::string::npos);
}

// The Java service page: notes kept in SQLite through the JDBC pool, and the
// number a visitor added kept in the session.
TEST_F(ExampleSite, TheNotesPageKeepsNotesAndCountsThemPerSession)
{
    const std::string page = "/cgi-bin/examples.Notes.class";
    auto add = [&](const std::string& body, const std::string& cookie) {
        std::string request = "POST " + page + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                              (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return server.request(request);
    };
    CzzTestServer::Reply first = server.get(page);
    ASSERT_EQ(200, first.status) << first.body;
    // Header values from a service keep their blanks, as a CGI program's do.
    EXPECT_EQ("text/html; charset=utf-8", first.header("content-type"));
    EXPECT_NE(std::string::npos, first.body.find("You added 0 notes in this session."));
    const std::string set = first.header("Set-Cookie");
    const std::string cookie = set.substr(0, set.find(';'));

    CzzTestServer::Reply added = add("service=add&text=Hej+%26+%3Cdu%3E", cookie);
    EXPECT_EQ(200, added.status);
    EXPECT_NE(std::string::npos, added.body.find("<li>Hej &amp; &lt;du&gt; <small>127.0.0.1</small></li>"));
    EXPECT_NE(std::string::npos, added.body.find("You added 1 notes in this session."));
    EXPECT_NE(std::string::npos, add("service=add&text=again", cookie).body.find("You added 2 notes"));

    CzzTestServer::Reply empty = add("service=add&text=+", cookie);
    EXPECT_EQ(200, empty.status);
    EXPECT_NE(std::string::npos, empty.body.find("Write something first."));
    EXPECT_NE(std::string::npos, empty.body.find("You added 2 notes"));
    // Another visitor sees the notes but has added none.
    CzzTestServer::Reply other = server.get(page);
    EXPECT_NE(std::string::npos, other.body.find("<li>again <small>127.0.0.1</small></li>"));
    EXPECT_NE(std::string::npos, other.body.find("You added 0 notes"));
}
