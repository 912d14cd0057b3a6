// Native services through the real server: what a service function receives,
// how its result and output become the reply, the library cache, sessions by
// cookie (reuse, user data, logout, the full table, the sweep) and the limits.
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The default settings with other session limits.
std::string sessionIni(int size, int timeout)
{
    std::string ini = CzzTestServer::defaultIni("[alias]\n/cgi-bin=\\system\n");
    ini = zzReplaceAll(ini, "session_size=100", "session_size=" + std::to_string(size));
    return zzReplaceAll(ini, "session_timeout=600", "session_timeout=" + std::to_string(timeout));
}

// "KESTO_SESSION=<id>" of a reply's Set-Cookie, "" without one.
class NativeServiceTest : public ::testing::Test
{
protected:
    // Everything is in place before start, which is left to the test. The contents of the two
    // pages are what later tests compare, <p>bye</p> after a logout and <p>busy</p> when the
    // session table is full.
    explicit NativeServiceTest(const std::string& ini = CzzTestServer::defaultIni(), const std::string& log = "")
        : server_(ini, log)
    {
        install(TESTSVC_DLL, "testsvc.dll");
        server_.writeFile("htdocs/logout.html", "<p>bye</p>");
        server_.writeFile("htdocs/system/server_busy.html", "<p>busy</p>");
    }

    // name is the file name that URLs use, whatever the built library was called.
    void install(const char* built, const std::string& name)
    {
        fs::copy_file(built, server_.path("cgi-bin/" + name), fs::copy_options::overwrite_existing);
    }

    // query brings its own "?", so an empty one asks for the bare URL, which is a case of its own.
    // An empty cookie sends no Cookie header at all, as a first visit does.
    CzzTestServer::Reply call(const std::string& query, const std::string& cookie = "")
    {
        std::vector<std::string> headers;
        if (!cookie.empty())
            headers.push_back("Cookie: " + cookie);
        return server_.get("/cgi-bin/testsvc.dll" + query, headers);
    }

    // Built from the constructor's arguments, which is why other settings need a derived fixture
    // and cannot be chosen in a test body.
    CzzTestServer server_;
};

class NativeServiceDebugLogTest : public NativeServiceTest
{
protected:
    NativeServiceDebugLogTest() : NativeServiceTest(CzzTestServer::defaultIni(), CzzTestServer::logIni(0)) {}
};

TEST_F(NativeServiceTest, ArgumentsAreTheScriptNameThenEachVariableInNameOrder)
{
    ASSERT_TRUE(server_.start());
    struct Case { std::string query; std::string body; };
    // The count is one for the script name plus two for each distinct variable. In
    // ?b=2&a=1&x=%41+b&a=3 the later a wins and %41+b decodes to "A b", so three variables make 7.
    // A variable without "=" has its own name as value, and a lone "=" gives an empty name that
    // sorts first. Without a service variable the export called is execute.
    const Case cases[] = {
        {"?service=list&id=7", "list argc=5\ntestsvc.dll\n-id\n7\n-service\nlist\nend\n"},
        {"?id=7", "execute argc=3\ntestsvc.dll\n-id\n7\nend\n"},
        // Without "?" the whole URL is the query string.
        {"", "execute argc=3\ntestsvc.dll\n-/cgi-bin/testsvc.dll\n/cgi-bin/testsvc.dll\nend\n"},
        {"?b=2&a=1&x=%41+b&a=3", "execute argc=7\ntestsvc.dll\n-a\n3\n-b\n2\n-x\nA b\nend\n"},
        {"?flag&=", "execute argc=5\ntestsvc.dll\n-\n\n-flag\nflag\nend\n"},
    };
    for (const Case& c : cases) {
        CzzTestServer::Reply r = call(c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
}

TEST_F(NativeServiceTest, PostBodyIsTheQueryStringAndAnEmptyOneIsRefused)
{
    ASSERT_TRUE(server_.start());
    // The %26 must be decoded after the split at "&": z arrives with the value "&" and does not
    // start another variable.
    const std::string body = "service=list&z=%26";
    CzzTestServer::Reply r = server_.request("POST /cgi-bin/testsvc.dll HTTP/1.0\r\nContent-Type: "
                                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "list argc=5\ntestsvc.dll\n-service\nlist\n-z\n&\nend\n");

    r = server_.request("POST /cgi-bin/testsvc.dll HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 500);
    // This is errorPage's page, not the service error page that failures inside a call get.
    EXPECT_EQ(r.body, CzzTestServer::errorPage("No QUERY_STRING"));
    // A URL ending in "?" has an empty query string too.
    r = call("?");
    EXPECT_EQ(r.body, CzzTestServer::errorPage("No QUERY_STRING"));
}

TEST_F(NativeServiceDebugLogTest, SecondCallFindsLibraryAndExportInTheCache)
{
    ASSERT_TRUE(server_.start());
    EXPECT_EQ(call("?a=1").status, 200);
    EXPECT_EQ(call("?a=2").status, 200);
    const std::string log = server_.readFile("kesto.log");
    // Counts in the copy of the log taken above, so all the checks below look at the same moment.
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    // Two calls give two accesses, of which the first loads and the second hits the cache; the
    // export follows the same pattern. The texts have to match the server's log exactly, spelling
    // included.
    EXPECT_EQ(count("Loading library: testsvc.dll"), 1u);
    EXPECT_EQ(count("Trying to access library: testsvc.dll"), 2u);
    EXPECT_EQ(count("Library: testsvc.dll was in the cache"), 1u);
    EXPECT_EQ(count("Resolving service testsvc.dll!execute()"), 1u);
    EXPECT_EQ(count("Service testsvc.dll!execute() was in the cache"), 1u);
    EXPECT_EQ(count("Calling: testsvc.dll!execute()"), 2u);
    EXPECT_EQ(count("testsvc.dll!execute() returned: 0"), 2u);
    EXPECT_EQ(count("Commiting transaction!"), 2u);
}

TEST_F(NativeServiceDebugLogTest, EverySpellingOfALibraryIsOneLoadedLibrary)
{
    fs::create_directories(server_.path("cgi-bin/sub"));
    install(TESTSVC_DLL, "sub/testsvc.dll");
    fs::create_directory_symlink(".", server_.path("cgi-bin/loop"));
    ASSERT_TRUE(server_.start());
    const std::string spellings[] = {"sub/testsvc.dll", "sub\\testsvc.dll", "loop/sub/testsvc.dll",
                                     "loop\\loop/sub/testsvc.dll", "loop/loop/loop/sub\\testsvc.dll"};
    for (int round = 0; round < 2; ++round)
        for (const std::string& script : spellings)
            EXPECT_EQ(server_.get("/cgi-bin/" + script + "?a=1").body, "execute argc=3\n" + script + "\n-a\n1\nend\n");
    const std::string log = server_.readFile("kesto.log");
    size_t loads = 0, hits = 0;
    for (size_t at = log.find("Loading library: "); at != std::string::npos; at = log.find("Loading library: ", at + 1))
        ++loads;
    for (size_t at = log.find("was in the cache"); at != std::string::npos; at = log.find("was in the cache", at + 1))
        ++hits;
    EXPECT_EQ(loads, 1u);
    // The library's and its export's.
    EXPECT_EQ(hits, 2 * (2 * std::size(spellings) - 1));
}

TEST_F(NativeServiceTest, OnlyTheLibrarysOwnFunctionsAreServices)
{
    install(GUESTBOOK_DLL, "guestbook.dll");
    ASSERT_TRUE(server_.start());
    // The libraries link the C library, the C++ runtime and the ODBC manager:
    // none of their functions is a service, nor one of the server's.
    for (const std::string script : {"guestbook.dll", "testsvc.dll"}) {
        for (const std::string entry : {"abort", "getpid", "system", "exit", "SQLConnect", "GlobalAlloc"}) {
            CzzTestServer::Reply r = server_.get("/cgi-bin/" + script + "?service=" + entry, {"Cookie: KESTO_SESSION=df"});
            EXPECT_EQ(r.status, 500) << script << " " << entry;
            EXPECT_EQ(r.body, zzServiceErrorPage("Entry '" + entry + "' not found in script " + script)) << entry;
            ASSERT_TRUE(server_.running()) << script << " " << entry;
        }
    }
    // What every C++ library exports of its own (template and inline functions)
    // is no service either.
    for (const std::string entry : {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE10_M_disposeEv",
                                    "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_mutateEmmPKcm"}) {
        CzzTestServer::Reply r = server_.get("/cgi-bin/guestbook.dll?service=" + entry, {"Cookie: KESTO_SESSION=df"});
        EXPECT_EQ(r.body, zzServiceErrorPage("Entry '" + entry + "' not found in script guestbook.dll"));
        ASSERT_TRUE(server_.running()) << entry;
    }
    EXPECT_EQ(server_.get("/cgi-bin/guestbook.dll?service=ping").status, 200);
    EXPECT_EQ(call("?a=1").status, 200);
}

TEST_F(NativeServiceTest, MissingOrRefusedLibrariesAndMissingExports)
{
    install(UNRESOLVED_DLL, "unresolved.dll");
    fs::create_directories(server_.path("cgi-bin/sub"));
    install(TESTSVC_DLL, "sub/testsvc.dll");
    server_.writeFile("htdocs/inroot.dll", "");
    ASSERT_TRUE(server_.start());
    struct Case { std::string url; int status; std::string text; };
    const Case cases[] = {
        {"/cgi-bin/nosuch.dll?a=1", 404, "'nosuch.dll' not found"},
        // Loading would need a symbol the process lacks: refused, not called.
        {"/cgi-bin/unresolved.dll?a=1", 404, "'unresolved.dll' not found"},
        {"/cgi-bin/../htdocs/inroot.dll?a=1", 404, "'../htdocs/inroot.dll' not found"},
        {"/cgi-bin/..\\cgi-bin\\testsvc.dll?a=1", 404, "'..\\cgi-bin\\testsvc.dll' not found"},
        {"/cgi-bin/" + server_.path("cgi-bin/testsvc.dll").substr(1) + "?a=1", 404, ""},
        {"/cgi-bin/c:testsvc.dll?a=1", 404, "'c:testsvc.dll' not found"},
        // Empty and "." segments, as ".." is: each spelling would be a library anew.
        {"/cgi-bin/./testsvc.dll?a=1", 404, "'./testsvc.dll' not found"},
        {"/cgi-bin/././/./testsvc.dll?a=1", 404, "'././/./testsvc.dll' not found"},
        {"/cgi-bin/sub//testsvc.dll?a=1", 404, "'sub//testsvc.dll' not found"},
        {"/cgi-bin/sub\\.\\testsvc.dll?a=1", 404, "'sub\\.\\testsvc.dll' not found"},
        {"/cgi-bin/sub/testsvc.dll/?a=1", 404, "'sub/testsvc.dll/' not found"},
        {"/cgi-bin/testsvc.dll?service=nosuch", 500, "Entry 'nosuch' not found in script testsvc.dll"},
        // A missing export is asked again, not remembered as missing.
        {"/cgi-bin/testsvc.dll?service=nosuch", 500, "Entry 'nosuch' not found in script testsvc.dll"},
        {"/cgi-bin/testsvc.dll?service=", 500, "Entry '' not found in script testsvc.dll"},
        // No export has a NUL byte in its name (each such name would be remembered).
        {"/cgi-bin/testsvc.dll?service=execute%00x", 500, "Entry 'execute' not found in script testsvc.dll"},
    };
    for (const Case& c : cases) {
        CzzTestServer::Reply r = server_.get(c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        if (!c.text.empty()) {
            EXPECT_EQ(r.body, zzServiceErrorPage(c.text)) << c.url;
        }
    }
    // An absolute path through the URL (a leading "/" after the prefix).
    EXPECT_EQ(server_.get("/cgi-bin//" + server_.path("cgi-bin/testsvc.dll").substr(1) + "?a=1").status, 404);
    EXPECT_EQ(call("?a=1").status, 200);
}

TEST_F(NativeServiceTest, ResultAndOutputDecideTheReply)
{
    ASSERT_TRUE(server_.start());
    struct Case { std::string query; int status; std::string body; };
    // Output wins over the result: failout fails but its text is sent with 200, while a call with
    // neither an error nor output is a 500. For badlen a length of 10 is accepted, and one more or
    // a negative one is refused.
    const Case cases[] = {
        {"?service=fail", 500, zzServiceErrorPage("'testsvc.dll' reported error 3) bad input")},
        {"?service=failout", 200, "partial\n"},
        {"?service=noanswer", 500, zzServiceErrorPage("'testsvc.dll' gave no answer")},
        // An error area filled to its end is read as 1023 bytes.
        {"?service=failfull", 500,
         zzServiceErrorPage("'testsvc.dll' reported error 4) " + std::string(1023, 'x'))},
        {"?service=badlen&length=10", 200, ""},
        {"?service=badlen&length=11", 500, ""},
        {"?service=badlen&length=-1", 500, ""},
        {"?service=plain", 200, "<p>plain</p>"},
    };
    for (const Case& c : cases) {
        CzzTestServer::Reply r = call(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.query;
        }
    }
    // The table leaves this body unchecked, so the ten bytes are looked for in the raw reply
    // instead.
    EXPECT_EQ(call("?service=badlen&length=10").raw.find("0123456789") != std::string::npos, true);
    // The calls with wrong lengths must not have brought the server down.
    EXPECT_TRUE(server_.running());
}

// An answer beyond output_max_mb, or beyond what memory_mb leaves, is not
// taken on: the call is an internal server error, logged with its reason.
TEST(NativeServiceOutput, AnswersBeyondTheLimitOrTheBudgetAreServerErrors)
{
    struct Case { std::map<std::string, std::string> keys; size_t bytes; int status; const char* logged; };
    const Case cases[] = {
        {{{"output_max_mb", "1"}}, 1u << 20, 200, nullptr},
        {{{"output_max_mb", "1"}}, (1u << 20) + 1, 500, "Output of service testsvc.dll is larger than output_max_mb"},
        {{{"output_max_mb", "8"}, {"memory_mb", "2"}}, 3u << 20, 500,
         "Output of service testsvc.dll does not fit the server's memory_mb"},
        {{{"output_max_mb", "8"}, {"memory_mb", "6"}}, 3u << 20, 200, nullptr},
    };
    for (const Case& c : cases) {
        CzzTestServer server(CzzTestServer::defaultIni("", c.keys), CzzTestServer::logIni(4));
        fs::copy_file(TESTSVC_DLL, server.path("cgi-bin/testsvc.dll"));
        ASSERT_TRUE(server.start());
        CzzTestServer::Reply r = server.get("/cgi-bin/testsvc.dll?service=big&bytes=" + std::to_string(c.bytes));
        EXPECT_EQ(r.status, c.status) << c.bytes;
        if (c.status == 200) {
            EXPECT_EQ(r.body.size(), c.bytes);
        } else {
            EXPECT_EQ(r.body, zzServiceErrorPage("Internal server error"));
            server.waitForLog(c.logged, 1, 2000);
            const std::string log = server.readFile("kesto.log");
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        EXPECT_EQ(server.get("/cgi-bin/testsvc.dll?service=plain").body, "<p>plain</p>");
    }
}

const char* const kNewCookie = "KESTO_SESSION=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}; "
                                "path=/; HttpOnly; SameSite=Lax";

// The id of a session as the service record shows it.
std::string recordedId(const CzzTestServer::Reply& r)
{
    const size_t at = r.body.find("id=");
    return at == std::string::npos ? std::string() : r.body.substr(at + 3, r.body.find('\n', at) - at - 3);
}

TEST_F(NativeServiceTest, NewSessionGetsItsCookieWithOrWithoutAHeaderBlock)
{
    ASSERT_TRUE(server_.start());
    CzzTestServer::Reply r = call("?service=record");
    EXPECT_TRUE(std::regex_match(r.header("Set-Cookie"), std::regex(kNewCookie))) << r.header("Set-Cookie");
    const std::string cookie = zzCookieOf(r);
    EXPECT_EQ(recordedId(r), cookie.substr(14)) << r.body;

    // The same session: no new cookie.
    r = call("?service=record", cookie);
    EXPECT_EQ(r.header("Set-Cookie"), "");
    EXPECT_EQ(recordedId(r), cookie.substr(14)) << r.body;

    // Output without a header block goes out with the standard headers and
    // the cookie of the session it made, which the next call finds.
    r = call("?service=plain");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>plain</p>");
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_TRUE(std::regex_match(r.header("Set-Cookie"), std::regex(kNewCookie))) << r.header("Set-Cookie");
    const std::string plain = zzCookieOf(r);
    EXPECT_EQ(call("?service=plain", plain).header("Set-Cookie"), "");
    r = call("?service=record", plain);
    EXPECT_EQ(r.header("Set-Cookie"), "");
    EXPECT_EQ(recordedId(r), plain.substr(14));

    // Two new cookies never share an id.
    EXPECT_NE(zzCookieOf(call("?service=record")), zzCookieOf(call("?service=record")));
}

// A service's Status is the status line; its cookies go out beside the
// session's, each whole, and the reply has one length header, the server's.
TEST_F(NativeServiceTest, StatusAndEveryCookieOfTheOutputGoOut)
{
    ASSERT_TRUE(server_.start());
    auto cookiesOf = [](const CzzTestServer::Reply& reply) {
        std::vector<std::string> cookies;
        for (const auto& [name, value] : reply.headerLines)
            if (name == "Set-Cookie")
                cookies.push_back(value);
        return cookies;
    };
    CzzTestServer::Reply r = call("?service=gone");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 404 No such note");
    std::vector<std::string> lengths;
    for (const auto& [name, value] : r.headerLines) {
        if (strcasecmp(name.c_str(), "status") == 0)
            ADD_FAILURE() << "Status went out as a header";
        if (strcasecmp(name.c_str(), "content-length") == 0)
            lengths.push_back(value);
    }
    std::vector<std::string> cookies = cookiesOf(r);
    ASSERT_EQ(cookies.size(), 3u) << r.raw;
    EXPECT_TRUE(std::regex_match(cookies[0], std::regex(kNewCookie))) << cookies[0];
    EXPECT_EQ(cookies[1], "a=1; Path=/");
    EXPECT_EQ(cookies[2], "b=2; Expires=Fri, 01 Jan 2027 14:20:38 GMT");
    EXPECT_EQ(lengths, std::vector<std::string>{"8"});
    EXPECT_EQ(r.body, "no note\n");

    // The session's cookie names the session the next call finds.
    r = call("?service=gone", cookies[0].substr(0, cookies[0].find(';')));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(cookiesOf(r), (std::vector<std::string>{"a=1; Path=/", "b=2; Expires=Fri, 01 Jan 2027 14:20:38 GMT"}));
}

// Only an id the server gave out and still holds names a session: any other
// (chosen by the client, another cookie of the site, one that cannot be an
// id) starts a new session under a new id, so nobody chooses another's id.
TEST_F(NativeServiceTest, IdsTheTableDoesNotHoldGetANewSession)
{
    ASSERT_TRUE(server_.start());
    const std::string cases[] = {
        "KESTO_SESSION=deadbeef",                 // chosen by the client
        "KESTO_SESSION=" + std::string(39, 'a'),
        "lang=de",                                // another cookie of the site
        "OTHER=abc-123",
        "lang=sv; consent=1",
        "KESTO_SESSION=abc x; lang=en",           // not of the alphabet
        "KESTO_SESSION=" + std::string(40, 'a'),  // longer than the record holds
        "KESTO_SESSION=",
        "KESTO_SESSION=ABC",
        "KESTO_SESSION=../../x",
    };
    for (const std::string& cookie : cases) {
        for (int twice = 0; twice < 2; ++twice) {
            CzzTestServer::Reply r = call("?service=count", cookie);
            EXPECT_EQ(r.status, 200) << cookie;
            // A session of its own each time: two visitors with lang=de share nothing.
            EXPECT_EQ(r.body, "count=1\n") << cookie;
            EXPECT_TRUE(std::regex_match(r.header("Set-Cookie"), std::regex(kNewCookie))) << cookie;
        }
        CzzTestServer::Reply r = call("?service=record", cookie);
        EXPECT_EQ(recordedId(r), zzCookieOf(r).substr(14)) << cookie;
    }
    // The id the server gave out names its session among the site's other cookies.
    const std::string given = zzCookieOf(call("?service=count", "lang=de"));
    EXPECT_EQ(call("?service=count", "lang=de; " + given).body, "count=2\n");

    CzzTestServer::Reply r = call("?service=record", "garbage");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, zzServiceErrorPage("Invalid cookie 'garbage'"));
}

TEST_F(NativeServiceTest, SessionKeepsUserDataUntilLogout)
{
    ASSERT_TRUE(server_.start());
    CzzTestServer::Reply r = call("?service=count");
    EXPECT_EQ(r.body, "count=1\n");
    const std::string cookie = zzCookieOf(r);
    EXPECT_EQ(call("?service=count", cookie).body, "count=2\n");
    EXPECT_EQ(call("?service=count", cookie).body, "count=3\n");
    // among the other cookies a browser sends for the host
    EXPECT_EQ(call("?service=count", "lang=sv; " + cookie + "; theme=dark").body, "count=4\n");
    EXPECT_EQ(call("?service=count").body, "count=1\n");

    r = call("?service=count&do=logout", cookie);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>bye</p>");
    EXPECT_EQ(r.header("Set-Cookie"), "");
    // The same id again starts afresh, under a new id.
    r = call("?service=count", cookie);
    EXPECT_EQ(r.body, "count=1\n");
    EXPECT_NE(zzCookieOf(r), "");
    EXPECT_NE(zzCookieOf(r), cookie);
}

TEST_F(NativeServiceTest, RecordCarriesTheRequestsDetails)
{
    ASSERT_TRUE(server_.start());
    const std::string cookie = zzCookieOf(call("?service=record"));
    // Its cookie is dropped on purpose: the call only adds a second session, the one counted in
    // sessions=2 below.
    call("?service=record");
    const std::string body = call("?service=record", cookie).body;
    EXPECT_NE(body.find("user=\nlevel=0\naddress=127.0.0.1\ninUse=1\nsessions=2\nkind=0\n"), std::string::npos)
        << body;
    // No pool configured: no connection.
    EXPECT_NE(body.find("connection=no\nodbc=no\n"), std::string::npos) << body;
    const size_t at = body.find("lastAccess=");
    // Skips the 11 characters of lastAccess= and lets stol stop at the end of the digits.
    const long lastAccess = std::stol(body.substr(at + 11));
    // Two seconds of slack cover a clock tick between the call and this check.
    EXPECT_LE(std::abs(lastAccess - static_cast<long>(std::time(nullptr))), 2);
}

// Switches authentication on and gives the user a level in a section of its own.
class NativeServiceAuthTest : public NativeServiceTest
{
protected:
    NativeServiceAuthTest()
        : NativeServiceTest(CzzTestServer::defaultIni("[users]\nanna=secret\n[admin]\nanna=7\n", {{"auth", "1"}}))
    {
    }
};

TEST_F(NativeServiceAuthTest, RecordNamesTheUserAndHisLevel)
{
    ASSERT_TRUE(server_.start());
    CzzTestServer::Reply r = server_.get("/cgi-bin/testsvc.dll?service=record", {"Authorization: Basic YW5uYTpzZWNyZXQ="});
    // The name comes from the login and the 7 from the [admin] entry in the fixture's settings.
    EXPECT_NE(r.body.find("user=anna\nlevel=7\n"), std::string::npos) << r.body;
}

// Room for two sessions, so the third client without a cookie is one too many; the timeout of 600
// keeps the sweep from making room during the test.
class NativeServiceFullTableTest : public NativeServiceTest
{
protected:
    NativeServiceFullTableTest() : NativeServiceTest(sessionIni(2, 600)) {}
};

TEST_F(NativeServiceFullTableTest, FullTableGivesTheBusyPageAndKeepsExistingSessions)
{
    ASSERT_TRUE(server_.start());
    // Sessions that came back: none gives way to a new one.
    const std::string first = zzCookieOf(call("?service=count"));
    const std::string second = zzCookieOf(call("?service=count"));
    EXPECT_EQ(call("?service=count", first).body, "count=2\n");
    EXPECT_EQ(call("?service=count", second).body, "count=2\n");
    CzzTestServer::Reply r = call("?service=count");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(r.header("Retry-After"), "60");
    EXPECT_EQ(r.body, "<p>busy</p>");
    EXPECT_EQ(r.header("Set-Cookie"), "");
    EXPECT_EQ(call("?service=count", first).body, "count=3\n");
    EXPECT_EQ(call("?service=count", second).body, "count=3\n");
    // A logout makes room.
    call("?do=logout", first);
    EXPECT_EQ(call("?service=count").body, "count=1\n");
    EXPECT_EQ(call("?service=count", second).body, "count=4\n");
    // Without a busy page to serve, the client still learns why.
    fs::remove(server_.path("htdocs/system/server_busy.html"));
    r = call("?service=count");  // in the place of the session of one call
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(call("?service=count", zzCookieOf(r)).body, "count=2\n");
    r = call("?service=count");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "60");
    EXPECT_EQ(r.body, zzServiceErrorPage("Maximum number of users reached"));
    const std::vector<std::string> log = server_.accessLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("\" 503 "), std::string::npos) << log.back();
}

class NativeServiceFloodTest : public NativeServiceTest
{
protected:
    NativeServiceFloodTest() : NativeServiceTest(sessionIni(10, 600)) {}
};

// A flood of requests without a cookie (each makes a session) displaces only
// its own sessions: a returning visitor keeps his, a new one still gets one.
TEST_F(NativeServiceFloodTest, CookielessFloodLocksNobodyOut)
{
    ASSERT_TRUE(server_.start());
    const std::string visitor = zzCookieOf(call("?service=count"));
    EXPECT_EQ(call("?service=count", visitor).body, "count=2\n");
    for (int i = 0; i < 20; ++i) {
        CzzTestServer::Reply r = call("?service=record");
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_NE(zzCookieOf(r), "") << i;
    }
    CzzTestServer::Reply r = call("?service=count", visitor);
    EXPECT_EQ(r.body, "count=3\n");
    EXPECT_EQ(r.header("Set-Cookie"), "");
    r = call("?service=count");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "count=1\n");
    EXPECT_EQ(call("?service=count", zzCookieOf(r)).body, "count=2\n");
}

class NativeServiceSweepTest : public NativeServiceTest
{
protected:
    NativeServiceSweepTest() : NativeServiceTest(sessionIni(100, 1), CzzTestServer::logIni(0)) {}
};

TEST_F(NativeServiceSweepTest, IdleSessionIsSweptAndStartsAfresh)
{
    ASSERT_TRUE(server_.start());
    const std::string cookie = zzCookieOf(call("?service=count"));
    // One sweep a second; idle for more than a second at one removes it.
    const std::string removed = "Session " + cookie.substr(14) + " timed out, removing it";
    server_.waitForLog(removed);
    EXPECT_NE(server_.readFile("kesto.log").find(removed), std::string::npos);
    // The swept id names nothing: a new session under a new id.
    CzzTestServer::Reply r = call("?service=count", cookie);
    EXPECT_EQ(r.body, "count=1\n");
    EXPECT_NE(zzCookieOf(r), "");
    EXPECT_NE(zzCookieOf(r), cookie);
}

class NativeServiceNoTimeoutTest : public NativeServiceTest
{
protected:
    NativeServiceNoTimeoutTest()
        : NativeServiceTest(zzReplaceAll(CzzTestServer::defaultIni(), "session_timeout=600\n", ""),
                            CzzTestServer::logIni(0))
    {
    }
};

TEST_F(NativeServiceNoTimeoutTest, SessionsWorkWithoutASweepWhenTheTimeoutCannotBeRead)
{
    ASSERT_TRUE(server_.start());
    const std::string cookie = zzCookieOf(call("?service=count"));
    EXPECT_EQ(call("?service=count", cookie).body, "count=2\n");
    const std::string ended = "Session thread ends, no session_timeout";
    server_.waitForLog(ended);
    EXPECT_NE(server_.readFile("kesto.log").find(ended), std::string::npos);
    EXPECT_TRUE(server_.running());
}

TEST_F(NativeServiceTest, ParameterLimits)
{
    ASSERT_TRUE(server_.start());
    struct Case { std::string query; int status; std::string text; };
    const Case cases[] = {
        {"?v=" + std::string(1023, 'a'), 200, ""},
        {"?v=" + std::string(1024, 'a'), 500, "Parameter too long (1024)"},
        {"?" + std::string(1022, 'n') + "=1", 200, ""},
        {"?" + std::string(1023, 'n') + "=1", 500, "Parameter too long (1023)"},
    };
    for (const Case& c : cases) {
        CzzTestServer::Reply r = call(c.query);
        EXPECT_EQ(r.status, c.status) << c.query.size();
        if (!c.text.empty()) {
            EXPECT_EQ(r.body, zzServiceErrorPage(c.text));
        }
    }
    // Every variable costs two areas: a request cannot ask for unbounded memory.
    // 4096 names are taken (the trailing "&" adds the empty one), a 4097th is not.
    std::string many = "?";
    for (int i = 0; i < 4095; ++i)
        many += "v" + std::to_string(i) + "&";
    CzzTestServer::Reply full = call(many);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body.substr(0, 19), "execute argc=8193\nt");
    CzzTestServer::Reply beyond = call(many + "v4095&");
    EXPECT_EQ(beyond.status, 500);
    EXPECT_EQ(beyond.body, zzServiceErrorPage("Too many parameters (4097)"));
    // A name seen before is no new one.
    EXPECT_EQ(call(many + "v0=again").status, 200);
}

TEST_F(NativeServiceTest, ServiceLogsThroughTheProcessesLoggingFunctions)
{
    ASSERT_TRUE(server_.start());
    // The reply only says that the call was made; what was logged is checked in the file below.
    EXPECT_EQ(call("?service=logs&text=hello").body, "logged\n");
    // No log.ini in the CGI folder: the library's default error file.
    EXPECT_NE(server_.readFile("tmp/default.err").find("service says hello"), std::string::npos)
        << server_.readFile("tmp/default.err");
}

// Odd threads all use one session and even threads one each, so shared and separate sessions are
// looked up and changed at the same time.
TEST_F(NativeServiceTest, ManyConcurrentCallsOfSharedAndOwnSessions)
{
    ASSERT_TRUE(server_.start());
    const std::string shared = zzCookieOf(call("?service=count"));
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        clients.emplace_back([&, t] {
            std::string own;
            for (int i = 0; i < 20; ++i) {
                CzzTestServer::Reply r = (t % 2) ? call("?service=record", shared) : call("?service=count", own);
                // An even thread's first call goes without a cookie and creates its session; the
                // later 19 send the cookie back.
                if (own.empty() && !(t % 2))
                    own = zzCookieOf(r);
                if (r.status == 200)
                    ++ok;
            }
        });
    }
    for (std::thread& c : clients)
        c.join();
    // 8 threads with 20 calls each.
    EXPECT_EQ(ok.load(), 160);
    // The shared session was counted once before the threads began, and they only asked it for its
    // record, so the next count is 2 if no other session's data got mixed in.
    EXPECT_EQ(call("?service=count", shared).body, "count=2\n");
    EXPECT_TRUE(server_.running());
}

// Two tabs of one visitor: calls of one session that each replace its block
// and leave the old one to kesto. Every block a call finds stays as stored
// until that call returns (a freed one is a sanitizer report at the latest),
// and every replaced one is freed (a leak is one at the server's end).
TEST_F(NativeServiceTest, ParallelCallsOfOneSessionReplacingItsBlock)
{
    ASSERT_TRUE(server_.start());
    CzzTestServer::Reply first = call("?service=grow");
    ASSERT_EQ(first.body, "length=1\n");
    const std::string cookie = zzCookieOf(first);
    const std::regex grown("length=[0-9]+\n");
    std::atomic<int> ok{0};
    std::vector<std::string> wrong(8);
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                CzzTestServer::Reply r = call("?service=grow", cookie);
                if (r.status == 200 && std::regex_match(r.body, grown))
                    ++ok;
                else if (wrong[t].empty())
                    wrong[t] = r.raw.empty() ? "no reply" : r.raw;
            }
        });
    }
    for (std::thread& c : clients)
        c.join();
    EXPECT_EQ(ok.load(), 3200);
    for (const std::string& w : wrong)
        EXPECT_EQ(w, "");
    ASSERT_TRUE(server_.running());

    // The session's last block goes with the session.
    EXPECT_EQ(call("?service=grow&do=logout", cookie).body, "<p>bye</p>");
    EXPECT_EQ(call("?service=grow", cookie).body, "length=1\n");
}

}  // namespace
