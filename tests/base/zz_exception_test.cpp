/*
 * Builds each exception class directly and compares the line, source, code and text it hands back.
 * The Windows and socket classes take their cause from the last-error value, so the tests set that
 * value just before they construct the object. The database class joins its text from the parts it
 * is given.
 */
#include "base/zz_exception.h"
#include "platform/zz_errors.h"
#include <gtest/gtest.h>
#include <string>

TEST(Exceptions, CarryLineFileCodeAndText)
{
    CzzException e(12, "inet/zz_http_request", 404, "Not here");
    EXPECT_EQ(e.line(), 12);
    EXPECT_EQ(e.sourceFile(), "inet/zz_http_request");
    EXPECT_EQ(e.code(), 404);
    EXPECT_EQ(e.text(), "Not here");
}

TEST(Exceptions, WinExceptionAddsTheSystemTextOfTheLastError)
{
    struct Case { DWORD error; const char* text; };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, "Couldn't spawn new thread (The system cannot find the file specified.)"},
        {ERROR_NOT_ENOUGH_MEMORY,
         "Couldn't spawn new thread (Not enough storage is available to process this command.)"},
        {123456, "Couldn't spawn new thread (Error description not found)"},
    };
    for (const Case& c : cases) {
        // Set directly before the constructor, since a system call in between could replace the
        // value.
        SetLastError(c.error);
        CzzWinException e(23, "win/zz_win_thread", "Couldn't spawn new thread");
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.code(), static_cast<int>(c.error));
        EXPECT_EQ(e.line(), 23);
    }
}

TEST(Exceptions, WinsockTextsComeFromTheTableOrTheNumber)
{
    struct Case { int code; const char* text; };
    // 10107 and 0 have no text of their own and fall back to the number.
    const Case cases[] = {
        {10004, "WSA Error: Interrupted function call"},
        {10047, "WSA Error: Address family not supported by protocol family"},
        {10061, "WSA Error: Connection refused"},
        {10093, "WSA Error: Successful WSAStartup not yet performed"},
        {11004, "WSA Error: Valid name, no data record of requested type"},
        {10107, "WSA Error #10107"},
        {0, "WSA Error #0"},
    };
    for (const Case& c : cases) {
        WSASetLastError(c.code);
        EXPECT_EQ(zzWinsockErrorText(), c.text);
    }
    WSASetLastError(10054);
    CzzSockException e(40, "sock/zz_socket");
    // The code stays 4711 whatever the socket error was; 10054 shows only through its text.
    EXPECT_EQ(e.code(), 4711);
    EXPECT_EQ(e.text(), "WSA Error: Connection reset by peer");
}

TEST(Exceptions, DbExceptionJoinsLeadingTextMessageAndStatement)
{
    CzzDbException full(7, "zz_db", "SQLExecDirect failed", {"syntax error", "SELECT 1"});
    EXPECT_EQ(full.text(), "SQLExecDirect failed :syntax error, 'SELECT 1'");
    EXPECT_EQ(full.code(), 2010);
    // Empty parts keep their separators and quotes, so the text has the same shape with or without
    // them.
    CzzDbException empty(8, "zz_db", "Connect", {"", ""});
    EXPECT_EQ(empty.text(), "Connect :, ''");
}
