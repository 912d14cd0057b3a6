/*
 * Parses session cookies from request headers, formats them back, generates new ones and tests
 * which texts may name a session. Generated values are also fed to isSessionId, so the generator
 * and that check have to change together.
 */
#include "base/zz_exception.h"
#include "server/zz_session_cookie.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// The session's pair wherever it stands among the host's cookies; a header
// without one is split at its first equals sign.
TEST(SessionCookie, TheSessionPairIsReadAmongOtherCookies)
{
    struct Case { const char* header; const char* value; const char* formatted; };
    // A parsed cookie has no path, hence the bare "path=". The name must match whole and at the
    // start of a pair: "lang=KESTO_SESSION=x" holds no session pair and falls back to the name
    // "lang".
    const Case cases[] = {
        {"KESTO_SESSION=abc", "abc", "KESTO_SESSION=abc; path="},
        {"KESTO_SESSION=abc; lang=en", "abc", "KESTO_SESSION=abc; path="},
        {"lang=en; KESTO_SESSION=abc", "abc", "KESTO_SESSION=abc; path="},
        {"lang=en;KESTO_SESSION=abc;x=1", "abc", "KESTO_SESSION=abc; path="},
        {"MY_KESTO_SESSION=no; KESTO_SESSION=abc", "abc", "KESTO_SESSION=abc; path="},
        {"lang=KESTO_SESSION=x", "KESTO_SESSION=x", "lang=KESTO_SESSION=x; path="},
        {"a=b=c", "b=c", "a=b=c; path="},
        {"=", "", "=; path="},
    };
    for (const Case& c : cases) {
        CzzSessionCookie cookie{std::string(c.header)};
        EXPECT_EQ(cookie.getValue(), c.value) << c.header;
        EXPECT_EQ(cookie.toHeader(), c.formatted) << c.header;
    }
    try {
        CzzSessionCookie cookie{std::string("no equals sign")};
        // Reached only if the constructor accepted the text.
        FAIL();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(e.text(), "Invalid cookie 'no equals sign'");
    }
}

TEST(SessionCookie, NewCookiesHaveDistinctGeneratedIds)
{
    CzzSessionCookie a("KESTO_SESSION", "/"), b("KESTO_SESSION", "/");
    // This form has 36 characters, which fits the longest accepted id of 39.
    EXPECT_TRUE(std::regex_match(a.toHeader(), std::regex("KESTO_SESSION=[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}; path=/")))
        << a.toHeader();
    EXPECT_NE(a.getValue(), b.getValue());
    EXPECT_TRUE(CzzSessionCookie::isSessionId(a.getValue()));
}

TEST(SessionCookie, OnlyIdsOfTheGeneratedAlphabetAndLengthNameSessions)
{
    EXPECT_TRUE(CzzSessionCookie::isSessionId("abc"));
    EXPECT_TRUE(CzzSessionCookie::isSessionId(std::string(39, '0')));
    // The explicit length 3 keeps the zero byte in the id; without it the text would end at "a",
    // which is valid.
    for (const std::string& id : {std::string(), std::string(40, '0'), std::string("ABC"), std::string("a b"),
                                  std::string("abc; lang=en"), std::string("g"), std::string("a\0b", 3)})
        EXPECT_FALSE(CzzSessionCookie::isSessionId(id)) << id;
}

}  // namespace
