// Basic authentication end to end: the users list with plain and crypt(3)
// passwords, the noauth prefixes and the 401 reply.
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>


namespace
{
// Packs three bytes into a 24-bit number and reads it as four 6-bit indexes into the alphabet; one
// or two bytes left over are padded with "=". For "a:" the number is 0x613A00, the indexes are 24,
// 19 and 40, and the result is "YTo=". Empty input gives an empty string.
std::string base64(const std::string& in)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the casts a byte above 0x7f could be negative as a char, and its sign bits would
        // overwrite the neighbouring bytes.
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {a[v >> 18], a[v >> 12 & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], '='};
    }
    return out;
}

// An array and not a pointer, so that sizeof kPage - 1 is the length of the body without its
// closing zero byte.
const char kPage[] = "<html><h1><b>Authorization required</b></h1></html>";

class Authentication : public ::testing::Test
{
protected:
    Authentication()
        : server(CzzTestServer::defaultIni("[users]\n"
                                           "alice=secret\n"
                                           "bob=$6$testsalt$ftxi47hUfcQHT6ef4zVwSpFf17SGOycmIgqQ37N5SkaCKWdUZs."
                                           "9/cvk6wjVC1UOfAFbErAmSyUKSHiJlFnjJ/\n"
                                           "carol=$1$ab12$ibiwoJ4sG8h7kkDomR7Pa.\n"
                                           "dave=\n"
                                           "eve=$6$broken\n"
                                           "l4=" + std::string(96, 'x') + "\n"
                                           "l5=" + std::string(97, 'x') + "\n"
                                           "colon=a:b\n"
                                           // kesto.ini is 1252
                                           "umlaut=p\xE4ssi\n"
                                           "j\xF6rg=x\n"
                                           "Ingrid=pw\n"
                                           "[alias]\n"
                                           "/public=\\public\n"
                                           "[noauth]\n"
                                           "1=/public\n"
                                           "3=/never\n",
                                           {{"auth", "1"}}))
    {
    }

    void SetUp() override
    {
        server.writeFile("htdocs/index.html", "welcome");
        server.writeFile("htdocs/public/x.html", "public");
        server.writeFile("htdocs/publicity.html", "publicity");
        server.writeFile("htdocs/never.html", "never");
        server.writeProgram("cgi-bin/who.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nuser %s' \"$REMOTE_USER\"\n");
        ASSERT_TRUE(server.start());
    }

    // Takes the whole header value, scheme word included, because some cases vary the scheme or
    // the blanks after it.
    int statusWith(const std::string& authorization, const std::string& url = "/index.html")
    {
        return server.get(url, {"Authorization: " + authorization}).status;
    }

    CzzTestServer server;
};
}  // namespace

TEST_F(Authentication, WithoutCredentialsTheReplyAsksForThem)
{
    auto r = server.get("/index.html");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(r.body, kPage);
    std::vector<std::pair<std::string, std::string>> expected{
        {"WWW-Authenticate", "Basic realm=\"kesto\", charset=\"UTF-8\""},
        {"connection", "close"},
        {"content-length", std::to_string(sizeof kPage - 1)},
        {"date", r.header("date")},
        {"server", "zoduzuviz/1.0"},
    };
    EXPECT_EQ(r.headerLines, expected);
    EXPECT_EQ(r.header("date").size(), 29u);
}

TEST_F(Authentication, PasswordsPlainAndHashed)
{
    struct Case
    {
        std::string authorization;
        int status;
    };
    const Case cases[] = {
        {"Basic " + base64("alice:secret"), 200},
        {"Basic " + base64("alice:Secret"), 401},        // case matters
        {"Basic " + base64("alice:secret2"), 401},       // length matters
        {"Basic " + base64("alice:secre"), 401},
        {"Fancy " + base64("alice:secret"), 200},        // the scheme word is not tested
        {"Basic   " + base64("alice:secret") + "  ", 200}, // blanks around the Base64
        {"Basic " + base64("::alice:secret"), 401},      // split at the first ":": no user name
        {"Basic " + base64("alice:secret:more"), 401},   // the password is "secret:more"
        {"Basic " + base64("colon:a:b"), 200},           // a password may hold ":"
        {"Basic " + base64("colon:a"), 401},
        // every byte of the password counts, and a name with control bytes or
        // blanks around it is no name the settings lookup may trim
        {"Basic " + base64("anna" + std::string(26, '\n') + ":secret" + std::string(1, '\0') + "t\xC6" "a"), 401},
        {"Basic " + base64("alice" + std::string(26, '\n') + ":secret"), 401},
        {"Basic " + base64(std::string("alice:secret\0more", 17)), 401},
        {"Basic " + base64("alice\r:secret"), 401},
        {"Basic " + base64(" alice:secret"), 401},
        {"Basic " + base64("alice :secret"), 401},
        {"Basic " + base64("ALICE:secret"), 200},        // user names match without regard to case
        // UTF-8 (curl, browsers) or 1252 against the 1252 of kesto.ini
        {"Basic " + base64("umlaut:p\xC3\xA4ssi"), 200},
        {"Basic " + base64("umlaut:p\xE4ssi"), 200},
        {"Basic " + base64("umlaut:p\xC3\xA4ss"), 401},
        {"Basic " + base64("umlaut:pAssi"), 401},
        {"Basic " + base64("j\xC3\xB6rg:x"), 200},
        {"Basic " + base64("j\xF6rg:x"), 200},
        {"Basic " + base64("bob:hash pass"), 200},       // SHA-512 crypt
        {"Basic " + base64("bob:hash pas"), 401},
        {"Basic " + base64("bob:$6$testsalt$ftxi47hUfcQHT6ef4zVwSpFf17SGOycmIgqQ37N5SkaCKWdUZs."
                            "9/cvk6wjVC1UOfAFbErAmSyUKSHiJlFnjJ/"), 401},  // the hash itself is no password
        {"Basic " + base64("carol:md5pass"), 200},       // MD5 crypt
        {"Basic " + base64("carol:md5pas"), 401},
        {"Basic " + base64("eve:anything"), 401},        // a hash crypt does not understand
        {"Basic " + base64("dave:"), 401},               // empty stored password, no password
        {"Basic " + base64("dave:x"), 401},
        {"Basic " + base64("mallory:secret"), 401},      // no such user
        {"Basic " + base64("alice"), 401},               // no password
        {"Basic " + base64("alice:"), 401},
        {"Basic " + base64(":"), 401},
        {"Basic " + base64(""), 401},
        {"Basic", 401},
        {"Basic YWxpY2U6c2VjcmV0=", 401},                // length not a multiple of 4
        {"Basic YWxp*2U6c2VjcmV0", 401},                 // not the alphabet
        {"Basic " + base64("l4:" + std::string(96, 'x')), 200},  // 99 bytes fit the decoding buffer
        {"Basic " + base64("l5:" + std::string(97, 'x')), 401},  // 100 bytes do not
    };
    for (auto& c : cases)
        EXPECT_EQ(statusWith(c.authorization), c.status) << c.authorization;
}

TEST_F(Authentication, NoauthPrefixesAreServedWithoutCredentials)
{
    EXPECT_EQ(server.get("/public/x.html").body, "public");
    EXPECT_EQ(server.get("/publicity.html").body, "publicity");
    EXPECT_EQ(server.get("/pub").status, 401);
    EXPECT_EQ(server.get("/never.html").status, 401);  // key 3 follows a gap
    // The CGI prefix further on names a program: the noauth prefix in front does not open it.
    EXPECT_EQ(server.get("/public/cgi-bin/who.cgi?a=1").status, 401);
    EXPECT_EQ(server.get("/public/cgi-bin/who.cgi?a=1", {"Authorization: Basic " + base64("alice:secret")}).body,
              "user alice");
    // A POST makes a program of any name below the CGI prefix, "?" or not: the
    // noauth prefix in front opens none of them either.
    for (const std::string url : {"/public/cgi-bin/who.cgi", "/public/cgi-bin/who.cgi?a=1", "/publicity/cgi-bin/who.cgi"}) {
        const std::string post = "POST " + url + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        const std::string body = "Content-Length: 3\r\n\r\nb=1";
        EXPECT_EQ(server.request(post + body).status, 401) << url;
        EXPECT_EQ(server.request(post + "Authorization: Basic " + base64("alice:secret") + "\r\n" + body).body,
                  "user alice")
            << url;
    }
}

// The name a program and the log are given is the one of [users]: never the
// client's bytes around it.
TEST_F(Authentication, TheUserNameHandedOnIsTheSettingsOne)
{
    // sent, and written in [users]
    const std::pair<std::string, std::string> names[] = {
        {"j\xC3\xB6rg:x", "j\xF6rg"},
        {"colon:a:b", "colon"},
        {"ALICE:secret", "alice"},
        {"ingrid:pw", "Ingrid"},
        {"INGRID:pw", "Ingrid"},
        {"J\xC3\x96RG:x", "j\xF6rg"},  // the 1252 of its UTF-8 folds too
    };
    for (const auto& [credentials, name] : names)
        EXPECT_EQ(server.get("/cgi-bin/who.cgi?a=1", {"Authorization: Basic " + base64(credentials)}).body,
                  "user " + name) << credentials;
    // curl sends the UTF-8 of its arguments
    CzzTestServer::Run c = server.curl({"-s", "-u", "umlaut:p\xC3\xA4ssi", server.url("/index.html")});
    EXPECT_EQ(c.output, "welcome");
    c = server.curl({"-s", "-u", "colon:a:b", server.url("/index.html")});
    EXPECT_EQ(c.output, "welcome");
    const size_t count = std::size(names) + 2;
    auto lines = server.waitForAccessLog(count);
    ASSERT_EQ(lines.size(), count);
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_NE(lines[i].find("127.0.0.1 - " + names[i].second + " ["), std::string::npos) << lines[i];
}

TEST_F(Authentication, TheAccessLogNamesTheUser)
{
    statusWith("Basic " + base64("alice:secret"));
    statusWith("Basic " + base64("alice:wrong"));
    server.get("/index.html");
    // A client can have its reply before the line is in the log, so the test waits for three lines
    // instead of reading the file at once.
    auto lines = server.waitForAccessLog(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("127.0.0.1 - alice ["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"GET /index.html HTTP/1.0\" 200 "), std::string::npos) << lines[0];
    // The name is the one the client sent, even when the password was wrong. A user in the log is
    // no proof of a successful login; the status has to be read with it.
    EXPECT_NE(lines[1].find("127.0.0.1 - alice ["), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\" 401 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("127.0.0.1 - - ["), std::string::npos) << lines[2];
}

TEST(AuthenticationOff, NoHeaderIsLookedAt)
{
    CzzTestServer server;
    server.writeFile("htdocs/index.html", "open");
    ASSERT_TRUE(server.start());
    // "!!!!" is outside the Base64 alphabet and would be refused if the header were decoded, so
    // the page itself shows that it was not.
    EXPECT_EQ(server.get("/index.html", {"Authorization: Basic !!!!"}).body, "open");
}

TEST(AuthenticationSetting, MissingAuthKeyFailsEveryRequest)
{
    CzzTestServer server(CzzTestServer::defaultIni("", {{"auth", ""}}));
    server.writeFile("htdocs/index.html", "open");
    ASSERT_TRUE(server.start());
    auto r = server.get("/index.html");
    EXPECT_EQ(r.status, 500);
    // The reason stays in the log: the page names no path of the server.
    EXPECT_EQ(r.body, CzzTestServer::errorPage("Internal server error"));
}
