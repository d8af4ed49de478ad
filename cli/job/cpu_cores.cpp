// The cores a job may use, from the CPU affinity and the cgroup CPU quota of the process.
#include "cli/job/cpu_cores.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>

namespace vbcli {
namespace {

std::string firstLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The smallest quota of the cgroup and its parents: a limit set on a parent holds for its children too.
int quotaCores() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    int cores = 0;
    auto take = [&cores](int c) {
        if (c > 0) cores = cores ? std::min(cores, c) : c;
    };
    while (std::getline(groups, line)) {
        // "0::/path" for cgroup v2; "N:cpu,cpuacct:/path" for v1's CPU controller.
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        const bool v2 = controllers.empty();
        std::string mount;
        if (v2) mount = "/sys/fs/cgroup";
        else if (("," + controllers + ",").find(",cpu,") != std::string::npos) mount = "/sys/fs/cgroup/" + controllers;
        else continue;
        for (;;) {
            if (v2) {
                take(CoresOfQuota(firstLine(mount + path + "/cpu.max")));
            } else {
                const std::string quota = firstLine(mount + path + "/cpu.cfs_quota_us");
                const std::string period = firstLine(mount + path + "/cpu.cfs_period_us");
                if (!quota.empty() && !period.empty()) take(CoresOfQuota(quota + " " + period));
            }
            if (path.empty() || path == "/") break;
            const std::size_t slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return cores;
}

}  // namespace

int CoresOfQuota(const std::string &cpu_max) {
    std::istringstream in(cpu_max);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || period <= 0 || quota == "max") return 0;
    char *end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    if (*end != '\0' || q <= 0) return 0;  // v1 writes -1 for no limit
    return int(std::min<long long>((q + period - 1) / period, 1 << 20));
}

int UsableCores() {
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
    const int quota = quotaCores();
    if (quota > 0) cores = std::min(cores, quota);
    return cores;
}

}  // namespace vbcli
