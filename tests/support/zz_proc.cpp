/*
 * Reads /proc afresh at every call, so each result is a snapshot that may be outdated at once;
 * zzChildrenOf filters and counts what zzProcesses returns.
 */
#include "tests/support/zz_proc.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

std::vector<CzzProcInfo> zzProcesses()
{
    std::vector<CzzProcInfo> all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // Entries without a readable stat, such as a process that ended meanwhile, are skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (name) state ppid ...; the name may itself hold blanks and ')'
        const size_t first = line.find('('), last = line.rfind(')');
        if (first == std::string::npos || last == std::string::npos || last < first)
            continue;
        CzzProcInfo p;
        p.pid = std::atoi(line.c_str());
        // From "42 (a) b) S 7" the outer parentheses give the name "a) b", and the rest gives
        // state S and parent 7.
        p.name = line.substr(first + 1, last - first - 1);
        if (std::sscanf(line.c_str() + last + 1, " %c %d", &p.state, &p.parent) == 2)
            all.push_back(p);
    }
    return all;
}

std::pair<int, int> zzChildrenOf(int parent)
{
    std::pair<int, int> n{0, 0};
    for (const CzzProcInfo& p : zzProcesses())
        if (p.parent == parent) {
            ++n.first;
            n.second += p.state == 'Z';
        }
    return n;
}

long zzStatusValue(int pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The colon keeps a key from matching a longer one. atol skips the blanks and stops at the
    // unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}
