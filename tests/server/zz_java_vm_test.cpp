// The hosted virtual machine: its option list and class path, the start's
// failures as the console shows them, and a clean stop with a machine running.
#include "server/zz_java_vm.h"
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_notify_socket.h"
#include "tests/support/zz_temp_dir.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string lastLine(const std::string& output)
{
    size_t end = output.size() && output.back() == '\n' ? output.size() - 1 : output.size();
    size_t start = output.rfind('\n', end ? end - 1 : 0);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

} // namespace

TEST(JavaVmOptions, XrsFirstThenTheWordsThenTheClassPath)
{
    struct Case
    {
        std::string args;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"-Xmx64m   -Dkesto=1", {"-Xmx64m", "-Dkesto=1"}},
        {"  -Xss1m  ", {"-Xss1m"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected{"-Xrs"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        expected.push_back("-Djava.class.path=/x/classes");
        EXPECT_EQ(expected, CzzJavaVm::options(c.args, "/x/classes")) << c.args;
    }
}

TEST(JavaVmOptions, WildcardEntriesStandForTheJarsOfTheirFolder)
{
    CzzTempDir dir;
    for (const char* name : {"lib/b.jar", "lib/a.JAR", "lib/notes.txt", "lib/c.jar.bak", "empty/.keep"})
        dir.write(name, "");
    fs::create_directories(dir.path("lib/sub.jar"));  // a folder, not a jar
    const std::string d = dir.dir();
    const std::pair<std::string, std::string> cases[] = {
        {d + "/lib/*", d + "/lib/a.JAR:" + d + "/lib/b.jar"},
        {"/classes:" + d + "/lib/*:/x.jar", "/classes:" + d + "/lib/a.JAR:" + d + "/lib/b.jar:/x.jar"},
        {d + "/empty/*:/x.jar", "/x.jar"},
        {d + "/missing/*", ""},
        {d + "/lib/a.JAR", d + "/lib/a.JAR"},
        {d + "/lib*", d + "/lib*"},
    };
    for (const auto& [path, expanded] : cases)
        EXPECT_EQ(expanded, CzzJavaVm::expandClassPath(path)) << path;
    fs::path previous = fs::current_path();
    fs::current_path(dir.path("lib"));
    EXPECT_EQ("a.JAR:b.jar", CzzJavaVm::expandClassPath("*"));
    fs::current_path(previous);
}

TEST(JavaVmText, ModifiedUtf8BecomesStandardUtf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xc3\xa5", "plain \xc3\xa5"},
        {std::string("a\xc0\x80z"), std::string("a\0z", 3)},
        {"\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},  // U+1F600 as a surrogate pair
        {"\xed\xa0\xbd", "\xed\xa0\xbd"},                  // a lone half stays as it is
    };
    for (const auto& [modified, standard] : cases)
        EXPECT_EQ(standard, CzzJavaVm::fromModifiedUtf8(modified.data(), modified.size()));
}

// Each start failure ends the console run with the usage and the failure's text.
TEST(JavaVmStart, FailuresEndTheStartWithTheirText)
{
    struct Case
    {
        std::string java;
        int pool;
        std::string connect;
        bool withLib;
        std::string text;  // @DIR@ for the install folder
    };
    const Case cases[] = {
        {zzJavaSection("", "@DIR@/lib/*", "@DIR@/no/libjvm.so"), 0, "", false,
         "4711) Couldn't load JVM '@DIR@/no/libjvm.so'"},
        {zzJavaSection("", "@DIR@/lib/*", NOT_A_JVM), 0, "", false,
         std::string("4711) Couldn't find entry JNI_CreateJavaVM in '") + NOT_A_JVM + "'"},
        // Unknown options are ignored; a known one with a bad value is not.
        {zzJavaSection("-XX:+NoSuchOption -XX:MaxHeapSize=abc"), 0, "", false,
         "4711) Couldn't create JVM '" JVM_PATH "' (JNI error -6)"},
        // Without the server's classes the pool class is missing.
        {zzJavaSection("-Xmx64m", "@DIR@/nothing"), 1, "jdbc:sqlite:@DIR@/x.db", false,
         "4711) java.lang.NoClassDefFoundError: velmor/kesto/server/DatabasePool"},
        {zzJavaSection(), 1, "jdbc:nosuch:x", true,
         "4711) java.sql.SQLException: No suitable driver found for jdbc:nosuch:x"},
    };
    for (const Case& c : cases) {
        CzzTestServer server(zzJavaIni(c.java, c.pool, c.connect));
        zzWithoutLeakCheck(server);
        if (c.withLib)
            zzLayJavaLib(server);
        CzzTestServer::Run run = server.runOnce({"-m", "debug"}, 30000);
        std::string text = c.text;
        if (size_t at = text.find("@DIR@"); at != std::string::npos)
            text.replace(at, 5, server.dir());
        EXPECT_EQ(255, run.exitCode) << c.text;
        EXPECT_NE(std::string::npos, run.output.find("Anv\xc3\xa4ndning, argument inom parantes valfria:\n"))
            << run.output;
        EXPECT_EQ(text, lastLine(run.output)) << run.output;
    }
}

// With the machine and its pool running, the server answers, and both Ctrl+C in
// the console and SIGTERM under the service manager still stop it cleanly.
TEST(JavaVmStart, RunsWithThePoolAndStopsOnCtrlCAndSigterm)
{
    const std::string ini = zzJavaIni(zzJavaSection(), 2, "jdbc:sqlite:@DIR@/pool.db");
    {
        CzzTestServer server(ini);
        zzLayJavaLib(server);
        ASSERT_TRUE(server.start());
        EXPECT_EQ(404, server.get("/nothing.html").status);
        EXPECT_TRUE(fs::exists(server.path("pool.db")));
        EXPECT_EQ(0, server.stop());
        EXPECT_EQ("Stoppar Kesto application server (" + std::to_string(server.port()) + ")...\n",
                  server.output());
    }
    {
        CzzTestServer server(ini);
        zzLayJavaLib(server);
        CzzNotifySocket notify;
        server.setEnv("NOTIFY_SOCKET", notify.path());
        ASSERT_TRUE(server.start({}));
        EXPECT_EQ(404, server.get("/nothing.html").status);
        EXPECT_EQ(0, server.signal(SIGTERM));
        EXPECT_EQ(0, server.wait(15000)) << server.output();
    }
}
