// The service framework over systemd: install and remove into a unit folder of
// the test's own, the dispatcher under a notify socket the test makes, and the
// console run stopped by SIGINT and SIGQUIT. Runs that block signals or start
// the dispatcher happen in a forked child, so the test process stays as it was.
#include "base/zz_exception.h"
#include "tests/support/zz_forked_child.h"
#include "tests/support/zz_notify_socket.h"
#include "tests/support/zz_temp_dir.h"
#include "win/zz_nt_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The unit file name below shows how the name is mapped: letters go to lower case, and the space
// and parenthesis in "server (8080)" become one hyphen, with none left at the end.
const char* const kName = "Kesto application server (8080)";
const char* const kUnit = "kesto-application-server-8080.service";

// Sets an environment variable for one test and puts the old value back.
struct ScopedEnv
{
    std::string name;
    std::string old;
    // Tells a variable that was unset from one that was set to an empty string; old holds
    // something meaningful only when this is true.
    bool had;
    ScopedEnv(const std::string& n, const char* value) : name(n)
    {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the variable changes.
        const char* o = getenv(n.c_str());
        had = o != nullptr;
        if (had)
            old = o;
        // A null value removes the variable for the scope, which is how a test gets an environment
        // without NOTIFY_SOCKET.
        if (value)
            setenv(n.c_str(), value, 1);
        else
            unsetenv(n.c_str());
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Resolves the link to the running test binary, which is the path the installer is expected to
// write into ExecStart.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The parameters end up behind the program path in ExecStart, and the start type decides whether
// the unit gets an [Install] section and a link in the wants folder.
CzzNtService makeService(DWORD startType = SERVICE_AUTO_START, const char* parameters = "")
{
    return CzzNtService(kName, kName, parameters, kName, "", "Velmor Kesto application server", startType);
}

// Runs body in which failures go to the thrower's text, so a test can assert it.
std::string failureOf(const std::function<void()>& body, int* code)
{
    // Only CzzException is turned into text and code; another exception type passes through and
    // fails the test. A body that throws nothing gives "" and code 0, so a missing failure shows
    // up as a mismatch.
    try {
        body();
    } catch (const CzzException& e) {
        *code = e.code();
        return e.text();
    }
    *code = 0;
    return "";
}

// Says when its body runs, so the parent knows the console handler is in place.
class CzzAnnouncedService : public CzzNtService
{
public:
    explicit CzzAnnouncedService(bool fail)
        : CzzNtService(kName, kName, "", kName, "", "", SERVICE_AUTO_START), fail_(fail)
    {
    }
    void OnStart(int argc, char* argv[]) override
    {
        // Thrown before Init(), so a failing run reports check point 1 and then goes straight to
        // Stopped, without check point 2.
        if (fail_)
            throw CzzException(__LINE__, "test", 4711, "body failed");
        Init();
        ReportReady();
        std::printf("running %s\n", argc > 0 ? argv[0] : "");
        // The parent reads this line through the child's redirected output, where stdout is not
        // flushed at each newline; without the flush waitFor() could miss it while the body sits
        // in WaitForStop().
        fflush(stdout);
        WaitForStop();
        Exit();
    }
    void OnParamChange() override
    {
        std::printf("parameters changed\n");
        fflush(stdout);
    }

private:
    bool fail_;
};

} // namespace

TEST(NtServiceInstall, WritesAnEnabledNotifyUnitAndRemovesIt)
{
    CzzTempDir units;
    ScopedEnv env("KESTO_UNIT_DIR", units.dir().c_str());
    CzzNtService service = makeService();

    testing::internal::CaptureStdout();
    service.Install();
    fflush(stdout);
    EXPECT_EQ(std::string(kName) + " installerad.\n", testing::internal::GetCapturedStdout());

    EXPECT_EQ("[Unit]\n"
              "Description=Kesto application server (8080): Velmor Kesto application server\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"" + selfPath() + "\"\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n"
              "LimitNOFILE=65536\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n",
              units.read(kUnit));
    // A link in multi-user.target.wants is what makes systemd start the unit at boot, so it has to
    // point at the unit file just written.
    std::string link = units.dir() + "/multi-user.target.wants/" + kUnit;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(units.dir() + "/" + kUnit, fs::read_symlink(link).string());

    int code = 0;
    // A second install under the same name must refuse and not overwrite; the text in parentheses
    // is the system message belonging to code 1073.
    EXPECT_EQ("Couldn't install service (The specified service already exists.)",
              failureOf([&] { service.Install(); }, &code));
    EXPECT_EQ(1073, code);

    // Not running (no systemd here, or the unit is inactive): no wait, just gone.
    testing::internal::CaptureStdout();
    service.Remove();
    fflush(stdout);
    EXPECT_EQ(std::string(kName) + " raderad.\n", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(fs::exists(units.dir() + "/" + kUnit));
    // is_symlink looks at the link itself. fs::exists would follow it and also say false for a
    // link left dangling after its unit file was deleted.
    EXPECT_FALSE(fs::is_symlink(link));

    EXPECT_EQ("Couldn't remove service (The specified service does not exist as an installed service.)",
              failureOf([&] { service.Remove(); }, &code));
    EXPECT_EQ(1060, code);
}

TEST(NtServiceInstall, DemandStartIsNotEnabled)
{
    CzzTempDir units;
    ScopedEnv env("KESTO_UNIT_DIR", units.dir().c_str());
    // A semicolon inside a word is plain text to systemd; a lone one would end the command.
    CzzNtService service = makeService(SERVICE_DEMAND_START, "-x 50% a\\b c;d ;");
    testing::internal::CaptureStdout();
    service.Install();
    testing::internal::GetCapturedStdout();
    std::string unit = units.read(kUnit);
    // Percent signs and backslashes are special in a unit file, so each is doubled: 50% becomes
    // 50%% and a\b becomes a\\b. The lone semicolon is put in quotes, while c;d stays as it is.
    EXPECT_NE(std::string::npos, unit.find("ExecStart=\"" + selfPath() + "\" -x 50%% a\\\\b c;d \";\"\n")) << unit;
    // Lets systemd's own parser judge the escaping. The command's output goes to a file in the
    // temporary folder, and that file must be empty too, since a warning need not change the exit
    // status.
    std::string verify = "timeout 60 systemd-analyze verify '" + units.dir() + "/" + kUnit + "' >" + units.dir() +
                         "/verify.out 2>&1";
    EXPECT_EQ(0, std::system(verify.c_str())) << units.read("verify.out");
    EXPECT_EQ("", units.read("verify.out"));
    // Demand start leaves out both halves of enabling: the [Install] section and the wants folder,
    // which is not even created.
    EXPECT_EQ(std::string::npos, unit.find("[Install]")) << unit;
    EXPECT_FALSE(fs::exists(units.dir() + "/multi-user.target.wants"));
}

TEST(NtServiceInstall, MissingUnitFolderGivesTheSystemsReason)
{
    CzzTempDir units;
    std::string missing = units.dir() + "/none";
    ScopedEnv env("KESTO_UNIT_DIR", missing.c_str());
    CzzNtService service = makeService();
    int code = 0;
    EXPECT_EQ("Couldn't install service (The system cannot find the path specified.)",
              failureOf([&] { service.Install(); }, &code));
    EXPECT_EQ(3, code);
    EXPECT_EQ("Couldn't remove service (The system cannot find the path specified.)",
              failureOf([&] { service.Remove(); }, &code));
}

TEST(NtServiceStart, WithoutTheServiceManagerFails)
{
    ScopedEnv env("NOTIFY_SOCKET", nullptr);
    CzzNtService service = makeService();
    int code = 0;
    // Start() can be called in the test process here, because without a notify socket it throws
    // instead of running the dispatcher.
    EXPECT_EQ("Couldn't start service (The service process could not connect to the service controller.)",
              failureOf([&] { service.Start(); }, &code));
    EXPECT_EQ(1063, code);
}

TEST(NtServiceStart, ReportsEachStateBySdNotifyAndStopsOnSigterm)
{
    CzzNotifySocket notify;
    CzzForkedChild child([&] {
        // Set in the child only, so the test process keeps its own environment.
        setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        CzzAnnouncedService service(false);
        service.Start();
        std::printf("dispatcher returned\n");
        return 0;
    });
    // Messages are read in the order sent. The timeout extension is in microseconds, so 3000000
    // asks systemd for three more seconds.
    EXPECT_EQ("STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
    EXPECT_EQ("STATUS=Start pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
    EXPECT_EQ("STATUS=Running", notify.next());
    EXPECT_EQ("READY=1", notify.next());
    // The body runs on a thread of its own, with the service name as its argument.
    ASSERT_TRUE(child.waitFor(std::string("running ") + kName + "\n")) << child.output();
    // Sent only after the body has printed its line, so the stop cannot mix with the start
    // reports. The check point goes on counting from the start phase, hence 3.
    kill(child.pid(), SIGTERM);
    EXPECT_EQ("STOPPING=1\nSTATUS=Stop pending, check point 3", notify.next());
    EXPECT_EQ("STATUS=Stopped", notify.next());
    EXPECT_EQ(0, child.exitCode());
    // Shows that Start() came back to its caller after the stop, rather than the process ending
    // inside it.
    EXPECT_NE(std::string::npos, child.output().find("dispatcher returned\n"));
}

// What "systemctl reload" sends: the service hears of it and runs on.
TEST(NtServiceStart, HangupIsTheParameterChangeControl)
{
    CzzNotifySocket notify;
    CzzForkedChild child([&] {
        setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        CzzAnnouncedService service(false);
        service.Start();
        return 0;
    });
    ASSERT_TRUE(child.waitFor(std::string("running ") + kName + "\n")) << child.output();
    // Grows by one line per signal, so the second pass is met only by two lines in a row. Waiting
    // between the signals matters as well: a SIGHUP sent while another is still pending would
    // merge with it.
    std::string heard;
    for (int i = 0; i < 2; ++i) {
        kill(child.pid(), SIGHUP);
        heard += "parameters changed\n";
        ASSERT_TRUE(child.waitFor(heard)) << child.output();
    }
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(0, child.exitCode());
}

TEST(NtServiceStart, AStopBeforeTheBodyRegisteredIsKept)
{
    CzzNotifySocket notify;
    CzzForkedChild child([&] {
        setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        // The stop control is waiting before the dispatcher starts.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // With SIGTERM blocked, raise() leaves it pending instead of killing the child, so the
        // stop is already there when Start() begins.
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        raise(SIGTERM);
        CzzAnnouncedService service(false);
        service.Start();
        return 0;
    });
    std::vector<std::string> messages;
    // Collects up to ten messages and ends early at "STATUS=Stopped" or at an empty string, which
    // is what next() gives when nothing arrives in time.
    for (int i = 0; i < 10 && (messages.empty() || (messages.back() != "STATUS=Stopped" && !messages.back().empty()));
         ++i)
        messages.push_back(notify.next());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("STATUS=Stopped", messages.back());
    // Where the stop falls among the start's reports is up to the threads.
    EXPECT_EQ(1, std::count_if(messages.begin(), messages.end(),
                               [](const std::string& m) { return m.rfind("STOPPING=1\n", 0) == 0; }))
        << testing::PrintToString(messages);
    EXPECT_EQ(0, child.exitCode());
}

TEST(NtServiceStart, AFailingBodyEndsStoppedAndStartThrowsItsFailure)
{
    CzzNotifySocket notify;
    CzzForkedChild child([&] {
        setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        CzzAnnouncedService service(true);
        // The body fails on the service's own thread, yet its exception comes out of Start() with
        // code and text intact. The child turns it into exit code 1 and a line the parent can
        // compare.
        try {
            service.Start();
        } catch (const CzzException& e) {
            std::printf("%d) %s\n", e.code(), e.text().c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_EQ("STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000", notify.next());
    EXPECT_EQ("STATUS=Stopped", notify.next());
    EXPECT_EQ(1, child.exitCode());
    EXPECT_EQ("4711) body failed\n", child.output());
}

// The parameter is the signal number sent to the child.
class NtServiceDebug : public testing::TestWithParam<int>
{
};

TEST_P(NtServiceDebug, ConsoleSignalStopsTheBodyAndNothingIsReported)
{
    CzzNotifySocket notify;
    CzzForkedChild child([&] {
        // Debug mode sends nothing even where a notify socket is set.
        setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        CzzAnnouncedService service(false);
        char arg0[] = "kesto";
        char* argv[] = {arg0, nullptr};
        service.Debug(1, argv);
        std::printf("debug returned\n");
        return 0;
    });
    ASSERT_TRUE(child.waitFor("running kesto\n")) << child.output();
    kill(child.pid(), GetParam());
    ASSERT_TRUE(child.waitFor("debug returned\n")) << child.output();
    EXPECT_EQ(0, child.exitCode());
    // Comparing the whole output also fixes the order: the stop notice comes after the body's line
    // and before Debug() returns. "running kesto" shows that the body receives the caller's argv
    // in this mode.
    EXPECT_EQ(std::string("running kesto\nStoppar ") + kName + "...\ndebug returned\n", child.output());
    // A short wait is enough, since the child has already ended and whatever it had sent would be
    // waiting in the socket.
    EXPECT_EQ("", notify.next(100));
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndCtrlBreak, NtServiceDebug, testing::Values(SIGINT, SIGQUIT));

TEST(NtServiceDebug, StopBeforeTheBodyStartsIsKept)
{
    CzzForkedChild child([&] {
        CzzAnnouncedService service(false);
        // The stop is requested before there is a body to hear it. If it were lost, WaitForStop()
        // would block and "debug returned" would not appear.
        service.OnStop();
        char* argv[] = {nullptr};
        // With argc 0 the body prints an empty name and does not touch argv[0], which is null
        // here.
        service.Debug(0, argv);
        std::printf("debug returned\n");
        return 0;
    });
    EXPECT_TRUE(child.waitFor("debug returned\n")) << child.output();
    EXPECT_EQ(0, child.exitCode());
}
