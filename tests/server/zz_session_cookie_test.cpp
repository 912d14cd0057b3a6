/*
 * Covers the two ways a CzzSessionCookie comes about, parsed from a request's cookie text or made
 * new with a generated id, and the header text each gives. isSessionId is checked as well, the
 * test of whether a text can be a session id at all.
 */
#include "base/zz_exception.h"
#include "server/zz_session_cookie.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// The session's pair wherever it stands among the host's cookies; the
// other cookies of a site name no session.
TEST(SessionCookie, OnlyTheSessionPairIsReadAmongOtherCookies)
{
    struct Case { const char* header; const char* value; };
    // The name must fill the whole left side of a pair: MY_KESTO_SESSION does not match, nor does
    // the name inside another cookie's value. The blank after a semicolon is optional.
    const Case cases[] = {
        {"KESTO_SESSION=abc", "abc"},
        {"KESTO_SESSION=abc; lang=en", "abc"},
        {"lang=en; KESTO_SESSION=abc", "abc"},
        {"lang=en;KESTO_SESSION=abc;x=1", "abc"},
        {"MY_KESTO_SESSION=no; KESTO_SESSION=abc", "abc"},
        {"lang=de", ""},
        {"consent=1", ""},
        {"MY_KESTO_SESSION=abc", ""},
        {"lang=KESTO_SESSION=x", ""},
        {"a=b=c", ""},
        {"=", ""},
    };
    for (const Case& c : cases) {
        CzzSessionCookie cookie{std::string(c.header)};
        EXPECT_EQ(cookie.getValue(), c.value) << c.header;
        // A parsed cookie carries no path, so that attribute stays empty.
        EXPECT_EQ(cookie.toHeader(), std::string("KESTO_SESSION=") + c.value + "; path=; HttpOnly; SameSite=Lax")
            << c.header;
    }
    // Text without any equals sign is an error, unlike "=" alone, which gives an empty value.
    try {
        CzzSessionCookie cookie{std::string("no equals sign")};
        FAIL();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(e.text(), "Invalid cookie 'no equals sign'");
    }
}

// No script of a page reads the id and no other site's page sends it along;
// over HTTPS it goes nowhere else.
TEST(SessionCookie, NewCookiesHaveDistinctGeneratedIdsAndTheirAttributes)
{
    CzzSessionCookie a("KESTO_SESSION", "/"), b("KESTO_SESSION", "/"), secure("KESTO_SESSION", "/", true);
    // regex_match must cover the whole header, so the first check also proves that Secure is
    // absent by default.
    const std::string id = "KESTO_SESSION=[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}; path=/; HttpOnly; SameSite=Lax";
    EXPECT_TRUE(std::regex_match(a.toHeader(), std::regex(id))) << a.toHeader();
    EXPECT_TRUE(std::regex_match(secure.toHeader(), std::regex(id + "; Secure"))) << secure.toHeader();
    EXPECT_NE(a.getValue(), b.getValue());
    EXPECT_TRUE(CzzSessionCookie::isSessionId(a.getValue()));
}

TEST(SessionCookie, OnlyIdsOfTheGeneratedAlphabetAndLengthNameSessions)
{
    EXPECT_TRUE(CzzSessionCookie::isSessionId("abc"));
    EXPECT_TRUE(CzzSessionCookie::isSessionId(std::string(39, '0')));
    // The last id is built with its length; without it the text would end at the zero byte and
    // pass as "a".
    for (const std::string& id : {std::string(), std::string(40, '0'), std::string("ABC"), std::string("a b"),
                                  std::string("abc; lang=en"), std::string("g"), std::string("a\0b", 3)})
        EXPECT_FALSE(CzzSessionCookie::isSessionId(id)) << id;
}

}  // namespace
