/*
 * Checks the Windows-style error calls: the last error kept for each thread, the system text for a
 * code, and the translation of errno into Win32 and Winsock numbers. SetLastError, WSASetLastError
 * and zzSetLastErrorFromErrno all end up in the value that GetLastError reads.
 */
#include "platform/zz_errors.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <thread>

TEST(Errors, LastErrorBelongsToEachThread)
{
    SetLastError(5);
    // The new thread starts at 0 although 5 is set here, and its 6 must not show up after the
    // join.
    std::thread other([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(6);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 5u);
    WSASetLastError(10061);
    EXPECT_EQ(GetLastError(), 10061u);  // one value, as on Windows
    EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST(Errors, FormatMessageGivesTheSystemTextWithItsLineBreak)
{
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer, hence
    // the cast; the caller frees the text with LocalFree.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                             ERROR_FILE_NOT_FOUND, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), "The system cannot find the file specified.\r\n");
    LocalFree(text);

    // Text that doesn't fit gives 0, not a shortened message.
    char small[8];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, small,
                             sizeof small, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                             987654, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(Errors, ErrnoMapsToTheWin32AndWinsockNumbers)
{
    struct Case { int err; DWORD win32; int wsa; };
    // The two translations differ, so the caller must pick the one for its API: EAGAIN is
    // ERROR_NOT_ENOUGH_MEMORY in one and 10035 in the other.
    const Case cases[] = {
        {0, ERROR_SUCCESS, 0},
        {ENOENT, ERROR_FILE_NOT_FOUND, 10022},
        {EACCES, ERROR_ACCESS_DENIED, 10013},
        {EAGAIN, ERROR_NOT_ENOUGH_MEMORY, 10035},
        {ECONNREFUSED, ERROR_INVALID_FUNCTION, 10061},
        {EADDRINUSE, ERROR_INVALID_FUNCTION, 10048},
        {ECONNRESET, ERROR_INVALID_FUNCTION, 10054},
        {ETIMEDOUT, ERROR_TIMEOUT, 10060},
        {ENOTSOCK, ERROR_INVALID_FUNCTION, 10038},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zzWin32ErrorFromErrno(c.err), c.win32) << c.err;
        EXPECT_EQ(zzWsaErrorFromErrno(c.err), c.wsa) << c.err;
    }
    zzSetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
