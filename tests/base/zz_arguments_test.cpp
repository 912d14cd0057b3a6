/*
 * Checks how a command line is split into options, numbered positionals and the program name, and
 * what the failures carry. A helper looks up a fixed list of names and keeps those that are found,
 * so comparing whole maps also proves that the other names are absent. The failure test calls the
 * class directly and compares code, line and text.
 */
#include "base/zz_arguments.h"
#include "base/zz_exception.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {
std::map<std::string, std::string> parse(const std::vector<const char*>& argv,
                                         const std::vector<std::string>& names)
{
    CzzArguments args(static_cast<int>(argv.size()), argv.data(), '-', 1);
    std::map<std::string, std::string> found;
    for (const std::string& name : names) {
        try {
            // The right side is evaluated before found[name] (C++17), so a lookup that throws
            // leaves no empty entry, which would look like an option without a value.
            found[name] = args.value(name);
        } catch (const CzzException&) {
        }
    }
    return found;
}
} // namespace

TEST(Arguments, NamesOptionsPositionalsAndTheImage)
{
    struct Case
    {
        std::vector<const char*> argv;
        std::map<std::string, std::string> expected;
    };
    const std::vector<std::string> names = {"image", "m", "x", "1", "2", "", "5"};
    // An option takes the next argument unless that starts with the dash too, so -5 is an option
    // and not the value of -m. Positionals count from 1, an empty argument is one of them, and a
    // repeated option keeps its last value.
    const Case cases[] = {
        {{"prog", "-m", "install"}, {{"image", "prog"}, {"m", "install"}}},
        {{"prog", "-m", "-x", "file"}, {{"image", "prog"}, {"m", ""}, {"x", "file"}}},
        {{"prog", "a", "-m"}, {{"image", "prog"}, {"1", "a"}, {"m", ""}}},
        {{"prog", "-", "v"}, {{"image", "prog"}, {"", "v"}}},
        {{"prog", "-m", "-5"}, {{"image", "prog"}, {"m", ""}, {"5", ""}}},
        {{"prog", "", "b"}, {{"image", "prog"}, {"1", ""}, {"2", "b"}}},
        {{"prog", "-m", "a", "-m", "b"}, {{"image", "prog"}, {"m", "b"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.argv, names), c.expected) << c.argv.size() << " " << c.argv.back();
}

TEST(Arguments, FailuresCarryCode2050AndTheirTexts)
{
    const char* argv[] = {"prog", "-m", "install"};
    try {
        // The count passed is 1 although the array holds three entries, so a minimum of 2 must
        // fail.
        CzzArguments args(1, argv, '-', 2);
        FAIL();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 2050);
        EXPECT_EQ(e.line(), 20);
        EXPECT_EQ(e.sourceFile(), "zz_arguments");
        EXPECT_EQ(e.text(), "Missing arguments, at least 2 arguments required");
    }
    CzzArguments args(3, argv, '-', 1);
    try {
        args.value("M");
        FAIL();
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 2050);
        EXPECT_EQ(e.line(), 118);
        EXPECT_EQ(e.text(), "Argument -M is missing");
    }
}
