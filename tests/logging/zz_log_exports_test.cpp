// Both programs, and this test program built the same way, export every function of
// the library by name, so code loaded at run time resolves them from the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

// The names are compared letter by letter with the dynamic symbols, so a function exported under a
// mangled C++ name would not be found.
const char* const kExports[] = {
    "logStart", "logGetVersion", "logGetVersionEx", "logInit", "logInitEx", "logInitExEx",
    "logFree", "logCheck", "logSetLogLevel", "logSetLogLevelEx", "logSetLogFile",
    "logSetLogFileEx", "logSetLogDest", "logSetLogDestEx", "logException", "logMsg", "logvMsg",
    "logStr", "logLen", "vlogLen", "logWriteMsg", "logMakeMsg", "logFile", "logErrFile",
    "logMsgBox", "logODS", "logStdErr", "logEventLog", "logMHS", "logPushMsg", "logPopMsg",
    "logReset", "logGetLastError", "logGetLastErrorEx", "logCreateItem", "logMsgText"};

// Adding or dropping a name stops the build until this count is changed too.
static_assert(std::size(kExports) == 36);

// Gives an empty set when nm cannot run or cannot read the program, because its error output is
// discarded. Callers must therefore check for an empty set first, or each name would be reported
// as lacking.
std::set<std::string> dynamicSymbols(const std::string& program)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + program + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type, name[400];
        unsigned long long addr;
        // The width 399 leaves room for the closing zero in name. Type T stands for a global
        // symbol in the code section, so exported data does not count as a function.
        if (sscanf(line, "%llx %c %399s", &addr, &type, name) == 3 && type == 'T')
            names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(LogExports, ThisProcessResolvesEveryName)
{
    // A null name opens the running program itself, so dlsym() finds its functions just if they
    // are in the dynamic symbol table.
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    for (const char* name : kExports)
        EXPECT_NE(dlsym(self, name), nullptr) << name;
    dlclose(self);
}

TEST(LogExports, BothProgramsExportEveryName)
{
    for (const char* program : {KESTO_BIN, VORNAP_BIN}) {
        std::set<std::string> names = dynamicSymbols(program);
        ASSERT_FALSE(names.empty()) << program;
        for (const char* name : kExports)
            EXPECT_TRUE(names.count(name)) << program << " lacks " << name;
    }
}

}  // namespace
