// Shared objects as service libraries use them (search order, refused names,
// immediate binding, exports), process memory blocks and UUID texts.
#include "platform/zz_errors.h"
#include "platform/zz_module.h"
#include "platform/zz_uuid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each fixture test runs in an emptied folder of its own, made the current one, so that bare and
// relative library names can be tried against files the test has just put there. The tests copy
// prebuilt shared objects into it, load or resolve them by various spellings, and check the handle
// and the last error together. Tests on exports, memory blocks and UUID texts need no folder and
// stand outside the fixture.
class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous_ = fs::current_path();
        // The process id keeps test processes running side by side apart; tests within one process
        // reuse the name, hence the removal before the folder is made.
        dir_ = fs::temp_directory_path() / ("zz-module-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // Leave the folder before it is deleted: with the current folder gone, the next test's
        // current_path() would throw.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    fs::path previous_, dir_;
};

TEST_F(ModuleTest, NameWithoutFolderIsFoundInTheCurrentFolderAndItsExportsResolve)
{
    fs::copy_file(MINIMAL_DLL, "shop.dll");
    HMODULE module = LoadLibraryA("shop.dll");
    ASSERT_NE(module, nullptr) << zzModuleErrorText();
    EXPECT_NE(GetProcAddress(module, "execute"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "nosuch"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Loaded once: the same handle again.
    EXPECT_EQ(LoadLibraryA("shop.dll"), module);
    // One release for each of the two loads above, although both gave the same handle.
    FreeLibrary(module);
    FreeLibrary(module);

    fs::copy_file(MINIMAL_DLL, "sub/shop2.dll");
    module = LoadLibraryA("sub\\shop2.dll");
    EXPECT_NE(module, nullptr) << zzModuleErrorText();
    FreeLibrary(module);
}

TEST_F(ModuleTest, MissingAndBrokenLibrariesFail)
{
    fs::copy_file(MINIMAL_DLL, "sub/shop.dll");
    // Its unresolved symbol has to fail the load itself, not the first call that needs it.
    fs::copy_file(UNRESOLVED_DLL, "unresolved.dll");
    std::FILE* f = std::fopen("text.dll", "w");
    std::fputs("not a shared object", f);
    std::fclose(f);
    struct Case { std::string name; DWORD error; };
    const Case cases[] = {
        {"nosuch.dll", ERROR_MOD_NOT_FOUND},
        {"sub\\nosuch.dll", ERROR_MOD_NOT_FOUND},
        {"", ERROR_MOD_NOT_FOUND},
        {"unresolved.dll", ERROR_PROC_NOT_FOUND},
        {"text.dll", ERROR_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that an error left by the case before cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.name.c_str()), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_NE(std::string(zzModuleErrorText()), "");
    // A path with folders opens as it stands.
    HMODULE module = LoadLibraryA((dir_ / "sub/../sub/shop.dll").c_str());
    EXPECT_NE(module, nullptr) << zzModuleErrorText();
    FreeLibrary(module);
}

TEST_F(ModuleTest, EverySpellingOfOneLibraryNamesOneFile)
{
    fs::copy_file(MINIMAL_DLL, "sub/shop.dll");
    fs::copy_file(MINIMAL_DLL, "top.dll");
    // The link points at its own folder, so "loop/loop\sub/shop.dll" goes round twice and still
    // ends at sub/shop.dll.
    fs::create_directory_symlink(".", "loop");
    // Canonical, because the temporary folder may itself be reached through a symbolic link.
    const std::string file = (fs::canonical(dir_) / "sub/shop.dll").string();
    for (const char* name : {"sub/shop.dll", "sub\\shop.dll", "./sub//shop.dll", "loop/loop\\sub/shop.dll",
                             "sub/../sub/shop.dll"})
        EXPECT_EQ(zzModuleFile(name), file) << name;
    EXPECT_EQ(zzModuleFile("top.dll"), (fs::canonical(dir_) / "top.dll").string());
    // No file: the name is left to the system's library path, or fails.
    for (const char* name : {"nosuch.dll", "sub/nosuch.dll", "sub", "libc.so.6", ""})
        EXPECT_EQ(zzModuleFile(name), "") << name;
}

TEST_F(ModuleTest, SystemLibraryPathIsSearchedLast)
{
    HMODULE module = LoadLibraryA("libc.so.6");
    EXPECT_NE(module, nullptr) << zzModuleErrorText();
    EXPECT_NE(GetProcAddress(module, "strlen"), nullptr);
    FreeLibrary(module);
}

TEST(ModuleExports, OnlyWhatTheLibraryItselfDefinesIsFound)
{
    HMODULE module = LoadLibraryA(LIBCUSER_DLL);
    ASSERT_NE(module, nullptr) << zzModuleErrorText();
    EXPECT_NE(GetProcAddress(module, "execute"), nullptr);
    // A plain dlsym on a handle also searches the library's dependencies and would find C library
    // names such as "abort"; here they must count as missing.
    for (const char* foreign : {"abort", "system", "getpid", "exit", "snprintf", "GlobalAlloc"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, foreign), nullptr) << foreign;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << foreign;
    }
    FreeLibrary(module);
}

TEST(GlobalMemory, BlocksKnowTheirSizeAndForeignPointersAreLeftAlone)
{
    unsigned char* zeroed = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, 100));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(zeroed[i], 0);
    EXPECT_EQ(GlobalSize(zeroed), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 16, 0u);
    EXPECT_EQ(GlobalFree(zeroed), nullptr);

    void* empty = GlobalAlloc(GMEM_FIXED, 0);
    EXPECT_NE(empty, nullptr);
    // Size 0 is also the answer for null and foreign pointers, so only GlobalFree's result tells
    // an empty block from those.
    EXPECT_EQ(GlobalSize(empty), 0u);
    EXPECT_EQ(GlobalFree(empty), nullptr);

    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(GlobalSize(nullptr), 0u);
    // The pointer tried is 32 bytes into the array, so a look at the bytes just before it still
    // reads the test's own memory.
    static char foreign[64] = {};
    EXPECT_EQ(GlobalSize(foreign + 32), 0u);
    // GlobalFree returns null on success and hands the pointer back when it refuses it.
    EXPECT_EQ(GlobalFree(foreign + 32), foreign + 32);
    // Adding even 16 bytes of bookkeeping to this size wraps round to 7, so the request must be
    // refused before the sum is used.
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Uuid, TextsAreLowerCaseAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        UUID uuid;
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        RPC_CSTR text = nullptr;
        ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
        const std::string s(reinterpret_cast<char*>(text));
        // The 4 opening the third group marks a random UUID, and 8, 9, a or b opening the fourth
        // marks the standard variant.
        EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << s;
        seen.insert(s);
        RpcStringFreeA(&text);
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
