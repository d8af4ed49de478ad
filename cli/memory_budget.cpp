// Picture headers read for their size, the frame memory model, and the memory the system and its limits leave.
#include "cli/memory_budget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/resource.h>

namespace vbcli {
namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t be32(const unsigned char *p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint32_t le32(const unsigned char *p) { return std::uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

bool probePng(const Bytes &b, PictureShape *s) {
    if (b.size() < 26 || std::memcmp(&b[12], "IHDR", 4) != 0) return false;
    s->width = int(std::min<std::uint32_t>(be32(&b[16]), 0x7FFFFFFF));
    s->height = int(std::min<std::uint32_t>(be32(&b[20]), 0x7FFFFFFF));
    const int colour = b[25];
    // Palette pictures become RGB, with alpha when they carry transparency: counted as RGBA.
    s->channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
    s->bits = b[24] == 16 ? 16 : 8;
    return true;
}

bool probeJpeg(std::FILE *f, PictureShape *s) {
    std::fseek(f, 2, SEEK_SET);
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF) return false;
        if (c != 0xFF) continue;
        int marker = std::fgetc(f);
        while (marker == 0xFF) marker = std::fgetc(f);
        if (marker == EOF) return false;
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        unsigned char len[2];
        if (std::fread(len, 1, 2, f) != 2) return false;
        const int length = len[0] << 8 | len[1];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            unsigned char h[6];
            if (std::fread(h, 1, 6, f) != 6) return false;
            s->height = h[1] << 8 | h[2];
            s->width = h[3] << 8 | h[4];
            s->channels = h[5] == 1 ? 1 : 3;
            s->bits = 8;
            return true;
        }
        if (length < 2 || std::fseek(f, length - 2, SEEK_CUR) != 0) return false;
    }
}

bool probeTiff(std::FILE *f, const Bytes &b, PictureShape *s) {
    const bool little = b[0] == 'I';
    auto u16 = [little](const unsigned char *p) { return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; };
    auto u32 = [little](const unsigned char *p) { return little ? le32(p) : be32(p); };
    if (b.size() < 8) return false;
    if (std::fseek(f, long(u32(&b[4])), SEEK_SET) != 0) return false;
    unsigned char n[2];
    if (std::fread(n, 1, 2, f) != 2) return false;
    int spp = 1, bps = 8, format = 1, photometric = 2;
    bool palette = false;
    for (int i = 0, count = u16(n); i < count && i < 4096; ++i) {
        unsigned char e[12];
        if (std::fread(e, 1, 12, f) != 12) return false;
        const int tag = u16(e), type = u16(e + 2);
        const std::uint32_t values = u32(e + 4);
        // The first value: a short in the first two bytes of the value field, a long in all four, or, when the
        // values take more than four bytes (a short per sample of RGBA), at the offset the field holds.
        std::uint32_t value = type == 3 ? std::uint32_t(u16(e + 8)) : u32(e + 8);
        if (values * (type == 3 ? 2u : 4u) > 4u && (tag == 258 || tag == 339)) {
            const long here = std::ftell(f);
            unsigned char v[4];
            if (std::fseek(f, long(u32(e + 8)), SEEK_SET) != 0 || std::fread(v, 1, 4, f) != 4) return false;
            value = type == 3 ? std::uint32_t(u16(v)) : u32(v);
            std::fseek(f, here, SEEK_SET);
        }
        if (tag == 256) s->width = int(std::min<std::uint32_t>(value, 0x7FFFFFFF));
        else if (tag == 257) s->height = int(std::min<std::uint32_t>(value, 0x7FFFFFFF));
        else if (tag == 258) bps = int(value);
        else if (tag == 262) photometric = int(value), palette = value == 3;
        else if (tag == 277) spp = int(value);
        else if (tag == 339) format = int(value);
    }
    s->channels = palette || photometric > 2 || spp < 1 || spp > 4 ? 4 : spp;
    s->bits = format == 3 ? 32 : bps == 16 ? 16 : 8;
    return s->width > 0 && s->height > 0;
}

bool probeExr(std::FILE *f, PictureShape *s) {
    std::fseek(f, 8, SEEK_SET);
    bool r = false, g = false, bl = false, y = false, z = false, a = false, window = false;
    auto readName = [f](std::string *out) {
        out->clear();
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c == 0) return true;
            if (out->size() > 255) return false;
            out->push_back(char(c));
        }
        return false;
    };
    for (int attributes = 0; attributes < 1000; ++attributes) {
        std::string name, type;
        if (!readName(&name)) return false;
        if (name.empty()) break;
        unsigned char len[4];
        if (!readName(&type) || std::fread(len, 1, 4, f) != 4) return false;
        const std::uint32_t size = le32(len);
        if (size > (1u << 24)) return false;
        Bytes value(size);
        if (std::fread(value.data(), 1, size, f) != size) return false;
        // The picture is the display window (cli/picture_exr.cpp); the data window is read a strip at a time.
        if (name == "displayWindow" && type == "box2i" && size == 16) {
            const std::int64_t w = std::int64_t(std::int32_t(le32(&value[8]))) - std::int32_t(le32(&value[0])) + 1;
            const std::int64_t h = std::int64_t(std::int32_t(le32(&value[12]))) - std::int32_t(le32(&value[4])) + 1;
            s->width = int(std::clamp<std::int64_t>(w, 0, 0x7FFFFFFF));
            s->height = int(std::clamp<std::int64_t>(h, 0, 0x7FFFFFFF));
            window = true;
        } else if (name == "channels" && type == "chlist") {
            // Each channel: its name, then 16 bytes of type, linearity and sampling.
            for (std::size_t at = 0; at < value.size() && value[at] != 0;) {
                const std::string channel(reinterpret_cast<const char *>(&value[at]));
                r |= channel == "R", g |= channel == "G", bl |= channel == "B", y |= channel == "Y";
                z |= channel == "Z", a |= channel == "A";
                at += channel.size() + 1 + 16;
            }
        }
    }
    s->channels = (r && g && bl ? 3 : 1) + (a ? 1 : 0);
    if (!(r || y || z) && a) s->channels = 2;
    s->bits = 32;
    return window;
}

bool probePnm(std::FILE *f, PictureShape *s) {
    std::fseek(f, 0, SEEK_SET);
    char magic[2];
    if (std::fread(magic, 1, 2, f) != 2) return false;
    auto number = [f](long *v) {
        int c = std::fgetc(f);
        for (;;) {
            if (c == '#') {
                while (c != '\n' && c != EOF) c = std::fgetc(f);
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                c = std::fgetc(f);
            } else {
                break;
            }
        }
        if (c < '0' || c > '9') return false;
        *v = 0;
        for (; c >= '0' && c <= '9'; c = std::fgetc(f))
            if ((*v = *v * 10 + (c - '0')) > 100000000) return false;
        return true;
    };
    const char kind = magic[1];
    long w = 0, h = 0, maxval = 255;
    if (kind == 'F' || kind == 'f') {  // PFM: colour or grey floats
        if (!number(&w) || !number(&h)) return false;
        s->channels = kind == 'F' ? 3 : 1;
        s->bits = 32;
    } else if (kind == '7') {
        char line[256];
        long depth = 0;
        while (std::fgets(line, sizeof line, f)) {
            std::string key;
            long v = 0;
            std::istringstream in(line);
            in >> key >> v;
            if (key == "ENDHDR") break;
            if (key == "WIDTH") w = v;
            else if (key == "HEIGHT") h = v;
            else if (key == "DEPTH") depth = v;
            else if (key == "MAXVAL") maxval = v;
        }
        s->channels = int(std::clamp<long>(depth, 1, 4));
        s->bits = maxval > 255 ? 16 : 8;
    } else if (kind >= '1' && kind <= '6') {
        if (!number(&w) || !number(&h)) return false;
        if (kind != '1' && kind != '4' && !number(&maxval)) return false;
        s->channels = kind == '3' || kind == '6' ? 3 : 1;
        s->bits = maxval > 255 ? 16 : 8;
    } else {
        return false;
    }
    s->width = int(w), s->height = int(h);
    return w > 0 && h > 0;
}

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

bool ProbePicture(const std::string &path, PictureShape *shape) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    Bytes head(32);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    PictureShape s;
    bool ok = false;
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (head.size() >= 8 && std::memcmp(head.data(), kPng, 8) == 0) ok = probePng(head, &s);
    else if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) ok = probeJpeg(f, &s);
    else if (head.size() >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                                  (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)))
        ok = probeTiff(f, head, &s);
    else if (head.size() >= 4 && head[0] == 0x76 && head[1] == 0x2F && head[2] == 0x31 && head[3] == 0x01)
        ok = probeExr(f, &s);
    else if (head.size() >= 2 && head[0] == 'P') ok = probePnm(f, &s);
    std::fclose(f);
    if (!ok || s.width <= 0 || s.height <= 0) return false;
    *shape = s;
    return true;
}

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
