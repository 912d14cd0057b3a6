// Command-line arguments as named values.
//
// Options are words that begin with the prefix, each with the next word as its
// value unless that too begins with the prefix; other words are positional,
// named "1", "2", ...; the program path is "image". Names are case-sensitive.
// The vector is read only during construction.
#pragma once
#include <map>
#include <string>

class CzzArguments
{
public:
    // Throws CzzException 2050 when argc is below required.
    CzzArguments(int argc, const char* const argv[], char prefix, int required);
    virtual ~CzzArguments() = default;

    // Throws CzzException 2050 "Argument <prefix><name> is missing".
    virtual std::string value(const std::string& name) const;

private:
    int argc_;
    char prefix_;
    int required_;
    std::map<std::string, std::string> values_;
};
