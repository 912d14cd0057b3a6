/*
 * Runs messages through the logging library and checks what comes out: a test writes an ini file
 * into the fixture's private folder, opens a session on it, logs, and then reads back the log
 * files, the captured streams or the session's slot. The helpers at the top remove or rebuild the
 * parts of a line that differ between runs (time stamp, process and thread id), so that the rest
 * can be compared exactly. Several tests change fields of zzLogSlots directly to force a state
 * that would otherwise need waiting or a failing system call, so they depend on the layout of a
 * slot.
 */
#include <functional>
#include <regex>
#include <thread>
#include <unistd.h>

#include "platform/zz_threads.h"
#include "platform/zz_time.h"
#include "tests/logging/zz_log_fixture.h"

namespace {

using MessageTest = CzzLogTest;

std::string stampNow()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    char s[64];
    // Zero-padded fields from year down to tenth of a second make plain string comparison follow
    // time order, which withoutStamp() relies on. The tenth is cut, not rounded: 987 ms gives
    // ".9".
    snprintf(s, sizeof s, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%1u", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds / 100u);
    return s;
}

std::string ids()
{
    // The thread id is that of the caller, so this matches just those lines that were logged from
    // the same thread.
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetCurrentThreadId());
}

// Replaces the time stamp (checked to lie between from and to) by T.
std::string withoutStamp(const std::string& line, const std::string& from, const std::string& to)
{
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d)");
    std::smatch m;
    // A line without a stamp comes back unchanged, so the caller's comparison with a text
    // containing "T" fails and shows the line.
    if (!std::regex_search(line, m, stamp))
        return line;
    EXPECT_GE(m.str(), from);
    EXPECT_LE(m.str(), to);
    return m.prefix().str() + "T" + m.suffix().str();
}

TEST_F(MessageTest, BothLineFormsThroughLogIni)
{
    // [kesto] must override the level of [Default], or the Info message below would be filtered
    // out. The filename mixes separators and steps through logs.d and back, so it has to end up as
    // app.log in the test folder.
    write("log.ini", "[Default]\nlevel=4\n[kesto]\nlevel=0\nfilename=" + m_dir.string() +
                         "\\logs.d\\..\\app.log\n");
    std::filesystem::create_directory(path("logs.d"));
    HLOG h = open("kesto");
    std::string from = stampNow();
    EXPECT_EQ(logMsg(h, 2, 0, 12, "c:\\src\\zz\\worker", "Accepted call"), 1);
    EXPECT_EQ(logMsg(h, 4, 2053, 64, "src/base/file", "Couldn't open file %s (%s)", "x", "rb"), 1);
    EXPECT_EQ(logMsg(h, 5, -7, 123456, "zz_a_very_long_source_name", "%s", "f"), 1);
    std::string to = stampNow();

    std::vector<std::string> log = lines("app.log");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(withoutStamp(log[0], from, to),
              "Info               : T : kesto    : " + ids() + " : worker       : Accepted call");
    EXPECT_EQ(withoutStamp(log[1], from, to),
              "Error       #2053  : T : kesto    : " + ids() + " : file         (00064) : Couldn't open file x (rb)");
    EXPECT_EQ(withoutStamp(log[2], from, to),
              "Fatal Error #-7    : T : kesto    : " + ids() +
                  " : zz_a_very_long_source_name (123456) : f");
    // The second file takes its name from the first, with .err for .log, and holds exact copies of
    // the Error and Fatal lines.
    std::vector<std::string> err = lines("app.err");
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0], log[1]);
    EXPECT_EQ(err[1], log[2]);
}

TEST_F(MessageTest, DefaultFilesInTmpWithoutSettings)
{
    HLOG h = open("app");
    // A result of 1 does not mean that a line was written: without settings a warning stays below
    // the threshold and not even the file is created.
    EXPECT_EQ(logMsg(h, 3, 0, 1, "f", "warning"), 1);
    EXPECT_FALSE(exists("default.log"));
    EXPECT_EQ(logMsg(h, 4, 1, 1, "f", "error"), 1);
    EXPECT_EQ(lines("default.log").size(), 1u);
    EXPECT_EQ(lines("default.err").size(), 1u);

    // a folder ending in a separator gets none added
    setenv("TMP", (m_dir.string() + "/").c_str(), 1);
    EXPECT_EQ(logMsg(h, 4, 1, 1, "f", "again"), 1);
    EXPECT_EQ(lines("default.log").size(), 2u);
}

// Variable arguments cannot be kept in a table, so each case wraps its own call and gets the
// session's handle when it runs.
struct FormatCase {
    const char* name;
    std::function<int32_t(HLOG)> call;
    int32_t result;
    std::string text;  // the logged text; "-" for nothing written
};

TEST_F(MessageTest, FormatsAndLimits)
{
    write("log.ini", "[Default]\nlevel=0\nfilename=fmt.log\n");
    const std::string a600(600, 'a'), a1536(1536, 'b'), a1537(1537, 'c');
    // The limits apply to the length that logLen() estimates: up to 512 is kept whole, 513 to 1536
    // is cut to 511 characters, above that the message is refused. "%ld" is estimated one too
    // long, which moves both limits. With 511 letters after the 7 the text has 512 characters but
    // counts as 513 and is cut; with 1535 letters it has 1536, counts as 1537 and is refused.
    const FormatCase cases[] = {
        {"d then %%", [](HLOG h) { return logMsg(h, 0, 0, 1, "src", "%d%%", 7); }, 1, "7%"},
        {"all six", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%d %i %u %ld %s %f", -5, 3, 4000000000u, -9, "abc", 1.5); },
         1, "-5 3 4000000000 -9 abc 1.500000"},
        {"width", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%5d", 1); }, 0, "-"},
        {"hex", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%x", 1); }, 0, "-"},
        {"lu", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%lu", 1ul); }, 0, "-"},
        {"flag", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%-d", 1); }, 0, "-"},
        {"trailing percent", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "50%"); }, 0, "-"},
        {"refused error format", [](HLOG h) { return logMsg(h, 4, 0, 1, "src", "%c", 'x'); }, 0, "-"},
        {"null string", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", "<%s>", static_cast<char*>(nullptr)); }, 1, "<(null)>"},
        {"600 cut to 511", [&](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%s", a600.c_str()); }, 1, a600.substr(0, 511)},
        {"1536 cut to 511", [&](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%s", a1536.c_str()); }, 1, a1536.substr(0, 511)},
        {"1537 refused", [&](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%s", a1537.c_str()); }, 0, "-"},
        {"%ld counts one more", [&](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%ld%s", 7, a1536.c_str() + 1); }, 0, "-"},
        {"%ld over 512 is cut", [&](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%ld%s", 7, a600.c_str() + 89); }, 1, "7" + a600.substr(0, 510)},
        {"512 kept whole", [&](HLOG h) { return logMsg(h, 2, 0, 1, "src", "%s", a600.substr(0, 512).c_str()); }, 1, a600.substr(0, 512)},
        {"logStr is literal", [](HLOG h) { return logStr(h, 2, 0, 1, "src", "%d %x"); }, 1, "%d %x"},
        {"level 6", [](HLOG h) { return logMsg(h, 6, 0, 1, "src", "x"); }, 0, "-"},
        {"level -1", [](HLOG h) { return logMsg(h, -1, 0, 1, "src", "x"); }, 0, "-"},
        {"null format", [](HLOG h) { return logMsg(h, 2, 0, 1, "src", nullptr); }, 0, "-"},
        {"null source", [](HLOG h) { return logMsg(h, 2, 0, 1, nullptr, "n"); }, 1, "n"},
    };
    HLOG h = open("app");
    for (const FormatCase& c : cases) {
        // Starting without the file ties the lines found to this one case; a refused call must
        // leave none.
        std::filesystem::remove(path("fmt.log"));
        EXPECT_EQ(c.call(h), c.result) << c.name;
        std::vector<std::string> log = lines("fmt.log");
        if (c.text == "-") {
            EXPECT_TRUE(log.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(log.size(), 1u) << c.name;
        // Skips the ids and the separator of 3 characters after them, which leads to the source
        // field. The next " : " ends that field, and the text starts 3 characters later.
        size_t at = log[0].find(" : ", log[0].find(ids())+ ids().size() + 3);
        ASSERT_NE(at, std::string::npos) << c.name;
        EXPECT_EQ(log[0].substr(at + 3), c.text) << c.name;
    }
}

TEST_F(MessageTest, LengthEstimate)
{
    // The estimate is the length of the format, less 2 for each conversion, plus the length of
    // each converted value. Here "%d%%" gives 4 - 2 + 1 = 3, so "%%" counts as two characters
    // although it prints one.
    EXPECT_EQ(logLen("%d%%", 7), 3);
    EXPECT_EQ(logLen("ab%s", "xyz"), 5);
    // 2 off for each conversion, %ld's three characters included
    EXPECT_EQ(logLen("%ld-%u", -12, 7u), 6);
    EXPECT_EQ(logLen("%f", 1.0), 8);
    EXPECT_EQ(logLen("%f", 1e300), 308);
    EXPECT_EQ(logLen(nullptr), 0);
}

TEST_F(MessageTest, SourceNameCutAt256)
{
    write("log.ini", "[Default]\nlevel=0\nfilename=s.log\n");
    HLOG h = open("app");
    // 256 characters are kept, but a longer name drops to 255, not 256. The separators on both
    // sides of the searched text pin the exact length.
    for (size_t n : {256u, 257u, 400u}) {
        std::filesystem::remove(path("s.log"));
        std::string src(n, 's');
        EXPECT_EQ(logMsg(h, 2, 0, 1, src.c_str(), "x"), 1);
        std::vector<std::string> log = lines("s.log");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(" : " + std::string(n == 256 ? 256 : 255, 's') + " : x"), std::string::npos) << n;
    }
    // Both kinds of separator end a folder name, and the last one counts. A separator at the very
    // start is not stripped, so "\top" stays as it is.
    for (auto [file, shown] : {std::pair{"c:\\src\\zz\\worker", "worker"}, {"src/a/b", "b"},
                               {"\\top", "\\top"}, {"a\\b/c", "c"}}) {
        std::filesystem::remove(path("s.log"));
        logMsg(h, 2, 0, 1, file, "x");
        EXPECT_NE(read("s.log").find(std::string(" : ") + shown + " "), std::string::npos) << file;
    }
}

TEST_F(MessageTest, LevelThresholds)
{
    write("log.ini", "[Default]\nlevel=4\nfilename=t.log\n[five]\nlevel=5\n");
    HLOG h = open("app");
    EXPECT_EQ(logMsg(h, 2, 0, 1, "f", "info"), 1);
    EXPECT_FALSE(exists("t.log"));
    HLOG five = open("five");
    // The level decides what is written, not what is remembered: [five] keeps this error out of
    // the file, yet its code and text can be fetched afterwards.
    EXPECT_EQ(logMsg(five, 4, 42, 1, "f", "kept"), 1);
    EXPECT_FALSE(exists("t.log"));
    int32_t code = 0;
    char text[LOG_TEXT_CUT + 1];
    EXPECT_EQ(logGetLastError(five, &code, text), 1);
    EXPECT_EQ(code, 42);
    EXPECT_STREQ(text, "kept");
}

TEST_F(MessageTest, UnopenedHandle)
{
    // An info message on a handle that was not opened still returns 1, while an error returns 0.
    // The result of a low-level message thus says nothing about the session.
    EXPECT_EQ(logMsg(3, 2, 0, 1, "f", "x"), 1);
    EXPECT_EQ(logMsg(3, 4, 0, 1, "f", "x"), 0);
    EXPECT_EQ(logMsg(25, 4, 0, 1, "f", "x"), 0);
    EXPECT_EQ(logWriteMsg(3, 4, 0, 1, "f", "x"), 0);
    EXPECT_FALSE(exists("default.log"));
}

TEST_F(MessageTest, Destinations)
{
    // An empty stdoutHas or stderrHas demands that the stream stays silent; it does not mean that
    // the output is ignored.
    struct Case {
        int dest;
        int32_t writeResult;
        const char* stdoutHas;
        const char* stderrHas;
    };
    const Case cases[] = {
        {0, 1, "", "app\nworker (12)\n\n#9: hello\n"},
        {2, 1, "", "Error       #9     : "},
        {4, 1, "Error       #9     : ", ""},
        {6, 1, "", ""},
        {7, 0, "", ""},
        {5, 1, "", ""},
    };
    write("log.ini", "[Default]\nlock=0\n");
    HLOG h = open("app", "none.ini");
    for (const Case& c : cases) {
        ASSERT_EQ(logSetLogDestEx(h, c.dest), 1);
        // Output of the logMsg() call further down lands in the same capture, which is why the
        // expected text is searched for and not compared as a whole.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int32_t result = logWriteMsg(h, 4, 9, 12, "c:\\x\\worker", "hello");
        // the message path's result does not depend on the write
        EXPECT_EQ(logMsg(h, 4, 9, 12, "f", "x"), 1);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.writeResult) << c.dest;
        if (*c.stdoutHas)
            EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << c.dest << out;
        else
            EXPECT_EQ(out, "") << c.dest;
        if (*c.stderrHas)
            EXPECT_NE(err.find(c.stderrHas), std::string::npos) << c.dest << err;
        else
            EXPECT_EQ(err, "") << c.dest;
    }
    EXPECT_FALSE(exists("default.log"));
    // Set in the slot itself, past logSetLogDestEx(), to show that a write to an unknown
    // destination returns 0.
    zzLogSlots[h].dest = 42;
    EXPECT_EQ(logWriteMsg(h, 4, 0, 1, "f", "x"), 0);
    // a session whose event source could not be registered fails its event log writes
    void* source = zzLogSlots[h].eventSource;
    // The pointer is put back afterwards so that logFree() in the fixture's teardown finds the
    // slot as the library left it.
    zzLogSlots[h].eventSource = nullptr;
    EXPECT_EQ(logEventLog(h, 2, 0, 1, "f", "x", "app"), 0);
    zzLogSlots[h].eventSource = source;
}

TEST_F(MessageTest, MakeMsgRefusesBadInput)
{
    char out[LOG_LINE_SIZE];
    EXPECT_EQ(logMakeMsg(0, 6, 0, 0, "f", "t", "a", out), 0);
    EXPECT_EQ(logMakeMsg(0, 1, 0, 0, "f", nullptr, "a", out), 0);
    EXPECT_EQ(logMakeMsg(0, 1, 0, 0, "f", "t", "a", nullptr), 0);
    // Source, text and application name are each 5000 characters long. The line is shortened to
    // fit the buffer instead of being refused, and it still ends in a line feed.
    std::string huge(5000, 'h');
    EXPECT_EQ(logMakeMsg(0, 4, 0, 0, huge.c_str(), huge.c_str(), huge.c_str(), out), 1);
    EXPECT_LT(strlen(out), size_t(LOG_LINE_SIZE));
    EXPECT_EQ(out[strlen(out) - 1], '\n');
    EXPECT_EQ(logFile(20, 4, 0, 0, "f", "t"), 0);
    EXPECT_EQ(logEventLog(-1, 4, 0, 0, "f", "t", "a"), 0);
}

TEST_F(MessageTest, ReloadAfterEdit)
{
    write("log.ini", "[Default]\nlevel=4\nfilename=r.log\n");
    HLOG h = open("app");
    EXPECT_EQ(logMsg(h, 4, 0, 1, "f", "first"), 1);
    // Tells which level is in force. The probe is written under either setting, the info message
    // just at level 0, so two new lines mean level 0 and one means level 4.
    auto infoWritten = [&] {
        size_t before = lines("r.log").size();
        logMsg(h, 4, 0, 1, "f", "probe");  // a message that passes the level filter runs the check
        logMsg(h, 2, 0, 1, "f", "info");
        return lines("r.log").size() == before + 2;
    };
    CzzLogSlot& slot = zzLogSlots[h];
    const int64_t base = time(nullptr);

    // within the second after a check the file is not looked at
    write("log.ini", "[Default]\nlevel=0\nfilename=r.log\n");
    setMtime("log.ini", base + 10);
    // A nextCheck in the future holds the check back, and 0 makes it due with the next message.
    // Along with the explicit modification times this keeps these steps independent of how fast
    // the test runs.
    slot.nextCheck = time(nullptr) + 100;
    EXPECT_FALSE(infoWritten());
    slot.nextCheck = 0;
    EXPECT_TRUE(infoWritten());

    // an edit that keeps the modification time is not noticed; one that changes it is
    write("log.ini", "[Default]\nlevel=4\nfilename=r.log\n");
    setMtime("log.ini", base + 10);
    slot.nextCheck = 0;
    EXPECT_TRUE(infoWritten());
    setMtime("log.ini", base + 20);
    slot.nextCheck = 0;
    EXPECT_FALSE(infoWritten());

    // and with the real clock, within a bounded wait
    write("log.ini", "[Default]\nlevel=0\nfilename=r.log\n");
    setMtime("log.ini", base + 30);
    bool noticed = false;
    // At most 40 rounds with pauses of 100000 microseconds, so about 4 seconds before the edit
    // counts as unnoticed.
    for (int i = 0; i < 40 && !noticed; ++i) {
        noticed = infoWritten();
        if (!noticed)
            usleep(100000);
    }
    EXPECT_TRUE(noticed);
}

TEST_F(MessageTest, TwelveHourRestart)
{
    write("log.ini", "[Default]\nfilename=old.log\n");
    HLOG h = open("app");
    for (auto [hoursAgo, kept] : {std::pair{13, false}, {11, true}}) {
        // A fresh session for each age, since a file already in use by a session is not emptied
        // again. The times are set after the writes, which would otherwise reset them to now.
        clearTable();
        h = open("app");
        write("old.log", "earlier\n");
        write("old.err", "earlier\n");
        setMtime("old.log", time(nullptr) - hoursAgo * 3600);
        setMtime("old.err", time(nullptr) - hoursAgo * 3600);
        EXPECT_EQ(logMsg(h, 4, 0, 1, "f", "now"), 1);
        for (const char* file : {"old.log", "old.err"}) {
            std::vector<std::string> l = lines(file);
            ASSERT_EQ(l.size(), kept ? 2u : 1u) << file << hoursAgo;
            EXPECT_NE(l.back().find(" : now"), std::string::npos);
        }
    }
    // a file in steady use is not emptied again
    EXPECT_EQ(logMsg(h, 4, 0, 1, "f", "later"), 1);
    // Three lines are left from the 11 hour round: "earlier", "now" and "later".
    EXPECT_EQ(lines("old.log").size(), 3u);
}

TEST_F(MessageTest, UnwritableLogFile)
{
    write("log.ini", "[Default]\nlevel=0\nfilename=" + m_dir.string() + "/missing/x.log\n");
    HLOG h = open("app");
    // The folder is not created on demand. The direct write reports the failure with 0, while
    // logMsg() returns 1 all the same.
    EXPECT_EQ(logWriteMsg(h, 2, 0, 1, "f", "x"), 0);
    EXPECT_EQ(logMsg(h, 2, 0, 1, "f", "x"), 1);
    EXPECT_EQ(logMsg(h, 4, 0, 1, "f", "x"), 1);  // the record is still pushed
}

}  // namespace

namespace {

// Code loaded into the process may call the library beside the server's own calls.
TEST_F(MessageTest, ThreadsCallingDirectlyKeepLinesAndRecordsWhole)
{
    write("log.ini", "[Default]\nlevel=0\nfilename=mt.log\n");
    HLOG h = open("app");
    const int threads = 4, each = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([h, t] {
            for (int i = 0; i < each; ++i)
                logMsg(h, 4, t, i, "mt", "thread %d line %d", t, i);
        });
    // All threads must have ended before the file and the counter are read.
    for (std::thread& th : pool)
        th.join();
    std::vector<std::string> log = lines("mt.log");
    ASSERT_EQ(log.size(), size_t(threads * each));
    // The pattern is tied to the end of the line, so text of another thread mixed in behind the
    // number fails it. With the count of 4 * 200 = 800 lines this also catches lost or joined
    // lines, and records must reach the same 800.
    for (const std::string& l : log)
        EXPECT_TRUE(std::regex_search(l, std::regex(" : thread \\d line \\d+$"))) << l;
    EXPECT_EQ(zzLogSlots[h].records, threads * each);
}

}  // namespace
