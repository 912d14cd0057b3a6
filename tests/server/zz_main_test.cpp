// The kesto program's run modes as a user meets them: the usage texts, install
// and remove into a unit folder of the test's own, the console run stopped by
// Ctrl+C, and the service run under a notify socket the test makes.
#include "tests/support/zz_forked_child.h"
#include "tests/support/zz_notify_socket.h"
#include "tests/support/zz_temp_dir.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// The escape pair \xc3\xa4 is the UTF-8 form of the letter ä. A hex escape takes in every hex
// digit that follows, so the literal stays whole only because the next letter is an n.
const std::string kUsage = "Anv\xc3\xa4ndning, argument inom parantes valfria:\n";

// Holds only for runs whose program name is shown as the server folder plus /kesto. The test that
// starts kesto by a bare name has to spell out its own second line.
std::string usage(const CzzTestServer& server)
{
    return kUsage + server.dir() + "/kesto (-m <install|remove|debug>) (<params>)\n";
}

// With port 8080 this gives "Kesto application server (8080)". The console's stop line, the
// install messages and the unit's Description are all checked against it.
std::string displayName(const CzzTestServer& server)
{
    return "Kesto application server (" + std::to_string(server.port()) + ")";
}

std::string unitFile(const CzzTestServer& server)
{
    return "kesto-application-server-" + std::to_string(server.port()) + ".service";
}

} // namespace

// Both failures end with 255 and the usage text, followed by one numbered reason. The outputs are
// compared whole, so an extra line from the program would also fail the test.
TEST(KestoMain, UnknownModeAndMissingSettingPrintUsage)
{
    CzzTestServer server;
    CzzTestServer::Run run = server.runOnce({"-m", "start"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ(usage(server) + "4711) Otill\xc3\xa5tet mode 'start'\n", run.output);

    // A listen_port that is present but empty is reported as a setting that could not be read.
    CzzTestServer noPort(CzzTestServer::defaultIni("", {{"listen_port", ""}}));
    run = noPort.runOnce({"-m", "debug"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ(usage(noPort) + "4711) Could'nt read configuration [kesto] - 'listen_port' from '" + noPort.dir() +
                  "\\kesto.ini'\n",
              run.output);
}

// Started by a bare name, kesto finds its files in the folder it started in,
// also after it has moved into the CGI folder.
TEST(KestoMain, StartedWithoutAFolderUsesTheCurrentOne)
{
    CzzTestServer server;
    // The binary is found through its full path, but its first argument is the bare "kesto", so
    // the program gets no folder from its own name. The 127 is returned only if chdir or execl
    // fails, and it differs from each exit code expected here.
    CzzForkedChild wrongMode([&] {
        if (chdir(server.dir().c_str()) == 0)
            execl(KESTO_BIN, "kesto", "-m", "start", static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_EQ(255, wrongMode.exitCode());
    EXPECT_EQ(kUsage + "kesto (-m <install|remove|debug>) (<params>)\n4711) Otill\xc3\xa5tet mode 'start'\n",
              wrongMode.output());

    CzzForkedChild console([&] {
        if (chdir(server.dir().c_str()) == 0)
            execl(KESTO_BIN, "kesto", "-m", "debug", static_cast<char*>(nullptr));
        return 127;
    });
    // This process is not started through server.start(), so the test waits for the port itself:
    // up to 250 tries with 20 ms between them, about 5 seconds of sleep.
    bool listening = false;
    for (int i = 0; i < 250 && !listening; ++i) {
        // Each try takes a new socket, since a socket whose connect has failed cannot portably be
        // used for another one.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        listening = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (!listening)
            usleep(20 * 1000);
    }
    ASSERT_TRUE(listening) << console.output();
    // Any HTTP status will do, because 0 stands for no reply at all.
    EXPECT_NE(0, server.get("/", {}, "HEAD").status);
    kill(console.pid(), SIGINT);
    EXPECT_EQ(0, console.exitCode());
    EXPECT_EQ("Stoppar " + displayName(server) + "...\n", console.output());
}

// A listener that cannot bind fails the start in either run mode: the usage
// lines, a failure result, and under the service manager no readiness and the
// reason in the error log.
TEST(KestoMain, ListenerFailureFailsTheStart)
{
    const std::string startMessage = "\nF\xc3\xb6rs\xc3\xb6ker starta tj\xc3\xa4nsten, detta kan ta flera sekunder...\n";
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service" : "console");
        CzzTestServer server;
        CzzNotifySocket notify;
        if (service)
            server.setEnv("NOTIFY_SOCKET", notify.path());
        // The test takes the server's port first and holds it until the run is over, so the
        // program's own bind must fail.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed even when old connections on this port are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address means all local interfaces, so the port is taken whichever local
        // address the server asks for.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // Listening is needed as well as binding: on Linux two sockets that both set SO_REUSEADDR
        // may share a port as long as neither listens.
        ASSERT_EQ(0, listen(fd, 1));
        // An empty argument list selects the service run, "-m debug" the console run.
        CzzTestServer::Run run = server.runOnce(service ? std::vector<std::string>{} : std::vector<std::string>{"-m", "debug"});
        close(fd);
        EXPECT_EQ(255, run.exitCode);
        EXPECT_EQ((service ? startMessage : "") + usage(server) + "4711) WSA Error: Address already in use\n",
                  run.output);
        if (!service)
            continue;
        // EXTEND_TIMEOUT_USEC counts microseconds, so each pending step asks the service manager
        // for 3 more seconds.
        EXPECT_EQ("STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
        EXPECT_EQ("STATUS=Start pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
        EXPECT_EQ("STATUS=Running", notify.next());
        // In a successful start READY=1 follows "STATUS=Running". Getting "STATUS=Stopped" as the
        // very next message shows that readiness was not announced.
        EXPECT_EQ("STATUS=Stopped", notify.next());
        EXPECT_NE(std::string::npos,
                  server.readFile("tmp/default.err").find("Service failed: 4711) WSA Error: Address already in use"))
            << server.readFile("tmp/default.err");
    }
}

// A "-m" with no mode after it takes the service path, as the start message in the output shows.
// No notify socket is set up here, so the run ends with error 1063.
TEST(KestoMain, WithoutServiceManagerTheDispatcherFails)
{
    CzzTestServer server;
    CzzTestServer::Run run = server.runOnce({"-m"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ("\nF\xc3\xb6rs\xc3\xb6ker starta tj\xc3\xa4nsten, detta kan ta flera sekunder...\n" + usage(server) +
                  "1063) Couldn't start service (The service process could not connect to the service controller.)\n",
              run.output);
}

TEST(KestoMain, InstallAndRemoveTheUnit)
{
    CzzTestServer server;
    CzzTempDir units;
    server.setEnv("KESTO_UNIT_DIR", units.dir());
    std::string unit = units.path(unitFile(server));

    // The mode is compared in lower case.
    CzzTestServer::Run run = server.runOnce({"-m", "INSTALL"});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(displayName(server) + " installerad.\n", run.output);
    EXPECT_EQ("[Unit]\n"
              "Description=" + displayName(server) + ": Velmor Kesto application server\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStartPre=\"" + fs::canonical(KESTO_BIN).string() + "\" -m check\n"
              "ExecStart=\"" + fs::canonical(KESTO_BIN).string() + "\"\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n"
              "LimitNOFILE=65536\n"
              "Restart=on-failure\n"
              "RestartSec=1\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n",
              units.read(unitFile(server)));
    EXPECT_EQ(unit, fs::read_symlink(units.path("multi-user.target.wants/" + unitFile(server))).string());
    // systemd itself accepts the unit as written.
    std::string verify = "timeout 60 systemd-analyze verify '" + unit + "' >" + units.path("verify.out") + " 2>&1";
    EXPECT_EQ(0, std::system(verify.c_str())) << units.read("verify.out");
    EXPECT_EQ("", units.read("verify.out"));

    run = server.runOnce({"-m", "install"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ(usage(server) + "1073) Couldn't install service (The specified service already exists.)\n", run.output);

    run = server.runOnce({"-m", "remove"});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(displayName(server) + " raderad.\n", run.output);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::is_symlink(units.path("multi-user.target.wants/" + unitFile(server))));

    run = server.runOnce({"-m", "remove"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ(usage(server) +
                  "1060) Couldn't remove service (The specified service does not exist as an installed service.)\n",
              run.output);
}

TEST(KestoMain, ConsoleRunStopsOnCtrlC)
{
    // A registration that fails (nothing, or no echo service, on port 80 here)
    // leaves the server running.
    CzzTestServer server(CzzTestServer::defaultIni("[registry]\necho_host=127.0.0.1\nregistry_host=127.0.0.1\n"));
    ASSERT_TRUE(server.start());
    EXPECT_NE(0, server.get("/").status);
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ("Stoppar " + displayName(server) + "...\n", server.output());
}

TEST(KestoMain, ServiceRunSpeaksTheNotifyProtocol)
{
    CzzTestServer server;
    CzzNotifySocket notify;
    server.setEnv("NOTIFY_SOCKET", notify.path());
    ASSERT_TRUE(server.start({}));
    EXPECT_EQ("STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
    EXPECT_EQ("STATUS=Start pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
    EXPECT_EQ("STATUS=Running", notify.next());
    EXPECT_EQ("READY=1", notify.next());
    EXPECT_EQ(0, server.signal(SIGTERM));
    // The stop's wait hint: the bound on its wait for service calls, and a margin.
    EXPECT_EQ("STOPPING=1\nSTATUS=Stop pending, check point 3\nEXTEND_TIMEOUT_USEC=15000000", notify.next());
    EXPECT_EQ("STATUS=Stopped", notify.next());
    EXPECT_EQ(0, server.wait());
    EXPECT_EQ("\nF\xc3\xb6rs\xc3\xb6ker starta tj\xc3\xa4nsten, detta kan ta flera sekunder...\n", server.output());
}

// Connections take descriptors: a soft limit of open files below the hard one
// (a service manager's 1024) is raised at start.
TEST(KestoMain, RaisesTheOpenFilesLimitToTheHardLimit)
{
    rlimit own{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
    if (own.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    CzzTestServer server;
    // The program inherits the low soft limit; the test's own comes back at once.
    rlimit low = own;
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    const bool started = server.start();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));
    ASSERT_TRUE(started);
    std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    unsigned long long soft = 0, hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(static_cast<unsigned long long>(own.rlim_max), hard) << line;
    EXPECT_EQ(hard, soft) << line;
}
