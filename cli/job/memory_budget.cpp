// The frame memory model, and the memory the system and its limits leave.
#include "cli/job/memory_budget.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/resource.h>

namespace vbcli {
namespace {

// A figure from a file of "key value" or "key: value kB" lines, in bytes; false when absent.
bool readKeyed(const char *file, const std::string &key, std::uint64_t *value, std::uint64_t unit) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
        const char next = line[key.size()];
        if (next != ' ' && next != ':' && next != '\t') continue;
        unsigned long long v = 0;
        if (std::sscanf(line.c_str() + key.size() + 1, " %llu", &v) != 1) return false;
        *value = std::uint64_t(v) * unit;
        return true;
    }
    return false;
}

bool readNumber(const std::string &file, std::uint64_t *value) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") return false;
    unsigned long long v = 0;
    if (std::sscanf(text.c_str(), "%llu", &v) != 1) return false;
    *value = v;
    return true;
}

// What the memory control group of this process leaves: the least over the group and the groups above it of
// limit less usage (without the file cache, which the kernel reclaims before it refuses memory). Version 2
// (memory.max) and version 1 (memory.limit_in_bytes), wherever the group's folder is visible.
bool cgroupLeft(std::uint64_t *left) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2path, v1path;
    while (std::getline(in, line)) {
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) v2path = path;
        std::istringstream list(controllers);
        for (std::string c; std::getline(list, c, ',');)
            if (c == "memory") v1path = path;
    }
    bool found = false;
    auto consider = [&](const std::string &dir, const char *limitFile, const char *usageFile, const char *cacheKey) {
        std::uint64_t limit = 0, usage = 0, cache = 0;
        if (!readNumber(dir + "/" + limitFile, &limit) || limit >= (std::uint64_t(1) << 60)) return;
        readNumber(dir + "/" + usageFile, &usage);
        readKeyed((dir + "/memory.stat").c_str(), cacheKey, &cache, 1);
        const std::uint64_t used = usage > cache ? usage - cache : 0;
        const std::uint64_t l = limit > used ? limit - used : 0;
        *left = found ? std::min(*left, l) : l;
        found = true;
    };
    // The group's own folder where the mount shows the whole tree, and the mount's root where it shows only ours.
    auto walk = [&](const std::string &root, std::string path, const char *limitFile, const char *usageFile,
                    const char *cacheKey) {
        for (;;) {
            consider(root + path, limitFile, usageFile, cacheKey);
            if (path.empty() || path == "/") break;
            path = path.substr(0, path.find_last_of('/'));
        }
    };
    if (!v2path.empty()) {
        walk("/sys/fs/cgroup", v2path, "memory.max", "memory.current", "file");
        walk("/sys/fs/cgroup/unified", v2path, "memory.max", "memory.current", "file");
    }
    if (!v1path.empty())
        walk("/sys/fs/cgroup/memory", v1path, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_cache");
    return found;
}

}  // namespace

std::uint64_t EstimateFrameBytes(const std::vector<PictureShape> &sources, int project_bits, int file_bits,
                                 int downsample) {
    if (sources.empty()) return 0;
    // Per source pixel: the picture as read (4-byte samples), and the host's layer made of it: the packed bytes
    // of an 8-bit picture in an 8-bit project, a picture of 16-byte pixels otherwise.
    // Per output pixel: the effect's and the host's worlds for the project depth, and the output on its way to
    // the file (packed 8-bit, or the host's picture and the normalised one). Measured on 4K frames with a margin
    // of a few per cent; the README has the figures.
    std::uint64_t bytes = std::uint64_t(16) << 20;
    for (const PictureShape &s : sources) {
        const std::uint64_t px = std::uint64_t(s.width) * std::uint64_t(s.height);
        bytes += px * (4u * std::uint64_t(std::clamp(s.channels, 1, 4)) + (project_bits == 8 && s.bits == 8 ? 4u : 16u));
    }
    const std::uint64_t d = std::uint64_t(std::max(1, downsample));
    const std::uint64_t out = (std::uint64_t(sources.front().width) / d + 1) * (std::uint64_t(sources.front().height) / d + 1);
    const std::uint64_t world = project_bits == 32 ? 44 : project_bits == 16 ? 26 : 14;
    const std::uint64_t write = project_bits == 8 && file_bits == 8 ? 8 : 32;
    return bytes + out * (world + write);
}

MemoryAvailable AvailableMemory() {
    MemoryAvailable m;
    std::uint64_t avail = 0;
    if (!readKeyed("/proc/meminfo", "MemAvailable", &avail, 1024)) readKeyed("/proc/meminfo", "MemTotal", &avail, 1024);
    m.bytes = avail ? avail : std::uint64_t(1) << 62;
    m.limit = "physical memory";
    struct rlimit as;
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        std::uint64_t used = 0;
        readKeyed("/proc/self/status", "VmSize", &used, 1024);
        const std::uint64_t left = as.rlim_cur > used ? as.rlim_cur - used : 0;
        if (left < m.bytes) m.bytes = left, m.limit = "ulimit -v";
    }
    std::uint64_t left = 0;
    if (cgroupLeft(&left) && left < m.bytes) m.bytes = left, m.limit = "control group limit";
    return m;
}

bool AddressSpaceLimited() {
    struct rlimit as;
    return ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
}

bool MemoryGate::Acquire(std::uint64_t bytes) {
    if (bytes > total_) return false;
    std::unique_lock<std::mutex> lock(mu_);
    // A frame alone always runs: whatever it needs is within the budget.
    cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= total_; });
    used_ += bytes;
    return true;
}

void MemoryGate::Release(std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        used_ -= std::min(used_, bytes);
    }
    cv_.notify_all();
}

std::string FormatBytes(std::uint64_t bytes) {
    char buf[32];
    if (bytes >= (std::uint64_t(1) << 30)) std::snprintf(buf, sizeof buf, "%.1f GiB", double(bytes) / double(1u << 30));
    else std::snprintf(buf, sizeof buf, "%.0f MiB", double(bytes) / double(1u << 20));
    return buf;
}

}  // namespace vbcli
