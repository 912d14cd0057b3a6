// The address registration against an echo and a registry server on port 80 of
// two loopback addresses of this process's own (tests may run in parallel).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/zz_exception.h"
#include "registry/api/dyndns.h"
#include "server/zz_server_config.h"
#include "tests/support/zz_temp_dir.h"
#include "tests/support/zz_test_server.h"
#include "tests/support/zz_loopback_server.h"

namespace {

// Ends with the blank line that closes the headers, so whatever is appended becomes the body.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

std::string loopback(int last) {
    const int pid = static_cast<int>(getpid());
    return "127." + std::to_string(1 + (pid >> 8) % 250) + "." + std::to_string(pid & 255) + "." +
           std::to_string(last);
}
// Both servers listen on port 80, so they need an address each.
const std::string kEcho = loopback(2);
const std::string kRegistry = loopback(3);

// Without log.ini the failure records go to default.log in the folder named by TMP.
const CzzTempDir& logDir() {
    // A local static is made at the first call, so the folder exists when the initialiser of
    // kTmpSet below asks for it.
    static CzzTempDir dir;
    return dir;
}
// Set in the initialiser of a constant, so TMP is in place before the first test runs and can
// write a log. The value itself is not used.
const bool kTmpSet = setenv("TMP", logDir().dir().c_str(), 1) == 0;

// The log grows over all tests of this process; a test that wants its own records has to remember
// the length beforehand and skip that much.
std::string logText() { return logDir().read("default.log"); }

// Each record as "#code : text", without level, time, ids and place; duplicates
// (a socket failure is written twice) count once.
std::vector<std::string> records(const std::string& log) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a line break still counts.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t code = line.find('#');
        // Searched from the right, so the text starts after the last ") : " of the line; the 4
        // added below is the length of that mark.
        size_t text = line.rfind(") : ");
        if (code == std::string::npos || text == std::string::npos) continue;
        // The code keeps the blanks that pad it, so a record reads "#404   : Not Found". Only
        // neighbours are compared for duplicates, so the same failure after a different one is
        // listed again.
        std::string record = line.substr(code, line.find(": ", code) - code) + ": " + line.substr(text + 4);
        if (out.empty() || out.back() != record) out.push_back(record);
    }
    return out;
}

std::string echoPage(const std::string& text) {
    return std::string(kOk) + "<html><head><title>IP</title></head><body>" + text + "</body></html>";
}

std::string localHostName() {
    char name[256] = {0};
    // One byte less than the buffer, so the zero at the end stays even if the name is cut.
    gethostname(name, sizeof name - 1);
    return name;
}

// The request is compared byte for byte, so the order and spelling of the headers count. Host
// carries the name of the local machine, not of the server that is called.
std::string expectedRequest(const std::string& path) {
    return "GET " + path + " HTTP/1.0\r\n"
           "Host: " + localHostName() + "\r\n"
           "User-Agent: taviro/1.0 (registry)\r\n"
           "Accept: application/vnd.ms-excel, application/msword, application/vnd.ms-powerpoint, "
           "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "Connection: close\r\n\r\n";
}

TEST(Registration, RegistersTheEchoedAddressAndListenPort) {
    CzzLoopbackServer echo(kEcho, 80, echoPage("Current IP Address: 192.0.2.7"));
    CzzLoopbackServer registry(kRegistry, 80, std::string(kOk) + "recorded");
    // The result is 1 when the address was registered and 0 when the procedure stopped. The echo
    // server is asked for "/" first, since its answer supplies the ip value of the second request.
    EXPECT_EQ(CzzRegistryClient::runRegistration(kEcho, kRegistry, "8123"), 1);
    ASSERT_EQ(echo.requests().size(), 1u);
    EXPECT_EQ(echo.requests()[0], expectedRequest("/"));
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0], expectedRequest("/cgi-bin/registry.exe?ip=192.0.2.7&port=8123"));
}

TEST(Registration, EchoedTextIsCheckedAsAWholeDottedAddress) {
    struct Case {
        std::string body;     // the echo page's text; "" registers nothing
        std::string address;  // expected address, "" when nothing may be registered
    };
    // Valid is exactly four groups of one to three digits with nothing around them; even a blank
    // or line break at the end refuses the address. With "address:" in lower case the label is not
    // found, so the candidate starts at the 9th character of the page, inside the <head> tag, and
    // is refused as well.
    const std::vector<Case> cases = {
        {"Address: 10.1.2.3", "10.1.2.3"},
        {"Address: 999.1.1.1", "999.1.1.1"},  // the values are not compared with 255
        {"Address: host.example.com", ""},
        {"Address: 192.0.2.7 ", ""},
        {"Address: 192.0.2.7\n", ""},
        {"Address: 1.2.3", ""},
        {"Address: 1234.1.1.1", ""},
        {"Address: 1.2.3.4.5", ""},
        {"address: 1.2.3.4", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // New servers for each case, so the counts of requests and connections start at zero.
        CzzLoopbackServer echo(kEcho, 80, echoPage(c.body));
        CzzLoopbackServer registry(kRegistry, 80, kOk);
        EXPECT_EQ(CzzRegistryClient::runRegistration(kEcho, kRegistry, "80"), c.address.empty() ? 0 : 1)
            << c.body;
        if (c.address.empty()) {
            // Counts connections, not requests: the registry must not even be contacted.
            EXPECT_EQ(registry.connections(), 0) << c.body;  // nothing goes to the registry
        } else {
            ASSERT_EQ(registry.requests().size(), 1u) << c.body;
            EXPECT_EQ(registry.requests()[0],
                      expectedRequest("/cgi-bin/registry.exe?ip=" + c.address + "&port=80"));
        }
    }
}

TEST(Registration, CandidateRunsFromAfterTheLabelToTheClosingBodyTag) {
    // The candidate is the text cut out of the page before its form is checked. For a case that is
    // not valid it is expected in the message of the exception instead of as a result.
    struct Case {
        std::string reply;
        std::string candidate;
        bool valid;
    };
    // The end tag is looked for behind the start of the candidate, so a </body> in front of the
    // label does no harm. A page of fewer than 9 characters without a label, such as "short",
    // gives an empty candidate.
    const std::vector<Case> cases = {
        {echoPage("Address: 1.2.3.4"), "1.2.3.4", true},
        // no closing tag: to the end of the text
        {std::string(kOk) + "Address: 5.6.7.8", "5.6.7.8", true},
        // no label: from the 9th character of the text
        {std::string(kOk) + "ABCDEFGH9.9.9.9</body>", "9.9.9.9", true},
        {std::string(kOk) + "short", "", false},
        {std::string(kOk) + "</body>Address: 1.2.3.4", "1.2.3.4", true},
        // the text ends at the first NUL byte
        {std::string(kOk) + "Address: 1.2.3.4" + std::string(1, '\0') + "x</body>", "1.2.3.4", true},
    };
    for (const auto& c : cases) {
        CzzLoopbackServer echo(kEcho, 80, c.reply);
        CzzRegistryClient client(kEcho);
        try {
            EXPECT_EQ(client.externalAddress(), c.candidate);
            // Reached only if no exception came, so this catches a wrong address that was let
            // through.
            EXPECT_TRUE(c.valid) << c.reply;
        } catch (const CzzLogException& e) {
            // A malformed address must come as a plain CzzException; the logged kind is a failure
            // of the test, as such a page is not to leave a record.
            ADD_FAILURE() << "logged failure " << e.text();
        } catch (const CzzException& e) {
            EXPECT_FALSE(c.valid) << c.reply;
            EXPECT_EQ(e.code(), 4711);
            EXPECT_EQ(e.text(), "Not a valid IP: " + c.candidate);
        }
    }
}

TEST(Registration, PortBlanksAreEncoded) {
    CzzLoopbackServer registry(kRegistry, 80, kOk);
    // Calls the second step alone, without an echo server. The blank becomes %20, so "80 80" is
    // sent as 80%2080.
    CzzRegistryClient(kRegistry).registerAddress("1.2.3.4", "80 80");
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0], expectedRequest("/cgi-bin/registry.exe?ip=1.2.3.4&port=80%2080"));
}

TEST(Registration, FailuresAreLoggedDroppedAndStopTheProcedure) {
    // With echoUp false no echo server is made, and the connection is refused. registryRequests
    // tells whether the procedure stopped before the registry (0) or at its answer (1).
    struct Case {
        std::string name;
        bool echoUp;
        std::string echoReply;
        std::string registryReply;
        size_t registryRequests;
        std::string record;  // the one failure record, "" for none
    };
    // An HTTP refusal is logged under its own status, a failed connection or an empty reply under
    // 4711. The code is padded with blanks to six places after the #, hence two blanks after 4711
    // and three after 503.
    const std::vector<Case> cases = {
        {"echo unreachable", false, "", kOk, 0, "#4711  : WSA Error: Connection refused"},
        {"echo refuses", true, "HTTP/1.0 503 Service Unavailable\r\n\r\n", kOk, 0,
         "#503   : Service Unavailable"},
        {"echo silent", true, "", kOk, 0, "#4711  : No reply"},
        {"not an address", true, echoPage("Address: nowhere"), kOk, 0, ""},  // not logged
        {"registry refuses", true, echoPage("Address: 1.2.3.4"), "HTTP/1.0 404 Not Found\r\n\r\n", 1,
         "#404   : Not Found"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CzzLoopbackServer> echo;
        if (c.echoUp) echo = std::make_unique<CzzLoopbackServer>(kEcho, 80, c.echoReply);
        CzzLoopbackServer registry(kRegistry, 80, c.registryReply);
        // Taken before the run, so that only the records it adds are compared below.
        const size_t logged = logText().size();
        EXPECT_EQ(CzzRegistryClient::runRegistration(kEcho, kRegistry, "80"), 0) << c.name;
        EXPECT_EQ(registry.requests().size(), c.registryRequests) << c.name;
        EXPECT_EQ(records(logText().substr(logged)), c.record.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{c.record})
            << c.name;
    }
}

TEST(Registration, MissingHostSendsNothing) {
    CzzLoopbackServer echo(kEcho, 80, echoPage("Address: 1.2.3.4"));
    CzzLoopbackServer registry(kRegistry, 80, kOk);
    EXPECT_EQ(CzzRegistryClient::runRegistration("", kRegistry, "80"), 0);
    // The echo host is valid here, yet it must not be asked either: both names have to be there
    // before the first request goes out.
    EXPECT_EQ(CzzRegistryClient::runRegistration(kEcho, "", "80"), 0);
    EXPECT_EQ(echo.connections(), 0);
    EXPECT_EQ(registry.connections(), 0);
}

// The only test here that uses the process's configuration.
TEST(Registration, HostsAndListenPortComeFromKestoIni) {
    CzzTempDir dir;
    CzzServerConfig::setProgramFolder(dir.dir());
    CzzLoopbackServer echo(kEcho, 80, echoPage("Address: 198.51.100.4"));
    CzzLoopbackServer registry(kRegistry, 80, kOk);

    // An empty registry_host counts as missing, so nothing is sent although the echo host is set.
    dir.write("kesto.ini", "[kesto]\nlisten_port=8123\n[registry]\necho_host=" + kEcho + "\nregistry_host=\n");
    EXPECT_EQ(CzzRegistryClient::runRegistration(), 0);
    EXPECT_EQ(echo.connections(), 0);

    // Rewritten between two calls in the same process: the second call has to work with the new
    // registry_host.
    dir.write("kesto.ini", "[kesto]\nlisten_port=8123\n[registry]\necho_host=" + kEcho +
                               "\nregistry_host=" + kRegistry + "\n");
    EXPECT_EQ(CzzRegistryClient::runRegistration(), 1);
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0], expectedRequest("/cgi-bin/registry.exe?ip=198.51.100.4&port=8123"));
}

// The real program registers once at start and serves whatever the registry says.
TEST(RegistrationAtStart, ServerRegistersItsListenPortAndRunsOnAfterARefusal) {
    struct Case {
        std::string registryReply;
        bool refused;  // the refusal is in the program's log
    };
    const std::vector<Case> cases = {
        {std::string(kOk) + "recorded", false},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        CzzLoopbackServer echo(kEcho, 80, echoPage("Current IP Address: 203.0.113.9"));
        CzzLoopbackServer registry(kRegistry, 80, c.registryReply);
        // Made after the two loopback servers and so destroyed before them; they are there for as
        // long as the program runs.
        CzzTestServer server(CzzTestServer::defaultIni("[registry]\necho_host=" + kEcho +
                                                       "\nregistry_host=" + kRegistry + "\n"));
        ASSERT_TRUE(server.start());
        // The registration may come after start() has returned, so wait for it, up to 100 times 50
        // ms.
        for (int i = 0; i < 100 && registry.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(registry.requests().size(), 1u) << c.registryReply;
        EXPECT_EQ(registry.requests()[0],
                  expectedRequest("/cgi-bin/registry.exe?ip=203.0.113.9&port=" + std::to_string(server.port())));
        EXPECT_EQ(echo.requests().size(), 1u);
        // This 404 is the program's own answer for an unknown page and shows that it still serves.
        // It must not appear in the log as a "Not Found" record, or the first case would fail
        // below.
        EXPECT_EQ(server.get("/no-such-page.html").status, 404);
        EXPECT_TRUE(server.running());
        // the record may follow the registry's reply by a moment
        bool refusalLogged = false;
        // Where a refusal is expected, the log is read up to 100 times, 50 ms apart, until the
        // record is there. Otherwise it is read once, without waiting.
        for (int i = 0; i < (c.refused ? 100 : 1) && !refusalLogged; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto logged = records(server.readFile("tmp/default.log"));
            refusalLogged = std::find(logged.begin(), logged.end(), "#404   : Not Found") != logged.end();
        }
        EXPECT_EQ(refusalLogged, c.refused) << server.readFile("tmp/default.log");
    }
}

}  // namespace
