/*
 * Checks the text helpers and the growing byte buffer by exact results. The buffer cases follow
 * the used count and the capacity through appends, writes in place and a move, where a step builds
 * on the state the one before it left.
 */
#include "base/zz_buffer.h"
#include "base/zz_format.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Format, CutsAt4095Characters)
{
    std::string big(5000, 'x');
    EXPECT_EQ(zzFormat("%s", big.c_str()), std::string(4095, 'x'));
    EXPECT_EQ(zzFormat("%s-%d", "a", 7), "a-7");
    const char* none = nullptr;
    EXPECT_EQ(zzFormatV(none, nullptr), "");
}

TEST(Format, CaseCopiesChangeOnlyAsciiLetters)
{
    // In Latin-1 e5 and c5 are the small and the capital form of one letter, so a conversion that
    // knew the pair would change one of them in either copy.
    const std::string mixed = "Abc-Z\xe5\xc5\xf6 1";
    EXPECT_EQ(zzLowerCopy(mixed), "abc-z\xe5\xc5\xf6 1");
    EXPECT_EQ(zzUpperCopy(mixed), "ABC-Z\xe5\xc5\xf6 1");
}

TEST(Buffer, GrowsByTheNeedPlusTheGrowthAndKeepsTheBytes)
{
    CzzBuffer empty(16);
    EXPECT_EQ(empty.append("", 0), 0);
    EXPECT_EQ(empty.capacity(), 16u);
    EXPECT_EQ(empty.growth(), 1024);

    CzzBuffer exact(4, 10);
    EXPECT_EQ(exact.append("abcd", 4), 4);
    EXPECT_EQ(exact.capacity(), 4u);  // filling exactly does not grow
    EXPECT_EQ(exact.append("e", 1), 5);
    EXPECT_EQ(exact.capacity(), 15u);  // 4 + 1 + 10
    EXPECT_EQ(std::string(exact.data(), exact.used()), "abcde");
    EXPECT_EQ(exact.data()[5], '\0');  // the new block is zero-filled

    CzzBuffer filled(6, 10);
    std::memcpy(filled.data(), "xyz", 3);
    EXPECT_EQ(filled.commit(3), 3);  // bytes written in place count as held
    EXPECT_EQ(filled.commit(9), 6);  // never past the capacity
    EXPECT_EQ(std::string(filled.data(), filled.used()), std::string("xyz\0\0\0", 6));
    EXPECT_EQ(filled.append("w", 1), 7);

    // The new capacity is built on the used bytes, not on the old capacity: 0 + 12000 + 64000 is
    // 76000, where starting from 10240 would give 86240.
    CzzBuffer big(10240, 64000);
    std::string bytes(12000, 'q');
    EXPECT_EQ(big.append(bytes.data(), 12000), 12000);
    EXPECT_EQ(big.capacity(), 76000u);
}

TEST(Buffer, AMovedFromBufferIsEmptyAndStillUsable)
{
    CzzBuffer from(8, 4);
    from.append("abc", 3);
    CzzBuffer to(std::move(from));
    EXPECT_EQ(std::string(to.data(), to.used()), "abc");
    EXPECT_EQ(from.used(), 0);
    EXPECT_EQ(from.capacity(), 0u);
    // With capacity 0 even two bytes need a new block.
    EXPECT_EQ(from.append("xy", 2), 2);
    EXPECT_EQ(std::string(from.data(), from.used()), "xy");
}
