/*
 * Checks the shared log session and the records that exceptions write into it. The first holder
 * opens the session from an ini file, later holders join it, and it closes with the last one, so
 * the fixture holds the first and drops it to change the level. The tests find their records by
 * searching the log file for a marker text that differs from test to test.
 */
#include "base/zz_exception.h"
#include "base/zz_lock.h"
#include "base/zz_log.h"
#include "platform/zz_errors.h"
#include "tests/support/zz_temp_dir.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {
// A log session written to t.log (errors also to t.err) in a temp folder at
// the given level; the fixture's holder is the first, so it opens the session.
class LogFile : public ::testing::Test
{
protected:
    void SetUp() override { open(0); }

    void open(int level)
    {
        // A holder left over from elsewhere would keep its session open, and the ini file written
        // here would have no effect.
        ASSERT_EQ(CzzLog::holders(), 0);
        tmp_.write("log.ini", "[Default]\nlevel=" + std::to_string(level) +
                                  "\ndestination=1\nfilename=" + tmp_.path("t.log") + "\n");
        first_ = std::make_unique<CzzLog>("kesto", tmp_.path("log.ini").c_str());
    }
    void TearDown() override { first_.reset(); }

    // The lines of t.log that contain marker.
    std::vector<std::string> lines(const std::string& marker) const
    {
        std::istringstream in(tmp_.read("t.log"));
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.find(marker) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // Declared before first_ and so destroyed after it: the session is closed before its folder
    // goes.
    CzzTempDir tmp_;
    std::unique_ptr<CzzLog> first_;
};
} // namespace

TEST_F(LogFile, HoldersShareOneSessionThatTheLastOneCloses)
{
    EXPECT_EQ(CzzLog::holders(), 1);
    {
        // Its name differs from the first holder's, yet the record below must carry kesto.
        CzzLog other("registry");  // joins the open session
        CzzLog copy(other);
        EXPECT_EQ(CzzLog::holders(), 3);
        EXPECT_EQ(copy.log(2, 0, 31, "zz_test", "joined %s %d", "marker-a", 5), 1);
    }
    EXPECT_EQ(CzzLog::holders(), 1);
    std::vector<std::string> found = lines("joined marker-a 5");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("kesto"), std::string::npos);  // the first holder's session
    EXPECT_NE(found[0].find("zz_test"), std::string::npos);
    first_.reset();
    EXPECT_EQ(CzzLog::holders(), 0);
}

// Constructing the object is what writes: none for the plain and Windows classes, one for the log
// and database classes, two for the socket class.
TEST_F(LogFile, EachExceptionClassWritesItsNumberOfRecords)
{
    struct Case
    {
        const char* marker;
        size_t records;
    };
    {
        CzzException plain(1, "zz_test", 4711, "plain-marker");
        SetLastError(2);
        CzzWinException win(2, "zz_test", "win-marker");
        CzzLogException logged(3, "zz_test", 500, "logged-marker");
        CzzDbException db(4, "zz_db", "db-marker", {"driver", "SELECT"});
        WSASetLastError(10107);
        CzzSockException sock(5, "sock/zz_socket");
        // copying and rethrowing write nothing more
        try {
            try {
                throw logged;
            } catch (const CzzLogException& caught) {
                // Throwing, catching and copying create further objects of the class, but
                // logged-marker must still be counted once.
                CzzLogException copy(caught);
                throw copy;
            }
        } catch (const CzzException&) {
        }
    }
    const Case cases[] = {
        {"plain-marker", 0}, {"win-marker", 0}, {"logged-marker", 1}, {"db-marker", 1}, {"WSA Error #10107", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lines(c.marker).size(), c.records) << c.marker;
    std::vector<std::string> sock = lines("WSA Error #10107");
    ASSERT_EQ(sock.size(), 2u);
    // The two records are alike after their time stamps (which may lie a tenth apart).
    auto afterTime = [](const std::string& line) { return line.substr(line.find(" : ", line.find(" : ") + 3)); };
    // afterTime drops everything before the second " : " of a line, which is where the time stamp
    // lies.
    EXPECT_EQ(afterTime(sock[0]), afterTime(sock[1]));
    std::vector<std::string> logged = lines("logged-marker");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Error", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("#500 "), std::string::npos) << logged[0];
    // The line number 3 is padded to five digits.
    EXPECT_NE(logged[0].find("(00003) : logged-marker"), std::string::npos) << logged[0];
}

// The text contains %s and %n. Used as a format string it would read arguments that don't exist,
// so it must be passed on as data.
TEST_F(LogFile, ExceptionTextsAreLoggedLiterally)
{
    { CzzLogException e(9, "zz_test", 4711, "GET /%s%n%d-literal HTTP/1.0"); }
    std::vector<std::string> found = lines("-literal");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("GET /%s%n%d-literal HTTP/1.0"), std::string::npos) << found[0];
}

TEST_F(LogFile, RecordsBelowTheLevelAreNotWritten)
{
    // SetUp has opened a session at level 0. It must end first, or the check in open() fails and
    // level 3 is never applied.
    first_.reset();
    open(3);
    CzzLog log;
    log.log(2, 0, 1, "zz_test", "below-marker %d", 1);
    // A record exactly at the level is written; only lower ones are dropped.
    log.log(3, 0, 2, "zz_test", "at-marker %d", 1);
    EXPECT_TRUE(lines("below-marker").empty());
    EXPECT_EQ(lines("at-marker 1").size(), 1u);
}

TEST_F(LogFile, RecordsBelowTheLevelWaitForNoLock)
{
    // While another thread holds the shared log lock, a record below the level
    // is done at once.
    first_.reset();
    open(3);
    CzzLog log;
    std::atomic<bool> held{false}, release{false}, logged{false};
    std::thread holder([&] {
        CzzLockGuard guard(CzzLocks::sharedLog());
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The writer may start only once the lock is really held, otherwise the test would prove
    // nothing.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread writer([&] {
        log.log(1, 0, 1, "zz_test", "trace-marker %d", 1);
        logged = true;
    });
    // The wait is bounded at 5000 steps of 1 ms, so a writer stuck on the lock makes the test fail
    // instead of hang.
    for (int i = 0; i < 5000 && !logged; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // EXPECT, not ASSERT: returning here would destroy threads that are still joinable, which ends
    // the process.
    EXPECT_TRUE(logged);
    // Must come before the joins, since the holder loops until it sees this flag and a blocked
    // writer waits for the holder.
    release = true;
    holder.join();
    writer.join();
    EXPECT_TRUE(lines("trace-marker").empty());
}
