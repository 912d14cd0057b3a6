// kesto -m check: each broken setting gives its one line and the result 1; the
// example site and a check beside the running server give 0.
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string and
// no error, so a wrong path shows up only in what the caller does with the text.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One defect put into an otherwise default configuration. The test compares the whole output, so a
// row that breaks two things would fail with a second line.
struct BrokenCase
{
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::map<std::string, std::string> kesto;  // keys of [kesto] replaced
    std::string extra;                          // sections appended
    // An empty "from" means no replacement.
    std::string from, to;                       // a text of the default kesto.ini replaced
    std::string logIni;
    std::string line;                           // the one line printed (@DIR@ the folder); a
                                                // trailing "..." matches any rest
};

// Some rows hold valid neighbours that must stay unreported: bob has his [admin] entry, so only
// alice is named, and the class path beside the missing jvm_path points to existing folders. The
// pool row replaces "pool_connect=\n" with its line end, so only an empty setting matches; its
// message ends in "..." because the rest is not compared.
const BrokenCase kBroken[] = {
    {"MissingPort", {{"listen_port", ""}}, "", "", "", "", "kesto.ini [kesto] listen_port: missing: kesto does not start"},
    {"PortOutOfRange", {{"listen_port", "70000"}}, "", "", "", "",
     "kesto.ini [kesto] listen_port: Invalid listen_port '70000': a port is 1 to 65535"},
    {"NoDocumentRoot", {{"document_root", "@DIR@/nothere"}}, "", "", "", "",
     "kesto.ini [kesto] document_root: no folder @DIR@/nothere"},
    {"NoCgiFolder", {{"cgi_dir", "nocgi"}}, "", "", "", "", "kesto.ini [kesto] cgi_dir: no folder @DIR@/nocgi"},
    {"MissingSkin", {{"skin", ""}}, "", "", "", "", "kesto.ini [kesto] skin: missing: every static request fails"},
    {"MissingLogFlag", {{"log", ""}}, "", "", "", "", "kesto.ini [kesto] log: missing: kesto does not start"},
    {"AccessLogFolderMissing", {{"accesslog", "@DIR@/nologs/access.log"}}, "", "", "", "",
     "kesto.ini [kesto] accesslog: no folder @DIR@/nologs"},
    {"AccessLogIsAFolder", {{"accesslog", "@DIR@/htdocs"}}, "", "", "", "",
     "kesto.ini [kesto] accesslog: @DIR@/htdocs is a folder"},
    {"UserWithoutLevel", {{"auth", "1"}}, "[users]\nalice=secret\nbob=x\n[admin]\nbob=1\n", "", "", "",
     "kesto.ini [admin] alice: missing: the user's service calls fail"},
    {"AuthWithoutUsers", {{"auth", "1"}}, "", "", "", "", "kesto.ini [users] (none): auth is 1 and no user can log in"},
    {"AliasFolderMissing", {}, "[alias]\n/img=@DIR@/none\n/css=\\\n", "", "", "",
     "kesto.ini [alias] /img: no folder @DIR@/none"},
    {"ContentTypeWithoutSubtype", {}, "", "png=image/png", "png=image/png\nxml=textxml", "",
     "kesto.ini [content_types] xml: 'textxml' is no content type (type/subtype)"},
    {"SessionTimeoutNoNumber", {}, "", "session_timeout=600", "session_timeout=soon", "",
     "kesto.ini [session] session_timeout: 'soon' is no number above 0: the session sweep cannot start"},
    {"PoolThatCannotConnect", {}, "", "pool_connect=\n", "pool_connect=DRIVER=NoSuchDriver;Database=x\npool_size=2\n", "",
     "kesto.ini [odbcpool] pool_connect: ..."},
    {"JvmPathMissing", {{"java", "1"}},
     "[java]\njvm_path=@DIR@/libjvm.so\njvm_args=-Xmx64m\nclasspath=@DIR@/htdocs:@DIR@/cgi-bin/*\n", "", "", "",
     "kesto.ini [java] jvm_path: no file @DIR@/libjvm.so"},
    {"ClassPathFolderMissing", {{"java", "1"}},
     "[java]\njvm_path=" JVM_PATH "\njvm_args=-Xmx64m\nclasspath=@DIR@/lib/*\n", "", "", "",
     "kesto.ini [java] classpath: no folder @DIR@/lib"},
    {"LogLevelOutOfRange", {}, "", "", "", "[kesto]\nlevel=9\n", "log.ini [kesto] level: '9' is no level (0 to 5): ignored"},
    {"LogDestinationNotImplemented", {}, "", "", "", "[Default]\ndestination=7\n", "log.ini [Default] destination: 7 fails every line"},
    {"LogFileFolderMissing", {}, "", "", "", "[kesto]\ndestination=1\nfilename=@DIR@/nolog/kesto.log\n",
     "log.ini [kesto] filename: no folder @DIR@/nolog"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class ConfigCheckBroken : public testing::TestWithParam<BrokenCase>
{
};

TEST_P(ConfigCheckBroken, PrintsItsOneLineAndFails)
{
    const BrokenCase& c = GetParam();
    std::string ini = CzzTestServer::defaultIni(c.extra, c.kesto);
    // The ini text has to be final before the server object is built from it.
    if (!c.from.empty())
        ini = zzReplaceAll(ini, c.from, c.to);
    CzzTestServer server(ini);
    // The folder's name is known only once the server object exists, so log.ini is written after
    // it, with @DIR@ already filled in.
    if (!c.logIni.empty())
        server.writeFile("log.ini", zzReplaceAll(c.logIni, "@DIR@", server.dir()));
    CzzTestServer::Run run = server.runOnce({"-m", "check"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    std::string expected = zzReplaceAll(c.line, "@DIR@", server.dir()) + "\n";
    // The newline was appended just above, so the wildcard is looked for as four characters,
    // "...\n". Cutting them leaves "kesto.ini [odbcpool] pool_connect: " as the required
    // beginning. The size test keeps the subtraction from wrapping around.
    if (expected.size() > 4 && expected.compare(expected.size() - 4, 4, "...\n") == 0) {
        expected.resize(expected.size() - 4);
        EXPECT_EQ(run.output.rfind(expected, 0), 0u) << run.output;
        // The first newline must also be the last character, which holds the open-ended message to
        // a single line.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    } else {
        EXPECT_EQ(run.output, expected);
    }
}

// The generator gives names such as Table/ConfigCheckBroken.PrintsItsOneLineAndFails/MissingPort,
// so one row can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Table, ConfigCheckBroken, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// The example installation as it is shipped, with its paths made the test's.
TEST(ConfigCheck, ExampleSitePasses)
{
    const std::string site = std::string(KESTO_SOURCE_DIR) + "/examples/site";
    std::string ini = std::regex_replace(slurp(site + "/kesto.ini"), std::regex("/opt/kesto"), "@DIR@");
    // The shipped port becomes a placeholder like the folder, so the test does not depend on a
    // fixed port being free.
    CzzTestServer server(std::regex_replace(ini, std::regex("listen_port=[0-9]+"), "listen_port=@PORT@"));
    zzLayJavaLib(server);
    // Without overwrite_existing the copy throws when a file of the same name is already in the
    // test's htdocs.
    std::filesystem::copy(site + "/htdocs", server.path("htdocs"), std::filesystem::copy_options::recursive |
                                                                      std::filesystem::copy_options::overwrite_existing);
    // The folder's real name goes in here, not the @DIR@ placeholder used for kesto.ini.
    server.writeFile("log.ini", std::regex_replace(slurp(site + "/log.ini"), std::regex("/opt/kesto"), server.dir()));
    CzzTestServer::Run run = server.runOnce({"-m", "check"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Compared in full, so even a warning that leaves the result at 0 fails the test.
    EXPECT_EQ(run.output, "kesto.ini, log.ini: ok\n");
    EXPECT_FALSE(std::filesystem::exists(server.path("access.log"))) << "the check made the access log";
}

// Beside the running instance the port is taken: a warning, and still 0.
TEST(ConfigCheck, PortInUseIsAWarningOnly)
{
    CzzTestServer server;
    // This instance has to be up first, as it is what occupies the port that the check then tries.
    ASSERT_TRUE(server.start());
    // Upper case on purpose: the mode is accepted in either case.
    CzzTestServer::Run run = server.runOnce({"-m", "CHECK"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Only the beginning is compared, up to the opening bracket; the reason inside it is left
    // open.
    EXPECT_EQ(run.output.rfind("kesto.ini [kesto] listen_port: warning: port " + std::to_string(server.port()) +
                                   " cannot be opened now (",
                               0),
              0u)
        << run.output;
    // The leading newline requires the ok line to stand on its own after the warning.
    EXPECT_NE(run.output.find("\nkesto.ini, log.ini: ok\n"), std::string::npos) << run.output;
    // A clean stop shows that the running instance outlived the check beside it.
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
