/*
 * Checks the conversions between the program's code page 1252 texts and the UTF-8 used by the
 * system. The first test covers the two converters alone; the later ones cover the places where
 * they matter: file paths, the temporary folder taken from the environment, and console output.
 * The path test also works on real files in a temporary folder, to show that the converted name is
 * the one on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/zz_text.h"
#include "tests/support/zz_temp_dir.h"

namespace {

TEST(Text, CodePageConversions)
{
    // Each pair is checked in both directions. In the third, 0x80 is the euro sign and takes three
    // bytes in UTF-8, while 0x81, which has no character in 1252, passes as the control character
    // of the same number, C2 81.
    const struct {
        std::string cp1252;
        std::string utf8;
    } pairs[] = {
        {"plain ascii", "plain ascii"},
        {"\xE5\xE4\xF6\xC5\xC4\xD6", "\xC3\xA5\xC3\xA4\xC3\xB6\xC3\x85\xC3\x84\xC3\x96"},
        {"\x80\x9F\x81\xA0\xFF", "\xE2\x82\xAC\xC5\xB8\xC2\x81\xC2\xA0\xC3\xBF"},
        {"\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        // a character 1252 lacks stays in its UTF-8 form both ways
        {"\xCE\xA9 \xF0\x9F\x98\x80", "\xCE\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(zzCp1252ToUtf8(p.cp1252), p.utf8);
        EXPECT_EQ(zzUtf8ToCp1252(p.utf8), p.cp1252);
    }
    // bytes that are not UTF-8 come in unchanged
    EXPECT_EQ(zzUtf8ToCp1252("\xE5x\xC3"), "\xE5x\xC3");
    EXPECT_EQ(zzUtf8ToCp1252("\xC0\x80\xED\xA0\x80"), "\xC0\x80\xED\xA0\x80");  // overlong, surrogate
    // 1252 text that happens to look like UTF-8 of a 1252 letter is still 1252
    EXPECT_EQ(zzCp1252ToUtf8("\xC3\xA5"), "\xC3\x83\xC2\xA5");
}

TEST(Text, OsPath)
{
    // Backslashes become slashes and 1252 letters become UTF-8; a drive letter stays as it is.
    EXPECT_EQ(zzOsPath("c:\\htdocs\\sv\\\xE5.html"), "c:/htdocs/sv/\xC3\xA5.html");
    EXPECT_EQ(zzOsPath("/already/unix"), "/already/unix");
    EXPECT_EQ(zzOsPath(".\\log.ini"), "./log.ini");

    CzzTempDir tmp;
    const std::string& tmpl = tmp.dir();
    // Opened with a backslash and a 1252 letter; the check by std::filesystem below uses the slash
    // and the UTF-8 name.
    FILE* f = zzFopen((tmpl + "\\\xE5.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);
    EXPECT_TRUE(std::filesystem::exists(tmpl + "/\xC3\xA5.txt"));
    int64_t size = 0, mtime = 0;
    EXPECT_TRUE(zzFileStatus((tmpl + "\\\xE5.txt").c_str(), &size, &mtime));
    EXPECT_EQ(size, 3);
    EXPECT_GT(mtime, 0);
    EXPECT_FALSE(zzFileStatus((tmpl + "\\missing").c_str(), &size, &mtime));
    EXPECT_EQ(zzFopen(nullptr, "r"), nullptr);
    // On Linux a plain fopen can open a folder for reading and fails only at the first read, so
    // the refusal has to come from zzFopen.
    EXPECT_EQ(zzFopen(tmpl.c_str(), "rb"), nullptr);  // a folder is no file
}

TEST(Text, TempFolder)
{
    // TMP goes before TEMP, an empty variable counts as missing, and /tmp is the last resort. The
    // environment holds UTF-8, so the result comes back in 1252.
    const struct {
        const char* tmp;
        const char* temp;
        std::string want;
    } cases[] = {
        {"/t/mp", "/t/emp", "/t/mp"},
        {nullptr, "/t/emp", "/t/emp"},
        {"", "/t/emp", "/t/emp"},
        {nullptr, nullptr, "/tmp"},
        {"/t/\xC3\xA5", nullptr, "/t/\xE5"},
    };
    for (const auto& c : cases) {
        c.tmp ? setenv("TMP", c.tmp, 1) : unsetenv("TMP");
        c.temp ? setenv("TEMP", c.temp, 1) : unsetenv("TEMP");
        EXPECT_EQ(zzTempFolder(), c.want);
    }
}

TEST(Text, ConsoleTextIsUtf8)
{
    testing::internal::CaptureStdout();
    // \345 is the octal form of the 1252 byte 0xE5, which must leave as two bytes.
    zzConsoleWrite("Ogiltig loggniv\345\n");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ogiltig loggniv\xC3\xA5\n");
}

}  // namespace
