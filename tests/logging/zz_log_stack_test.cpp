/*
 * Pushes error records onto a session's stack, through logMsg or logPushMsg, and checks in what
 * order, how many and how long they come back. In the slot, top is the newest record and first the
 * oldest, which has no next; both the limit and the order are checked against these ends. Reading
 * the last error also removes it, so repeated reads drain the stack. The remaining tests build a
 * single record, look codes up in a table and pass bad input to the log calls.
 */
#include "tests/logging/zz_log_fixture.h"

namespace {

using StackTest = CzzLogTest;

TEST_F(StackTest, ErrorsComeBackNewestFirst)
{
    write("log.ini", "[Default]\ndestination=6\n");
    HLOG h = open("app");
    EXPECT_EQ(logMsg(h, 4, 1, 1, "f", "A"), 1);
    EXPECT_EQ(logMsg(h, 5, 2, 1, "f", "B"), 1);
    // Level 3 is logged with result 1 but not stacked, while 4 and 5 are, so code 9 must not turn
    // up in the reads below.
    EXPECT_EQ(logMsg(h, 3, 9, 1, "f", "not an error"), 1);
    EXPECT_EQ(logMsg(h, 4, 3, 1, "f", "C"), 1);
    int32_t code = 0;
    // Each buffer has one byte more than the longest text handed out, for the terminator.
    char text[LOG_TEXT_CUT + 1], app[LOG_APPNAME_MAX + 1];
    EXPECT_EQ(logGetLastErrorEx(h, &code, text, app), 1);
    EXPECT_EQ(code, 3);
    EXPECT_STREQ(text, "C");
    EXPECT_STREQ(app, "app");
    // C went with the first read, so B and then A follow, and the read after that finds the stack
    // empty.
    for (auto [wantCode, wantText] : {std::pair{2, "B"}, {1, "A"}}) {
        EXPECT_EQ(logGetLastError(h, &code, text), 1);
        EXPECT_EQ(code, wantCode);
        EXPECT_STREQ(text, wantText);
    }
    EXPECT_EQ(logGetLastError(h, &code, text), 0);
    EXPECT_EQ(zzLogSlots[h].first, nullptr);
}

TEST_F(StackTest, PopResetAndBadInput)
{
    HLOG h = open("app");
    EXPECT_EQ(logPopMsg(h), 0);
    EXPECT_EQ(logReset(h), 0);
    EXPECT_EQ(logPushMsg(h, 1, "x", "app"), 1);
    EXPECT_EQ(logPushMsg(h, 2, "y", "app"), 1);
    // Neither refused push may leave a record behind: with two records stacked, one pop and the
    // reset must empty the stack.
    EXPECT_EQ(logPushMsg(h, 2, nullptr, "app"), 0);
    EXPECT_EQ(logPushMsg(h + 1, 2, "z", "app"), 0);
    EXPECT_EQ(logPopMsg(h), 1);
    EXPECT_EQ(logPopMsg(20), 0);
    // logReset gives 1 only when there was something to drop; on the empty stack above it gave 0.
    EXPECT_EQ(logReset(h), 1);
    EXPECT_EQ(logPopMsg(h), 0);
    int32_t code;
    char text[LOG_TEXT_CUT + 1];
    // With a record waiting, the zeros below must come from the bad arguments and not from an
    // empty stack.
    EXPECT_EQ(logPushMsg(h, 1, "x", "app"), 1);
    EXPECT_EQ(logGetLastError(h, nullptr, text), 0);
    EXPECT_EQ(logGetLastError(h, &code, nullptr), 0);
    EXPECT_EQ(logGetLastErrorEx(h, &code, text, nullptr), 0);
    EXPECT_EQ(logGetLastError(-3, &code, text), 0);
    EXPECT_EQ(logFree(h), 1);  // frees the remaining record
    EXPECT_EQ(zzLogSlots[h].first, nullptr);
}

TEST_F(StackTest, LongRecordIsCutWhenHandedOut)
{
    HLOG h = open("app");
    std::string text(2000, 't'), app(100, 'a');
    EXPECT_EQ(logPushMsg(h, 5, text.c_str(), app.c_str()), 1);
    // The record keeps the whole text; the cut is made only when it is copied into the caller's
    // buffer.
    EXPECT_EQ(strlen(zzLogSlots[h].top->text), 2000u);
    int32_t code;
    char outText[LOG_TEXT_CUT + 1], outApp[LOG_APPNAME_MAX + 1];
    EXPECT_EQ(logGetLastErrorEx(h, &code, outText, outApp), 1);
    EXPECT_EQ(strlen(outText), size_t(LOG_TEXT_CUT));
    EXPECT_EQ(strlen(outApp), size_t(LOG_APPNAME_MAX));
}

TEST_F(StackTest, KeepsTheNewestThousand)
{
    HLOG h = open("app");
    // Five pushes past the cap push out the five oldest records, codes 1 to 5, so 6 becomes the
    // oldest.
    for (int i = 1; i <= LOG_STACK_MAX + 5; ++i)
        ASSERT_EQ(logPushMsg(h, i, "r", "app"), 1);
    EXPECT_EQ(zzLogSlots[h].records, LOG_STACK_MAX);
    EXPECT_EQ(zzLogSlots[h].first->code, 6);
    EXPECT_EQ(zzLogSlots[h].first->next, nullptr);
    // pops below the cap, then pushes past it again
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(logPopMsg(h), 1);
    // The three pops left three free places. Of these five pushes, three fill them and two push
    // out codes 6 and 7, so 8 is now the oldest.
    for (int i = 2001; i <= 2005; ++i)
        ASSERT_EQ(logPushMsg(h, i, "r", "app"), 1);
    EXPECT_EQ(zzLogSlots[h].first->code, 8);
    std::vector<int32_t> got;
    int32_t code;
    char text[LOG_TEXT_CUT + 1];
    // Each read takes a record off, so the loop ends when the stack is empty. The five new codes
    // come first, then LOG_STACK_MAX + 2, the highest code that the pops left, and so on down to
    // 8.
    while (logGetLastError(h, &code, text))
        got.push_back(code);
    ASSERT_EQ(got.size(), size_t(LOG_STACK_MAX));
    EXPECT_EQ(got[0], 2005);
    EXPECT_EQ(got[4], 2001);
    EXPECT_EQ(got[5], LOG_STACK_MAX + 2);
    EXPECT_EQ(got.back(), 8);
    // a stack emptied at the cap fills again from its start
    for (int i = 1; i <= LOG_STACK_MAX + 1; ++i)
        ASSERT_EQ(logPushMsg(h, i, "r", "app"), 1);
    // One push over the cap again: code 1 is gone and 2 is the oldest.
    EXPECT_EQ(zzLogSlots[h].first->code, 2);
}

TEST(LogItem, CreateItemAndCodeTable)
{
    LOGITEM* item = nullptr;
    std::string longText(600, 'x');
    ASSERT_EQ(logCreateItem(7, longText.c_str(), "app", &item), 1);
    EXPECT_EQ(item->code, 7);
    EXPECT_EQ(std::string(item->text), longText);
    EXPECT_STREQ(item->appName, "app");
    EXPECT_EQ(item->next, nullptr);
    // The caller owns the record: text and name are blocks of their own and must be freed before
    // the item that points to them.
    free(item->text);
    free(item->appName);
    free(item);
    EXPECT_EQ(logCreateItem(7, "t", "a", nullptr), 0);

    // A code of 0 ends a table, so 0 itself can't be looked up and the second table stops before
    // its row for 5. The first match counts, so 5 gives 50 and not 99, and negative codes are
    // valid.
    const LOGMSGTEXT table[] = {{5, 50}, {-1, 10}, {5, 99}, {0, 0}};
    const LOGMSGTEXT empty[] = {{0, 1}, {5, 50}};
    const struct {
        int32_t code;
        const LOGMSGTEXT* table;
        int32_t result, value;
    } cases[] = {{5, table, 1, 50}, {-1, table, 1, 10}, {6, table, 0, -42},
                 {0, table, 0, -42}, {5, empty, 0, -42}, {5, nullptr, 0, -42}};
    for (const auto& c : cases) {
        // -42 shows whether a failed lookup wrote to the caller's value.
        int32_t value = -42;
        EXPECT_EQ(logMsgText(c.code, &value, c.table), c.result) << c.code;
        EXPECT_EQ(value, c.value) << c.code;
    }
}

}  // namespace

namespace {

// Every function given null pointers and handles outside the table gives 0 (or the
// result it always has) and nothing else.
TEST_F(StackTest, BadInputGivesZero)
{
    // No session is opened in this test, so handle 0 is inside the table but not in use.
    char buf[LOG_LINE_SIZE];
    int32_t n;
    // The calls run here, in the order listed, while the array is being filled; the loop below
    // only compares the results.
    const std::pair<const char*, int32_t> cases[] = {
        {"logInit", logInit(nullptr)},
        {"logInitEx", logInitEx(nullptr, "a")},
        {"logFree", logFree(20)},
        {"logMsg", logMsg(-1, 4, 0, 0, nullptr, "x")},
        {"logStr", logStr(0, 4, 0, 0, "f", nullptr)},
        {"logWriteMsg", logWriteMsg(1000, 4, 0, 0, "f", "x")},
        {"logFile", logFile(-1, 4, 0, 0, "f", "x")},
        {"logErrFile", logErrFile(99, 4, 0, 0, "f", "x")},
        {"logMsgBox", logMsgBox(0, 4, 0, 0, nullptr, nullptr, nullptr)},
        {"logODS", logODS(0, 4, 0, 0, nullptr, nullptr, nullptr)},
        {"logStdErr", logStdErr(0, 9, 0, 0, "f", "x", nullptr)},
        {"logMHS", logMHS(0, 4, 0, 0, nullptr, nullptr, nullptr)},
        {"logEventLog", logEventLog(0, 4, 0, 0, "f", "x", nullptr)},
        {"logPushMsg", logPushMsg(-1, 0, "x", "a")},
        {"logPopMsg", logPopMsg(-1)},
        {"logReset", logReset(20)},
        {"logGetLastErrorEx", logGetLastErrorEx(20, &n, buf, buf)},
        {"logGetLastError", logGetLastError(0, &n, buf)},
        {"logCreateItem", logCreateItem(0, nullptr, "a", nullptr)},
        {"logMsgText", logMsgText(1, nullptr, nullptr)},
        {"logMakeMsg", logMakeMsg(0, -1, 0, 0, nullptr, "x", nullptr, buf)},
        {"logLen", logLen("%q")},
    };
    for (auto [name, result] : cases)
        EXPECT_EQ(result, 0) << name;
    // None of the refused calls may have created a log file on the way.
    EXPECT_FALSE(exists("default.log"));
}

}  // namespace
