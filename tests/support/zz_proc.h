// The processes of the machine as /proc shows them, for tests that check a
// program's children (zombies, leaks).
#pragma once
#include <string>
#include <vector>

struct CzzProcInfo
{
    int pid = 0;
    int parent = 0;
    char state = 0;    // 'Z' for a zombie
    std::string name;  // the command name, without its parentheses
};

// Every process readable now.
std::vector<CzzProcInfo> zzProcesses();
// Children of parent, and how many of them are zombies.
std::pair<int, int> zzChildrenOf(int parent);
// The processor time (user and system, all threads) of a process so far, in seconds.
double zzCpuSeconds(int pid);
// The number after "key:" in /proc/<pid>/status (VmRSS in KiB, Threads, ...); -1 when none.
long zzStatusValue(int pid, const std::string& key);
