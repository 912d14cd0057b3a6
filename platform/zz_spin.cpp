#include "platform/zz_spin.h"

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <ctime>

namespace {

std::atomic<int> g_polling{0};

// The quota of one cgroup folder in processors; 0 when it sets none.
double quotaOf(const std::string& folder, bool v2)
{
    if (v2) {
        std::ifstream f(folder + "/cpu.max");
        std::string quota;
        double period = 0;
        if (f >> quota >> period && quota != "max" && period > 0)
            return std::stod(quota) / period;
        return 0;
    }
    std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
    double quota = 0, period = 0;
    if (q >> quota && p >> period && quota > 0 && period > 0)
        return quota / period;
    return 0;
}

// The smallest quota on the way from the process's cgroup up to the root of its
// hierarchy (cgroup v2, or v1's cpu controller); 0 when none is set.
double cgroupQuota()
{
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    double least = 0;
    while (std::getline(self, line)) {
        // hierarchy-id:controllers:path
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        const bool v2 = controllers.empty();
        bool cpu = v2;
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            cpu = cpu || name == "cpu";
        if (!cpu)
            continue;
        const char* const roots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        const char* const v1roots[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
        for (const char* root : v2 ? roots : v1roots) {
            for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
                const double q = quotaOf(root + p, v2);
                if (q > 0)
                    least = least > 0 ? std::min(least, q) : q;
                if (p.empty() || p == "/")
                    break;
            }
        }
    }
    return least;
}

int usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const double quota = cgroupQuota();
    if (quota > 0)
        n = std::min(n, static_cast<int>(quota));
    return n;
}

} // namespace

int64_t CzzSpinWait::nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int CzzSpinWait::slots()
{
    static const int n = usableProcessors() / 4;
    return n;
}

int64_t CzzSpinWait::windowNs() const
{
    const int64_t average = averageNs_.load(std::memory_order_relaxed);
    if (average >= kMaxNs)
        return 0;
    return std::min<int64_t>(kMaxNs, 4 * average + 50000);
}

bool CzzSpinWait::takeSlot()
{
    const int limit = slots();
    int n = g_polling.load(std::memory_order_relaxed);
    while (n < limit)
        if (g_polling.compare_exchange_weak(n, n + 1, std::memory_order_acquire))
            return true;
    return false;
}

void CzzSpinWait::giveSlot() { g_polling.fetch_sub(1, std::memory_order_release); }
