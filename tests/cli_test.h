// What the command-line tests share: the program run as a subprocess in a scratch folder of its own, depth maps
// made here, and the effect's geometry to check decoded depth against.
#pragma once

#include "cli/job/frames.h"
#include "cli/job/effect_host.h"
#include "cli/job/host_pictures.h"
#include "cli/job/render_job.h"
#include "cli/job/thread_random.h"
#include "cli/pictures/picture.h"
#include "host/host_impl.h"
#include "shell/param_index.h"
#include "synthesis/geometry.h"
#include "tests/cli_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vbcli::Picture;

namespace cli_test {

using cli_runner::RunResult;

inline std::string slurp(const std::string &path) { return cli_runner::Slurp(path); }

// Runs the renderer with the arguments; with interrupt_after_ms, sends it SIGINT after that long; with stdin_path,
// its standard input comes from that file; with file_size_limit, writes past that many bytes fail.
inline RunResult runCli(const std::vector<std::string> &args, const fs::path &, int interrupt_after_ms = -1,
                 const std::string &stdin_path = "", long file_size_limit = -1) {
    cli_runner::RunOptions opt;
    opt.interrupt_after_ms = interrupt_after_ms;
    opt.stdin_path = stdin_path;
    opt.file_size_limit = file_size_limit;
    return cli_runner::RunCli(VELLUMBRA_CLI_PATH, args, opt);
}

inline std::string describe(const RunResult &r) { return "exit " + std::to_string(r.code) + "\nstdout: " + r.out + "\nstderr: " + r.err; }

class CliTest : public ::testing::Test {
protected:
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    RunResult run(const std::vector<std::string> &args) const { return runCli(args, dir_); }
    RunResult runFed(const std::vector<std::string> &args, const std::string &stdin_path) const {
        return runCli(args, dir_, -1, stdin_path);
    }
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    // Every file of the folder with its content, to see that nothing was added or changed.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator(dir_)) files[e.path().filename().string()] = slurp(e.path().string());
        return files;
    }
    cli_runner::ScratchFolder scratch_{"vellumbra-cli"};
    const fs::path dir_ = scratch_.dir();
};

// A grey depth map from a function of the pixel giving luminance 0..255.
inline Picture depthMap(int w, int h, const std::function<int(int, int)> &lum) {
    Picture p(w, h, 1, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.at(x, y)[0] = float(lum(x, y)) / 255.0f;
    return p;
}

inline int lumAt(const Picture &p, int x, int y) { return int(std::lround(p.at(x, y)[0] * 255.0f)); }

// Separation in output pixels that the effect gives a luminance, from its own geometry.
inline double trueSeparation(const StereogramGeometry &g, int lum) {
    return double(SeparationOfDepth(g, DepthOfLuminance(g, g.convergence ? 255 - lum : lum))) / g.N;
}

// The same mapping, continuous, for decoded luminances that fall between the effect's steps.
inline double separationOfDecoded(const StereogramGeometry &g, double lum) {
    if (g.convergence) lum = 255.0 - lum;
    double z = g.Zfar - lum * g.R / 256.0;
    return double(g.E) * z / (g.D + z);
}

inline double parsePeriod(const std::string &out) {
    std::size_t at = out.find("period: ");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 8);
}


// Far background, a near disk and a rising band, with depth constant enough around most pixels to be decoded.
inline Picture sceneDepth(int w, int h) {
    return depthMap(w, h, [&](int x, int y) {
        double dx = x - w * 0.3, dy = y - h * 0.5;
        if (dx * dx + dy * dy < (h * 0.3) * (h * 0.3)) return 210;
        if (x > w * 0.55 && x < w * 0.9) return 60 + 150 * y / h;
        return 0;
    });
}

// Pixels whose depth is the same (within `spread`) over a neighbourhood wider than the strip: only there does the
// picture repeat cleanly.
inline std::vector<bool> cleanMask(const Picture &depth, int reach, int spread) {
    std::vector<bool> mask(std::size_t(depth.width) * depth.height, false);
    for (int y = 2; y < depth.height - 2; ++y)
        for (int x = reach; x < depth.width - reach; ++x) {
            int lo = 255, hi = 0;
            for (int yy = y - 2; yy <= y + 2; ++yy)
                for (int xx = x - reach; xx <= x + reach; xx += 2) {
                    int l = lumAt(depth, xx, yy);
                    lo = std::min(lo, l), hi = std::max(hi, l);
                }
            mask[std::size_t(y) * depth.width + x] = hi - lo <= spread;
        }
    return mask;
}

}  // namespace cli_test
