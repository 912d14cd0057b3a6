/*
 * Maps files for reading and checks the bytes, the size and the refusals, then asks zzFileViewOf
 * which file and offset an address belongs to. That answer holds only between MapFileForReading
 * and UnmapFileView.
 */
#include "platform/zz_errors.h"
#include "platform/zz_file_map.h"
#include "platform/zz_text.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>

#include <string>

TEST(FileMap, AViewHoldsTheWholeFileUnderItsCodePage1252Name)
{
    CzzTempDir folder;
    // \xE5 is one byte in code page 1252; zzOsPath turns it into the name on disk, while the
    // mapping call takes the byte itself. The length 7 is given because the text has a zero byte
    // inside.
    folder.write(zzOsPath("\xE5.bin"), std::string("abc\0def", 7));
    DWORD size = 0;
    char* view = MapFileForReading((folder.dir() + "\\\xE5.bin").c_str(), &size);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::string(view, size), std::string("abc\0def", 7));
    UnmapFileView(view, size);
}

TEST(FileMap, MissingEmptyAndFolderGiveNoView)
{
    CzzTempDir folder;
    folder.write("empty", "");
    // 99 must survive all three failures: size is written only on success.
    DWORD size = 99;
    EXPECT_EQ(MapFileForReading(folder.path("missing").c_str(), &size), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MapFileForReading(folder.path("empty").c_str(), &size), nullptr);
    EXPECT_EQ(MapFileForReading(folder.dir().c_str(), &size), nullptr);
    EXPECT_EQ(size, 99u);
}

TEST(FileMap, BytesOfALiveViewAreFoundInTheirFile)
{
    CzzTempDir folder;
    folder.write("f", std::string(10000, 'x'));
    DWORD size = 0;
    char* view = MapFileForReading(folder.path("f").c_str(), &size);
    ASSERT_NE(view, nullptr);
    int fd = -1;
    int64_t offset = -1;
    // 100 + 9900 ends exactly at the view's last byte, which still counts as inside.
    EXPECT_TRUE(zzFileViewOf(view + 100, 9900, &fd, &offset));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(offset, 100);
    EXPECT_FALSE(zzFileViewOf(view + 100, 9901, &fd, &offset));  // runs past the view
    char other[16];
    EXPECT_FALSE(zzFileViewOf(other, sizeof other, &fd, &offset));
    UnmapFileView(view, size);
    EXPECT_FALSE(zzFileViewOf(view, 1, &fd, &offset));
}
