/*
 * Opens log sessions and checks which handle each one gets, what it takes from its ini file and
 * how the setters change it afterwards. Sessions share one table, zzLogSlots, with the handle as
 * index, so the tests act through the log calls and then read the slot fields directly. The ini
 * text has to be on disk before a session is opened or its settings are read again. Two tests skip
 * the open step and hand a slot straight to zzLogReadSettings or zzLogSetPath.
 */
#include "tests/logging/zz_log_fixture.h"

namespace {

using SessionTest = CzzLogTest;

TEST_F(SessionTest, TwentySlotsThenRefusalAndReuse)
{
    // Handles come out in order from 0, so when the loop ends the table is full and the next open
    // has nowhere to go.
    for (HLOG want = 0; want < LOG_SESSIONS; ++want) {
        HLOG h = -1;
        ASSERT_EQ(logInitEx(&h, "app"), 1);
        EXPECT_EQ(h, want);
    }
    // 99 is a marker: a refused logInit must leave the caller's handle as it was.
    HLOG h = 99;
    EXPECT_EQ(logInit(&h), 0);
    EXPECT_EQ(h, 99);
    // Slot 7 is now the only free one, so the next open can give nothing but 7. Freeing it a
    // second time gives 0.
    EXPECT_EQ(logFree(7), 1);
    EXPECT_EQ(logCheck(7), 0);
    EXPECT_EQ(logFree(7), 0);
    EXPECT_EQ(logInit(&h), 1);
    EXPECT_EQ(h, 7);
}

TEST_F(SessionTest, HandleChecks)
{
    HLOG h = open("app");
    EXPECT_EQ(logCheck(h), 1);
    // 20 is the first value past the last slot, 19; the others lie below the table and far above
    // it.
    for (HLOG bad : {20, -1, 1 << 30})
        EXPECT_EQ(logCheck(bad), 0) << bad;
    // In range but not open: a handle needs a slot in use, not just a valid index.
    EXPECT_EQ(logCheck(h + 1), 0);
    EXPECT_EQ(logFree(-1), 0);
    EXPECT_EQ(logInitExEx(nullptr, "a", "b"), 0);
    EXPECT_EQ(logInitExEx(&h, nullptr, "b"), 0);
    EXPECT_EQ(logInitExEx(&h, "a", nullptr), 0);
}

TEST_F(SessionTest, VersionAndStart)
{
    int32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(logStart(), 1);
    // A null out pointer is accepted here and the call still gives 1, unlike the null arguments of
    // logInitExEx.
    EXPECT_EQ(logGetVersion(&a, nullptr), 1);
    EXPECT_EQ(logGetVersionEx(nullptr, &b, &c), 1);
    EXPECT_EQ(a + b + c, 3);
    EXPECT_EQ(logException("x"), 0);
}

struct SettingsCase {
    const char* name;
    const char* ini;  // "" for no file
    const char* app;
    int32_t level;
    int32_t dest;
    const char* logPath;
    const char* errPath;
};

// Without a key the level is 4 and the destination 1. Section and key names match in any letter
// case, and the app's section is applied over the default one: in "app overrides" the level goes
// from 2 to 3 while a.log stays. Of two sections that both match, the first counts, so the app
// "default" gets level 2, not 3.
const SettingsCase kSettings[] = {
    {"no file", "", "app", 4, 1, "", ""},
    {"default section", "[Default]\nlevel=2\ndestination=1\nfilename=a.log\n", "app", 2, 1, "a.log", "a.err"},
    {"app overrides", "[default]\nlevel=2\nfilename=a.log\n[APP]\nLEVEL = 3\n", "app", 3, 1, "a.log", "a.err"},
    {"app file", "[Default]\nfilename=a.log\n[app]\nfilename=\"c:\\l\\b.txt\"\n", "app", 4, 1,
     "c:\\l\\b.txt", "c:\\l\\b.err"},
    {"bad level keeps 0 of a fresh slot", "[app]\nlevel=9\n", "app", 0, 1, "", ""},
    // the file name is read only beside a destination of 1 as written
    {"destination 3 is file", "[Default]\ndestination=3\nfilename=x.log\n", "app", 4, 1, "", ""},
    {"destination 3 in app", "[Default]\nfilename=x.log\n[app]\ndestination=3\n", "app", 4, 1, "", ""},
    {"destination out of range is file", "[app]\ndestination=99\n", "app", 4, 1, "", ""},
    {"stderr keeps paths", "[Default]\ndestination=4\nfilename=x.log\n", "app", 4, 4, "", ""},
    {"Default file unread when not file", "[Default]\ndestination=4\nfilename=x.log\n[app]\ndestination=1\n",
     "app", 4, 1, "", ""},
    {"default is its own section", "[Default]\nlevel=2\n[DEFAULT]\nlevel=3\n", "default", 2, 1, "", ""},
    {"long name selects its full section",
     "[abcdefghijklmnopqrstuvwxyz0123456789ABCD]\nlevel=1\n[abcdefghijklmnopqrstuvwxyz012]\nlevel=2\n",
     "abcdefghijklmnopqrstuvwxyz0123456789ABCD", 1, 1, "", ""},
};

TEST_F(SessionTest, SettingsAtOpen)
{
    for (const SettingsCase& c : kSettings) {
        // Each row needs a fresh slot and no ini file left from the row before; the "bad level"
        // row relies on the slot's starting 0.
        clearTable();
        std::filesystem::remove(path("log.ini"));
        if (*c.ini)
            write("log.ini", c.ini);
        HLOG h = open(c.app);
        const CzzLogSlot& s = zzLogSlots[h];
        EXPECT_EQ(s.level, c.level) << c.name;
        EXPECT_EQ(s.dest, c.dest) << c.name;
        EXPECT_STREQ(s.logFile.path, c.logPath) << c.name;
        EXPECT_STREQ(s.errFile.path, c.errPath) << c.name;
        // The stored name is cut to 29 characters. The last row's name has 40 and still gets level
        // 1, so its section is looked up by the full name before the cut.
        EXPECT_EQ(strlen(s.appName), std::min<size_t>(strlen(c.app), 29)) << c.name;
    }
}

TEST_F(SessionTest, LogHostKeptWhenEmptyLater)
{
    write("log.ini", "[Default]\nloghost=hostA\n[app]\nloghost=hostB\n");
    HLOG h = open("app");
    EXPECT_STREQ(zzLogSlots[h].logHost, "hostB");
    EXPECT_NE(zzLogSlots[h].eventSource, nullptr);
    // The file no longer names a host, and reading it again over the open slot must not wipe the
    // one already set.
    write("log.ini", "[Default]\n");
    zzLogReadSettings(zzLogSlots[h]);
    EXPECT_STREQ(zzLogSlots[h].logHost, "hostB");
}

TEST_F(SessionTest, ErrorFilePathRule)
{
    // The error path is the log path up to its dot plus ".err", and a dot in a folder name counts
    // too. With no dot, or nothing before it, the result is default.err; an empty path stays
    // empty.
    const std::pair<const char*, const char*> cases[] = {
        {"c:\\logs\\server.log", "c:\\logs\\server.err"},
        {"c:\\logs.d\\server", "c:\\logs.err"},
        {"server", "default.err"},
        {".log", "default.err"},
        {"", ""},
    };
    CzzLogSlot slot{};
    for (auto [logPath, errPath] : cases) {
        zzLogSetPath(slot, logPath);
        EXPECT_STREQ(slot.logFile.path, logPath);
        EXPECT_STREQ(slot.errFile.path, errPath) << logPath;
    }
    // 258 + 4 = 262 characters are cut to 259 for the log path. The error path keeps 255 of them,
    // so that ".err" still fits in 259.
    std::string longPath(258, 'p');
    longPath += ".log";
    zzLogSetPath(slot, longPath.c_str());
    EXPECT_EQ(strlen(slot.logFile.path), 259u);
    EXPECT_EQ(std::string(slot.errFile.path), std::string(255, 'p') + ".err");
}

// The setters read "lock" from .\log.ini whatever file the session uses.
TEST_F(SessionTest, SettersWithAndWithoutLock)
{
    write("own.ini", "[Default]\nlevel=4\n");
    HLOG h = open("app", "own.ini");
    // A missing log.ini and lock=1 act alike: the setters report 1 but change nothing. Even handle
    // 20 gives 1, so the lock is decided before the handle is checked.
    for (const char* lockIni : {"", "[Default]\nlock=1\n"}) {
        std::filesystem::remove(path("log.ini"));
        if (*lockIni)
            write("log.ini", lockIni);
        EXPECT_EQ(logSetLogLevel(0), 1);
        EXPECT_EQ(logSetLogLevelEx(h, 6), 1);
        EXPECT_EQ(logSetLogDestEx(h, 4), 1);
        EXPECT_EQ(logSetLogFileEx(h, "x.log"), 1);
        EXPECT_EQ(logSetLogLevelEx(20, 1), 1);
        EXPECT_EQ(zzLogSlots[h].level, 4);
        EXPECT_EQ(zzLogSlots[h].dest, 1);
        EXPECT_STREQ(zzLogSlots[h].logFile.path, "");
    }

    write("log.ini", "[default]\nLock=0\n");
    // The form without a handle writes to all slots, open or not.
    EXPECT_EQ(logSetLogLevel(0), 1);
    for (const CzzLogSlot& s : zzLogSlots)
        EXPECT_EQ(s.level, 0);
    EXPECT_EQ(logSetLogLevelEx(h, 6), 0);
    EXPECT_EQ(zzLogSlots[h].level, 0);
    EXPECT_EQ(logSetLogLevel(-1), 0);
    EXPECT_EQ(logSetLogLevelEx(20, 1), 0);

    // Each row is the value set, then the result and the destination left in the slot. A refused
    // value is not simply ignored: after 4 is stored, 3 gives 0 and puts 1 in its place. A refused
    // level, by contrast, leaves the slot as it was.
    const std::pair<int32_t, std::pair<int32_t, int32_t>> dests[] = {
        {4, {1, 4}}, {3, {0, 1}}, {7, {1, 7}}, {8, {0, 1}}, {-1, {0, 1}}, {0, {1, 0}}};
    for (auto [dest, want] : dests) {
        EXPECT_EQ(logSetLogDestEx(h, dest), want.first) << dest;
        EXPECT_EQ(zzLogSlots[h].dest, want.second) << dest;
    }
    EXPECT_EQ(logSetLogDest(6), 1);
    EXPECT_EQ(zzLogSlots[19].dest, 6);

    EXPECT_EQ(logSetLogFile("c:\\logs\\app.log"), 1);
    EXPECT_STREQ(zzLogSlots[0].errFile.path, "c:\\logs\\app.err");
    EXPECT_STREQ(zzLogSlots[19].errFile.path, "c:\\logs\\app.err");
    EXPECT_EQ(logSetLogFileEx(h, nullptr), 0);
    EXPECT_EQ(logSetLogFileEx(-5, "x"), 0);
}

}  // namespace
