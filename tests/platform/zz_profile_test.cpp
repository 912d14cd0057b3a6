/*
 * Checks how ini files are read through GetPrivateProfileStringA and GetPrivateProfileIntA. Before
 * each test the fixture writes a fresh t.ini into its own temporary folder, with one line for each
 * oddity of the format. The string tests mostly read it back through get(), which also checks the
 * returned length, while the integer and path tests call the functions directly. The last test
 * overwrites, replaces and removes the file between reads, so there the order of the steps is
 * itself what is tested.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/zz_profile.h"
#include "tests/support/zz_temp_dir.h"

namespace {

class ProfileTest : public ::testing::Test
{
protected:
    // Must stay the first member: m_dir and m_file are initialised from it, and members are built
    // in the order they are declared.
    CzzTempDir m_tmp;
    std::filesystem::path m_dir{m_tmp.dir()};
    std::string m_file{m_tmp.path("t.ini")};

    void SetUp() override
    {
        // The text opens with a UTF-8 byte order mark and mixes CRLF with LF line ends. The nul
        // line is built with an explicit length of 11, because a plain literal would end at its
        // zero byte and lose the rest of the line.
        m_tmp.write("t.ini",
            "\xEF\xBB\xBFkey=before any section\r\n"
            "[First]\r\n"
            "  Name  =  padded value  \r\n"
            "dq=\"quoted  \"\n"
            "sq='single'\n"
            "mixed=\"mixed'\n"
            "lonequote=\"\n"
            "empty=\n"
            "novalue\n"
            "; comment=1\n"
            "num=12abc\n"
            "neg= -7\n"
            "plus=+3\n"
            "word=abc\n"
            "big=4294967295\n"
            "utf8=\xC3\xA5\xC3\xA4\xC3\xB6 \xE2\x82\xAC\n"
            "latin1=\xE5\n"
            "greek=\xCE\xA9\n"
            "eq=a=b\n"
            + std::string("nul=ab\0cd \n", 11) +
            "long=" + std::string(300, 'v') + "\n"
            "[ second ]\n"
            "name=second\n"
            "[first]\n"
            "name=duplicate section\n"
            "other=from duplicate\n");
    }

    // The size is what the call is told, not the size of buf, so it must not exceed 512. The
    // length check holds for cut values too: the count leaves out the closing zero.
    std::string get(const char* section, const char* key, const char* def = "def", DWORD size = 256)
    {
        char buf[512];
        DWORD n = GetPrivateProfileStringA(section, key, def, buf, size, m_file.c_str());
        EXPECT_EQ(n, strlen(buf)) << key;
        return buf;
    }
};

TEST_F(ProfileTest, Strings)
{
    // Section and key names match in any case. Quotes go only as a pair of the same kind, and
    // blanks inside them stay. Values arrive in code page 1252, so the UTF-8 euro sign becomes the
    // single byte 0x80, while the Greek letter, which 1252 lacks, keeps its two UTF-8 bytes.
    const struct {
        const char* section;
        const char* key;
        std::string want;
    } cases[] = {
        {"first", "NAME", "padded value"},
        {"FIRST", "dq", "quoted  "},
        {"First", "sq", "single"},
        {"First", "mixed", "\"mixed'"},
        {"First", "lonequote", "\""},
        {"First", "empty", ""},
        {"First", "novalue", ""},
        {"First", "; comment", "def"},
        {"First", "eq", "a=b"},
        {"First", "nul", "ab"},      // a value is a text: it ends at a zero byte
        {"First", "utf8", "\xE5\xE4\xF6 \x80"},
        {"First", "latin1", "\xE5"},
        {"First", "greek", "\xCE\xA9"},
        {"second", "name", "second"},
        {"First", "other", "def"},   // the first of two like-named sections holds
        {"Missing", "name", "def"},
        {"First", "missing", "def"},
        {"", "key", "def"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.section, c.key), c.want) << c.section << "/" << c.key;
}

TEST_F(ProfileTest, BufferAndDefaults)
{
    // The file holds 300 characters; a size of 256 leaves room for 255 and the closing zero. In
    // the same way a size of 5 gives "padd", and a size of 1 only the zero.
    EXPECT_EQ(get("First", "long"), std::string(255, 'v'));
    EXPECT_EQ(get("First", "NAME", "", 5), "padd");
    EXPECT_EQ(get("First", "NAME", "", 1), "");
    // A default loses its trailing blanks, and a null default reads as an empty text.
    EXPECT_EQ(get("Missing", "x", "trailing   ", 256), "trailing");
    EXPECT_EQ(get("Missing", "x", nullptr), "");
    EXPECT_EQ(get(nullptr, "x"), "def");
    char buf[8] = "unset";
    // With size 0 not even a closing zero is written, so the old content of buf must survive.
    EXPECT_EQ(GetPrivateProfileStringA("First", "NAME", "", buf, 0, m_file.c_str()), 0u);
    EXPECT_STREQ(buf, "unset");
    EXPECT_EQ(GetPrivateProfileStringA("First", "NAME", "d", buf, sizeof buf, "/nonexistent/x.ini"), 1u);
    EXPECT_STREQ(buf, "d");
}

TEST_F(ProfileTest, Integers)
{
    // The number ends at the first character that is no digit, so 12abc gives 12. A value without
    // leading digits gives 0, not the default; the default is for empty and missing values.
    // 4294967295 fills all 32 bits and so reads as -1 once cast to int.
    const struct {
        const char* key;
        int def;
        int want;
    } cases[] = {
        {"num", 5, 12}, {"neg", 5, -7}, {"plus", 5, 3}, {"word", 5, 0},
        {"empty", 5, 5}, {"missing", 5, 5}, {"big", 5, -1}, {"NAME", 9, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("first", c.key, c.def, m_file.c_str())), c.want)
            << c.key;
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("first", "num", 4, "/nonexistent/x.ini")), 4);
}

TEST_F(ProfileTest, BackslashPathsAndRelativeNames)
{
    std::string winPath = m_dir.string() + "\\t.ini";
    char buf[64];
    EXPECT_EQ(GetPrivateProfileStringA("second", "name", "", buf, sizeof buf, winPath.c_str()), 6u);
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    EXPECT_EQ(GetPrivateProfileIntA("first", "num", 0, ".\\t.ini"), 12u);
    std::filesystem::current_path(old);
}


// The parsed file is kept; every change to it shows in the next call, whether the
// file grew, was rewritten to the same size at once or later, or went away.
TEST_F(ProfileTest, ChangesShowInTheNextCall)
{
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the next
    // read sees the whole text.
    auto rewrite = [&](const std::string& text) {
        std::ofstream(m_file, std::ios::binary | std::ios::trunc) << text;
    };
    rewrite("[s]\nk=aaa\n");
    EXPECT_EQ(get("s", "k"), "aaa");
    // Asks for the key before it exists, so that a remembered "not there" would show up in the
    // next check.
    EXPECT_EQ(get("s", "added"), "def");
    rewrite("[s]\nk=aaa\nadded=1\n");
    EXPECT_EQ(get("s", "added"), "1");
    rewrite("[s]\nk=bbb\nadded=1\n");  // same size, same clock tick
    EXPECT_EQ(get("s", "k"), "bbb");

    // Once the time stamps lie well in the past the parse is trusted until they move.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(get("s", "k"), "bbb");
    EXPECT_EQ(get("s", "missing"), "def");
    rewrite("[s]\nk=ccc\nadded=1\n");
    EXPECT_EQ(get("s", "k"), "ccc");
    std::string moved = m_tmp.path("moved.ini");
    // Same length as the text it replaces, but a different file that takes over the name by a
    // rename.
    std::ofstream(moved, std::ios::binary) << "[s]\nk=ddd\nadded=1\n";
    std::filesystem::rename(moved, m_file);
    EXPECT_EQ(get("s", "k"), "ddd");
    std::filesystem::remove(m_file);
    EXPECT_EQ(get("s", "k"), "def");
}

}  // namespace
