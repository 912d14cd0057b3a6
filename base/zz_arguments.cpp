/*
 * Sorts a command line into one map of names and texts at construction, so that later lookups
 * search that map alone and throw for a name it does not hold.
 */
#include "base/zz_arguments.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"

CzzArguments::CzzArguments(int argc, const char* const argv[], char prefix, int required)
    : argc_(argc), prefix_(prefix), required_(required)
{
    // argc counts the program path too, so a required of 2 asks for the path and one more word.
    if (argc_ < required_)
        throw CzzException(20, "zz_arguments", 2050,
                           zzFormat("Missing arguments, at least %d arguments required", required_));
    if (argc_ < 1 || !argv)
        return;
    values_["image"] = argv[0] ? argv[0] : "";
    int positional = 1;
    for (int i = 1; i < argc_; ++i) {
        std::string entry = argv[i] ? argv[i] : "";
        if (!entry.empty() && entry[0] == prefix_) {
            std::string value;
            // With prefix '-', the words "-a -b x y" store a = "", b = "x" and "1" = "y"; a
            // repeated name keeps its last value.
            if (i + 1 < argc_ && argv[i + 1] && argv[i + 1][0] != prefix_)
                value = argv[++i];
            values_[entry.substr(1)] = value;
        } else {
            values_[std::to_string(positional++)] = entry;
        }
    }
}

std::string CzzArguments::value(const std::string& name) const
{
    auto found = values_.find(name);
    if (found == values_.end())
        throw CzzException(118, "zz_arguments", 2050,
                           zzFormat("Argument %c%s is missing", prefix_, name.c_str()));
    return found->second;
}
