/*
 * Checks a file wrapper against real files in a temp folder: the failures with their codes and
 * texts, the modes, and reading and writing. A helper turns a thrown exception into plain values,
 * so that several failures can be compared in one test.
 */
#include "base/zz_exception.h"
#include "base/zz_file.h"
#include "tests/support/zz_temp_dir.h"
#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace {
// The zero defaults stand for "nothing was thrown", so a call that unexpectedly succeeds fails the
// comparisons of line and code.
struct Thrown
{
    int line = 0;
    int code = 0;
    std::string text;
};

// Only CzzException is turned into values; another exception type passes through and fails the
// test.
Thrown thrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.sourceFile(), "zz_file");
        return {e.line(), e.code(), e.text()};
    }
    return {};
}
} // namespace

TEST(File, FailuresCarryTheirLinesCodesAndTexts)
{
    CzzTempDir tmp;
    CzzFile missing(tmp.path("none.txt"));
    Thrown size = thrown([&] { missing.size(); });
    EXPECT_EQ(size.line, 35);
    EXPECT_EQ(size.code, 2052);
    EXPECT_EQ(size.text, "Error from stat(), No such file or directory");

    CzzFile deep(tmp.path("no/such/folder/x.bin"));
    Thrown open = thrown([&] { deep.open("wb"); });
    EXPECT_EQ(open.line, 64);
    EXPECT_EQ(open.code, 2053);
    EXPECT_EQ(open.text, "Couldn't open file " + tmp.path("no/such/folder/x.bin") + " (wb)");

    char byte = 0;
    // The file was never opened, so both calls must throw before they touch the buffer.
    Thrown read = thrown([&] { missing.read(&byte, 1); });
    Thrown write = thrown([&] { missing.write(&byte, 1); });
    EXPECT_EQ(read.line, 80);
    EXPECT_EQ(write.line, 94);
    EXPECT_EQ(read.code, 2054);
    EXPECT_EQ(write.code, 2054);
    EXPECT_EQ(read.text, "File not opened " + tmp.path("none.txt"));
    EXPECT_EQ(write.text, read.text);
    EXPECT_FALSE(missing.close());
    EXPECT_FALSE(missing.exists());

    // a folder is no file: it does not open and does not exist
    CzzFile folder(tmp.dir());
    EXPECT_FALSE(folder.exists());
    Thrown folderOpen = thrown([&] { folder.open("rb"); });
    EXPECT_EQ(folderOpen.code, 2053);
    EXPECT_EQ(folderOpen.text, "Couldn't open file " + tmp.dir() + " (rb)");
}

TEST(File, ReadsWritesAndKeepsTheFirstOpen)
{
    CzzTempDir tmp;
    tmp.write("a.txt", "hello");
    CzzFile file(tmp.path("a.txt"));
    EXPECT_EQ(file.mode(), "rb");
    EXPECT_EQ(file.size(), 5);
    EXPECT_TRUE(file.exists());
    EXPECT_FALSE(file.isOpen());
    // The mode was "rb" before these queries and is "r" after them, although the file is not open.
    EXPECT_EQ(file.mode(), "r");

    file.open("rb");
    file.open("a");  // already open: neither reopened nor the mode changed
    EXPECT_EQ(file.mode(), "rb");
    char bytes[16] = {};
    EXPECT_EQ(file.read(bytes, sizeof bytes), 5u);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    // The end of the file is reported as 0 bytes, not as an exception.
    EXPECT_EQ(file.read(bytes, sizeof bytes), 0u);
    EXPECT_TRUE(file.exists());
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.close());

    file.setPath(tmp.path("b.txt"));
    file.open("a");
    EXPECT_EQ(file.write("xy", 2), 2u);
    // Closed before the content is read back, so that no written byte can still wait in a buffer.
    file.close();
    EXPECT_EQ(tmp.read("b.txt"), "xy");
}

TEST(File, PathsWithBackslashesReachTheFileBehindThem)
{
    CzzTempDir tmp;
    tmp.write("sub/c.txt", "abc");
    // On a POSIX system a backslash is an ordinary character in a name, so this path works only if
    // the class converts it.
    CzzFile file(tmp.dir() + "\\sub\\c.txt");
    EXPECT_EQ(file.size(), 3);
    EXPECT_TRUE(file.exists());
}
