/*
 * Each test writes requests through CzzAccessLog into a file in a temporary folder, then reads the
 * file back and checks its text. One regular expression, kLine, defines what a whole line looks
 * like, and both the format tests and the threaded ones measure lines against it. The later tests
 * cover the life of the open file: several writers at once, inheritance by child processes, a
 * reopen after a rename, and paths that cannot be opened.
 */
#include "server/zz_access_log.h"
#include "base/zz_exception.h"
#include "tests/support/zz_scoped_env.h"
#include "tests/support/zz_temp_dir.h"
#include "tests/support/zz_test_request.h"

#include <gtest/gtest.h>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

std::vector<std::string> lines(const std::string& text)
{
    // getline drops the newline, and the newline that ends the last line adds no empty entry, so
    // the size of the result is the number of log lines.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The groups are 1 client address, 2 user, 3 time with zone, 4 request line, 5 status, 6 bytes, 7
// referer, 8 agent and 9 a closing number. Inside quotes a backslash must be followed by another
// character and a bare quote cannot match, so unescaped client text makes the line fail.
const std::regex kLine(R"re(^(\S+) - (\S+) \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "((?:[^"\\]|\\.)*)" (\d+) (\d+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)" (\d+)$)re");

class AccessLog : public testing::Test
{
protected:
    std::string write(const std::string& request, int status = 200, int bytes = 123)
    {
        {
            // The inner block destroys the log before the file is read, so the text is checked
            // after the writer has finished with it.
            CzzAccessLog log(tmp_.path("access.log"));
            log.write(*zzParseRequest(request), status, bytes);
        }
        return tmp_.read("access.log");
    }
    CzzTempDir tmp_;
};

TEST_F(AccessLog, RequestWithoutCredentialsRefererOrAgent)
{
    std::string text = write("GET /a.html HTTP/1.0\r\nHost: x\r\n\r\n", 404, 321);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::string line = text.substr(0, text.size() - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << text;
    EXPECT_EQ(m[1], "10.1.2.3");
    EXPECT_EQ(m[2], "-");
    EXPECT_EQ(m[4], "GET /a.html HTTP/1.0");
    EXPECT_EQ(m[5], "404");
    EXPECT_EQ(m[6], "321");
    EXPECT_EQ(m[7], "");
    EXPECT_EQ(m[8], "");
    // The last number changes from run to run, so only an upper bound is tested.
    EXPECT_LT(std::stoul(m[9]), 5000u);
}

TEST_F(AccessLog, ClientTextIsEscaped)
{
    std::string text = write("POST /a\"b\\c HTTP/1.0\r\n"
                             "Authorization: Basic dSJcMTpw\r\n"   // u"\1:p
                             "Referer: http://r/\"q\"\r\n"
                             "User-Agent: agent \"x\" \\ \x01\x1f\x7f \xe5\r\n\r\n");
    // The decoded user name is u"\1. The quote and the backslash each gain a backslash, which
    // gives u\"\\1 in the file.
    EXPECT_NE(text.find(" - u\\\"\\\\1 ["), std::string::npos) << text;
    EXPECT_NE(text.find("\"POST /a\\\"b\\\\c HTTP/1.0\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"http://r/\\\"q\\\"\""), std::string::npos) << text;
    // The bytes 01, 1f and 7f come out as \x and two hexadecimal digits, while the byte e5 passes
    // unchanged.
    EXPECT_NE(text.find("\"agent \\\"x\\\" \\\\ \\x01\\x1f\\x7f \xe5\""), std::string::npos) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - 1), kLine)) << text;
}

TEST_F(AccessLog, UserFromBasicCredentials)
{
    std::string text = write("GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_NE(text.find("10.1.2.3 - user ["), std::string::npos) << text;
}

TEST_F(AccessLog, ZoneTexts)
{
    // A TZ value counts hours west of UTC as positive, so its sign is the reverse of the one
    // logged: IST-5:30 is +0530 and EST5 is -0500.
    struct { const char* tz; const char* zone; } cases[] = {
        {"UTC0", "+0000"}, {"IST-5:30", "+0530"}, {"EST5", "-0500"}, {"NPT-5:45", "+0545"}};
    for (const auto& c : cases) {
        CzzScopedEnv tz("TZ", c.tz);
        // tzset makes the C library take up the TZ value just set.
        tzset();
        // Removing the file leaves only this zone's line in the text searched below.
        std::remove(tmp_.path("access.log").c_str());
        std::string text = write("GET / HTTP/1.0\r\n\r\n");
        EXPECT_NE(text.find(std::string(" ") + c.zone + "]"), std::string::npos) << c.tz << ": " << text;
    }
    tzset();
}

TEST_F(AccessLog, DifferenceAcrossTheNewYear)
{
    // Local 1 January 01:30 in a zone at +0200 is 31 December 23:30 UTC.
    std::tm local{};
    local.tm_yday = 0; local.tm_hour = 1; local.tm_min = 30;
    std::tm utc{};
    utc.tm_yday = 364; utc.tm_hour = 23; utc.tm_min = 30;
    // The clock times alone give 90 - 1410 = -1320 minutes; the local date is one day later, so
    // 1440 is added to reach 120. Day 0 against day 364 must count as one day ahead, not 364
    // behind.
    EXPECT_EQ(CzzAccessLog::utcDifference(local, utc), 120);
    // And the other way round, west of UTC.
    std::swap(local, utc);
    utc.tm_yday = 0;
    local.tm_yday = 365;  // leap year
    // Now it is 1410 - 90 = 1320, less 1440 for the earlier local day, which gives -120.
    EXPECT_EQ(CzzAccessLog::utcDifference(local, utc), -120);
}

TEST_F(AccessLog, ConcurrentLinesStayWhole)
{
    constexpr int kThreads = 8, kLines = 200;
    {
        CzzAccessLog log(tmp_.path("access.log"));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                // Each thread has its own letter and length, from 500 for thread 0 to 1200 for
                // thread 7, so a mixed or cut line shows in its agent text.
                std::string agent(500 + t * 100, static_cast<char>('a' + t));
                auto r = zzParseRequest("GET /t" + std::to_string(t) + " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n");
                for (int i = 0; i < kLines; ++i)
                    log.write(*r, 200, i);
            });
        for (auto& th : threads)
            th.join();
    }
    auto all = lines(tmp_.read("access.log"));
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& l : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l.substr(0, 80);
        // In "GET /t3 HTTP/1.0" the character at index 6 is the thread's digit. This works only
        // while kThreads is at most 10.
        int t = m[4].str()[6] - '0';
        EXPECT_EQ(m[8].str(), std::string(500 + t * 100, static_cast<char>('a' + t)));
    }
}

// The file stays open for the server's life, so no child process may inherit it.
TEST_F(AccessLog, FileIsClosedOnExec)
{
    CzzAccessLog log(tmp_.path("access.log"));
    std::string flags;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Each entry here is a link to the file it has open, so comparing targets finds the log's
        // descriptor without asking the class for it.
        if (std::filesystem::read_symlink(fd.path(), ec) == tmp_.path("access.log")) {
            std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
            for (std::string line; std::getline(info, line);)
                if (line.rfind("flags:", 0) == 0)
                    flags = line.substr(6);
        }
    }
    ASSERT_FALSE(flags.empty());
    // The kernel prints these flags in octal, hence base 8.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u);  // O_CLOEXEC
}

// Rotation renames the file and asks for a reopen while workers write: every
// line lands whole in one of the two files, and those after the reopen in the new one.
TEST_F(AccessLog, ReopenAfterRenameLosesNoLine)
{
    constexpr int kThreads = 4, kLines = 300;
    CzzAccessLog log(tmp_.path("access.log"));
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            auto r = zzParseRequest("GET /steady HTTP/1.0\r\n\r\n");
            for (int i = 0; i < kLines; ++i) {
                log.write(*r, 200, i);
                ++written;
            }
        });
    // The rename waits until 400 of the 1200 lines are counted. A line is counted only after its
    // write returned, so the old file holds at least 400, as checked below.
    while (written < kThreads * kLines / 3)
        std::this_thread::yield();
    // An open descriptor follows the file and not its name, so lines written before the reopen
    // still land in access.log.1.
    std::filesystem::rename(tmp_.path("access.log"), tmp_.path("access.log.1"));
    log.reopen();
    for (auto& th : threads)
        th.join();
    // All workers have ended, so this line must be the last one in the new file, and it makes the
    // total 1201.
    log.write(*zzParseRequest("GET /after HTTP/1.0\r\n\r\n"), 200, 1);

    auto before = lines(tmp_.read("access.log.1"));
    auto after = lines(tmp_.read("access.log"));
    EXPECT_EQ(before.size() + after.size(), static_cast<size_t>(kThreads * kLines + 1));
    EXPECT_GE(before.size(), static_cast<size_t>(kThreads * kLines / 3));
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after.back().find("\"GET /after HTTP/1.0\""), std::string::npos);
    for (const auto* file : {&before, &after})
        for (const std::string& l : *file)
            ASSERT_TRUE(std::regex_match(l, kLine)) << l;
}

// A path that cannot be opened now (its folder went away) keeps the old file in use.
TEST_F(AccessLog, FailedReopenKeepsTheOldFile)
{
    std::filesystem::create_directory(tmp_.path("logs"));
    CzzAccessLog log(tmp_.path("logs/access.log"));
    // Moving the folder takes the open file along, while the path that reopen() uses no longer
    // exists.
    std::filesystem::rename(tmp_.path("logs"), tmp_.path("old"));
    try {
        log.reopen();
        // Reached only if reopen() did not throw; FAIL also leaves the test.
        FAIL();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 2053);
    }
    log.write(*zzParseRequest("GET /kept HTTP/1.0\r\n\r\n"), 200, 1);
    EXPECT_NE(tmp_.read("old/access.log").find("GET /kept"), std::string::npos);
}

TEST_F(AccessLog, MissingFolderFailsAtConstruction)
{
    try {
        CzzAccessLog log(tmp_.path("no/such/access.log"));
        FAIL();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 2053);
    }
}

} // namespace
