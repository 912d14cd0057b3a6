// Runs a program once with exactly the given environment and standard input and
// collects its standard output and exit code; for testing CGI programs directly.
// Every wait is bounded. Not thread-safe.
#pragma once
#include <string>
#include <vector>

struct CzzProgramRun
{
    int exitCode = -1;   // exit status; 128 + signal when killed; -1 when it ran over its time
    std::string output;  // standard output (standard error too when merged)
};

// env: "NAME=value" texts, nothing else is passed; cwd "" keeps the current folder.
CzzProgramRun zzRunProgram(const std::string& path, const std::vector<std::string>& env,
                           const std::string& input = "", const std::string& cwd = "",
                           bool mergeStderr = false, int timeoutMs = 10000);
// The same with arguments: command[0] is the program's path (not looked up
// on PATH), the rest its arguments.
CzzProgramRun zzRunCommand(const std::vector<std::string>& command, const std::vector<std::string>& env,
                           const std::string& input = "", const std::string& cwd = "",
                           bool mergeStderr = false, int timeoutMs = 10000);
