// Unit files as CreateServiceA writes them: the file-name rule and ExecStart.
#include "platform/zz_errors.h"
#include "platform/zz_service.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

// Services are created through the Windows-style calls with KESTO_UNIT_DIR pointing at a temporary
// folder, and the unit files found there are compared with the expected text. Each case pairs a
// service name and command line with the file name and ExecStart value they must give, and the
// parameterized test then deletes the service again. A separate test does the same below a staging
// folder, where paths must come out as the installed system sees them.
struct UnitCase
{
    const char* serviceName;
    const char* commandLine;
    const char* unitFile;
    const char* execStart;
};

class ServiceUnit : public testing::TestWithParam<UnitCase>
{
protected:
    void SetUp() override { setenv("KESTO_UNIT_DIR", units_.dir().c_str(), 1); }
    void TearDown() override { unsetenv("KESTO_UNIT_DIR"); }
    CzzTempDir units_;
};

} // namespace

TEST_P(ServiceUnit, NameAndCommandLine)
{
    const UnitCase& c = GetParam();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager);
    // A dependency list is a run of strings closed by an empty one, so two zero bytes make an
    // empty list.
    char noDependencies[2] = {0, 0};
    SC_HANDLE service = CreateServiceA(manager, c.serviceName, c.serviceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       c.commandLine, nullptr, nullptr, noDependencies, nullptr, nullptr);
    ASSERT_NE(nullptr, service) << GetLastError();
    std::ifstream in(units_.dir() + "/" + c.unitFile);
    std::stringstream unit;
    unit << in.rdbuf();
    // The newlines on both sides make this a whole-line match: a blank left over from the end of
    // the first case's command line would fail it.
    EXPECT_NE(std::string::npos, unit.str().find(std::string("\nExecStart=") + c.execStart + "\n")) << unit.str();

    SC_HANDLE opened = OpenServiceA(manager, c.serviceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(nullptr, opened);
    EXPECT_TRUE(DeleteService(opened));
    // The file must be gone once DeleteService returns, even though two handles to the service are
    // still open.
    EXPECT_FALSE(fs::exists(units_.dir() + "/" + c.unitFile));
    EXPECT_EQ(nullptr, OpenServiceA(manager, c.serviceName, SERVICE_ALL_ACCESS));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
    CloseServiceHandle(opened);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// In file names, letters become lower case and each run of other characters becomes one hyphen,
// with none at the ends: "  Kesto__HTTP--server (http) " gives kesto-http-server-http. In
// ExecStart, backslashes become slashes and "$" is doubled, since systemd would otherwise expand
// $HOME as a variable.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceUnit,
    testing::Values(
        UnitCase{"Kesto application server (8080)", "\"/opt/kesto/kesto\" ", "kesto-application-server-8080.service",
                 "\"/opt/kesto/kesto\""},
        UnitCase{"  Kesto__HTTP--server (http) ", "\"/opt/my kesto/kesto\" -m x",
                 "kesto-http-server-http.service", "\"/opt/my kesto/kesto\" -m x"},
        // 1252 letters are "other characters"; in the path they become UTF-8.
        UnitCase{"K\344sto", "\"/srv/k\344sto\\bin\\kesto\" \"a b\" $HOME", "k-sto.service",
                 "\"/srv/k\xc3\xa4sto/bin/kesto\" \"a b\" $$HOME"}));

// A package build: the staged programs are named as the installed system sees
// them, and so is the enable link's target; a program elsewhere keeps its path.
TEST(ServiceStaging, PathsBelowTheStagingFolderAreTheSystemsPaths)
{
    CzzTempDir stage;
    stage.write("lib/systemd/system/.keep", "");
    const std::string units = stage.path("lib/systemd/system");
    setenv("KESTO_UNIT_DIR", units.c_str(), 1);
    // The root is given with a closing slash, yet the paths expected below still begin with one,
    // so cutting off the root must not take that slash along.
    setenv("KESTO_STAGING_ROOT", (stage.dir() + "/").c_str(), 1);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager);
    char noDependencies[2] = {0, 0};
    const std::string staged = "\"" + stage.path("opt/kesto/kesto") + "\" ";
    SC_HANDLE service = CreateServiceA(manager, "Kesto (8080)", "Kesto (8080)", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       staged.c_str(), nullptr, nullptr, noDependencies, nullptr, nullptr);
    ASSERT_NE(nullptr, service) << GetLastError();
    std::string check = "\"" + stage.path("opt/kesto/kesto") + "\" -m check";
    // The structure holds only a pointer into the string, which therefore has to outlive the call
    // below.
    SERVICE_START_CHECKA info = {check.data()};
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_START_CHECK, &info));
    // This folder is a sibling whose name merely starts with the staging folder's: for /tmp/a it
    // is /tmp/a-other. Comparing text without regard to the folder boundary would wrongly shorten
    // its path.
    const std::string outside = "\"" + stage.dir() + "-other/kesto\" ";
    SC_HANDLE other = CreateServiceA(manager, "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, outside.c_str(), nullptr,
                                     nullptr, noDependencies, nullptr, nullptr);
    ASSERT_NE(nullptr, other) << GetLastError();
    // The checks below only read files already written, so the variables can go first and do not
    // reach later tests.
    unsetenv("KESTO_STAGING_ROOT");
    unsetenv("KESTO_UNIT_DIR");

    const std::string unit = stage.read("lib/systemd/system/kesto-8080.service");
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"/opt/kesto/kesto\"\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nExecStartPre=\"/opt/kesto/kesto\" -m check\n")) << unit;
    // The link is read, not followed, because its target names a place on the installed system
    // rather than in the staging folder.
    EXPECT_EQ("/lib/systemd/system/kesto-8080.service",
              fs::read_symlink(units + "/multi-user.target.wants/kesto-8080.service").string());
    // The shortened copy drops the blank that ends the command line, which ExecStart does not
    // keep.
    EXPECT_NE(std::string::npos,
              stage.read("lib/systemd/system/other.service").find("\nExecStart=" + outside.substr(0, outside.size() - 1) + "\n"));
    CloseServiceHandle(other);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}
