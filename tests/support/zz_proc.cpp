/*
 * Reads /proc as text, afresh on each call, so every result is a snapshot that may be out of date
 * when it is used. A process that has gone by then is left out or gives the fallback value, and no
 * exception is thrown for it.
 */
#include "tests/support/zz_proc.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

std::vector<CzzProcInfo> zzProcesses()
{
    std::vector<CzzProcInfo> all;
    std::error_code ec;
    // With ec an unreadable /proc gives an empty list. Entries without a stat file, such as
    // /proc/meminfo, drop out at getline.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (name) state ppid ...; the name may itself hold blanks and ')'
        const size_t first = line.find('('), last = line.rfind(')');
        if (first == std::string::npos || last == std::string::npos || last < first)
            continue;
        CzzProcInfo p;
        p.pid = std::atoi(line.c_str());
        // For "12 (a) b) S 1 ..." the last parenthesis counts: the name is "a) b", the state S and
        // the parent 1.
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
    // atol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB" gives
    // 1234.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

double zzCpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    // The kernel counts in clock ticks: at 100 a second, 200 user and 50 system ticks give 2.5
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
