/*
 * Exercises CzzServerConfig against small ini files: a test writes kesto.ini into a temporary
 * folder, builds a config on that folder and compares what the getters return. A missing entry
 * either raises CzzException 4711, which throwsReadError detects, or yields a default, and the
 * tests pin down which getter does which.
 */
#include "base/zz_exception.h"
#include "server/zz_server_config.h"
#include "tests/support/zz_temp_dir.h"
#include <gtest/gtest.h>
#include <climits>
#include <functional>
#include <string>

namespace {
// An exception with another code gives false, just like no exception, so a wrong error also fails
// the expectation.
bool throwsReadError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CzzException& e) {
        return e.code() == 4711;
    }
    return false;
}
} // namespace

TEST(ServerConfig, ProgramFolderIsTheTextBeforeTheLastSlash)
{
    struct Case { const char* path; const char* folder; };
    // Both separators count and the last one wins: a\b/c is cut to a\b. Without a separator the
    // folder is ".", but /kesto gives an empty text because nothing precedes its slash.
    const Case cases[] = {
        {"/opt/kesto/kesto", "/opt/kesto"},
        {"c:\\kesto\\bin\\kesto.exe", "c:\\kesto\\bin"},
        {"./kesto", "."},
        {"kesto", "."},
        {"/kesto", ""},
        {"a\\b/c", "a\\b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CzzServerConfig::folderOf(c.path), c.folder) << c.path;
}

TEST(ServerConfig, ReadsKestoIniBesideTheProgramNotTheCurrentFolder)
{
    CzzTempDir tmp;
    tmp.write("kesto.ini", "[kesto]\ndocument_root=/srv/htdocs\n");
    CzzServerConfig config(tmp.dir());
    EXPECT_EQ(config.filePath(), tmp.dir() + "\\kesto.ini");
    EXPECT_EQ(config.document_root(), "/srv/htdocs");
    // The constructor accepted a file without this entry; the error comes only when the getter is
    // called.
    EXPECT_TRUE(throwsReadError([&] { config.lang(); }));
}

TEST(ServerConfig, FlagsNumbersAndTexts)
{
    CzzTempDir tmp;
    tmp.write("kesto.ini",
              "[kesto]\nlog=1\nauth=yes\njava=01\nlisten_port=8080\ncgi_dir=cgi-bin\n"
              "[odbcpool]\npool_size=12abc\npool_size_jdbc=abc\n"
              "[session]\nsession_size=  -3\nsession_timeout=600\n"
              "[users]\nanna=secret\n[admin]\nanna=5\n"
              "[alias]\n/docs=/srv/docs\n[content_types]\ncss=text/css\n");
    CzzServerConfig config(tmp.dir());
    EXPECT_TRUE(config.log());
    // A flag is compared as text, not as a number: 1 is on, while yes and 01 are off.
    EXPECT_FALSE(config.auth());
    EXPECT_FALSE(config.java());
    EXPECT_EQ(config.listen_port(), "8080");
    EXPECT_EQ(config.cgi_dir(), "cgi-bin");
    // Leading digits count and the rest is dropped, so 12abc is 12; abc has none and gives 0
    // without an error.
    EXPECT_EQ(config.pool_size(), 12);
    EXPECT_EQ(config.pool_size_jdbc(), 0);
    EXPECT_EQ(config.session_size(), -3);
    EXPECT_EQ(config.session_timeout(), 600);
    // Values beyond int are clamped to its limits instead of wrapping.
    for (auto [text, number] : {std::pair{"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"\t+7x", 7}})
        EXPECT_EQ(CzzServerConfig::toNumber(text), number) << text;
    EXPECT_EQ(config.users("anna"), "secret");
    EXPECT_TRUE(throwsReadError([&] { config.users("bert"); }));
    EXPECT_EQ(config.admin("anna"), 5);
    // An empty name yields 0, whereas an unknown one raises the read error.
    EXPECT_EQ(config.admin(""), 0);
    EXPECT_TRUE(throwsReadError([&] { config.admin("bert"); }));
    EXPECT_EQ(config.alias("/docs"), "/srv/docs");
    EXPECT_EQ(config.content_types("css"), "text/css");
    EXPECT_EQ(config.content_types("xyz"), "");
}

TEST(ServerConfig, OptionalSettingsHaveDefaults)
{
    CzzTempDir tmp;
    tmp.write("kesto.ini", "[kesto]\nrequest_timeout=\n[odbcpool]\npool_connect=\n");
    CzzServerConfig config(tmp.dir());
    EXPECT_EQ(config.pool_connect(), "");
    EXPECT_EQ(config.pool_connect_jdbc(), "");
    EXPECT_EQ(config.echo_host(), "");
    EXPECT_EQ(config.registry_host(), "");
    // The entry is there but empty, which gives the default of 30.
    EXPECT_EQ(config.request_timeout(), 30);
    EXPECT_TRUE(throwsReadError([&] { config.pool_size(); }));

    CzzTempDir set;
    set.write("kesto.ini", "[kesto]\nrequest_timeout=0\n[registry]\necho_host=127.0.0.1:9\n"
                           "registry_host=127.0.0.2:8\n[odbcpool]\npool_connect=DSN=x\n");
    CzzServerConfig other(set.dir());
    // A written 0 is kept; it does not turn into the default.
    EXPECT_EQ(other.request_timeout(), 0);
    EXPECT_EQ(other.echo_host(), "127.0.0.1:9");
    EXPECT_EQ(other.registry_host(), "127.0.0.2:8");
    // Only the first equals sign splits key from value.
    EXPECT_EQ(other.pool_connect(), "DSN=x");
}

TEST(ServerConfig, NoAuthPrefixesEndAtTheFirstGap)
{
    CzzTempDir tmp;
    // Keys are counted up from 1, so the missing 2 ends the list and /open under 3 is never
    // reached.
    tmp.write("kesto.ini", "[noauth]\n1=/public\n3=/open\n");
    CzzServerConfig config(tmp.dir());
    struct Case { const char* url; bool free; };
    // Prefixes are compared as plain text with case, not by path segment: /publicity is free
    // through /public.
    const Case cases[] = {
        {"/public/a.html", true}, {"/publicity", true}, {"/public", true},
        {"/pub", false},          {"/open/x", false},   {"/Public/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.isNoAuth(c.url), c.free) << c.url;

    // No kesto.ini is written here: the config can still be built, and no URL is free.
    CzzTempDir none;
    CzzServerConfig empty(none.dir());
    EXPECT_FALSE(empty.isNoAuth("/public"));
}
