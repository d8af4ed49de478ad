// How many frames a job may render at once: the cores this process may use, and the stand-in host's limit.
#pragma once

#include <string>

namespace vbcli {

// Hosts the stand-in host keeps alive at once; a frame in flight holds one.
constexpr int kMaxHostsAlive = 64;

// The cores this process may run on: those of its CPU affinity, fewer when its cgroup's CPU quota (cgroup v2
// cpu.max, v1 cpu.cfs_quota_us and cpu.cfs_period_us) allows less time; at least 1.
int UsableCores();

// The cores a quota allows: cpu.max's "QUOTA PERIOD" ("max PERIOD" for none), rounded up; 0 for no limit or for
// text that is not a quota.
int CoresOfQuota(const std::string &cpu_max);

}  // namespace vbcli
