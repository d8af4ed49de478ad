// The vellumbra command-line renderer, run as a subprocess on files made here, with its decoder as an oracle;
// and the random generator its render threads draw from.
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

namespace {

using cli_runner::RunResult;

std::string slurp(const std::string &path) { return cli_runner::Slurp(path); }

// Runs the renderer with the arguments; with interrupt_after_ms, sends it SIGINT after that long; with stdin_path,
// its standard input comes from that file; with file_size_limit, writes past that many bytes fail.
RunResult runCli(const std::vector<std::string> &args, const fs::path &, int interrupt_after_ms = -1,
                 const std::string &stdin_path = "", long file_size_limit = -1) {
    cli_runner::RunOptions opt;
    opt.interrupt_after_ms = interrupt_after_ms;
    opt.stdin_path = stdin_path;
    opt.file_size_limit = file_size_limit;
    return cli_runner::RunCli(VELLUMBRA_CLI_PATH, args, opt);
}

std::string describe(const RunResult &r) { return "exit " + std::to_string(r.code) + "\nstdout: " + r.out + "\nstderr: " + r.err; }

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
Picture depthMap(int w, int h, const std::function<int(int, int)> &lum) {
    Picture p(w, h, 1, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.at(x, y)[0] = float(lum(x, y)) / 255.0f;
    return p;
}

int lumAt(const Picture &p, int x, int y) { return int(std::lround(p.at(x, y)[0] * 255.0f)); }

// Separation in output pixels that the effect gives a luminance, from its own geometry.
double trueSeparation(const StereogramGeometry &g, int lum) {
    return double(SeparationOfDepth(g, DepthOfLuminance(g, g.convergence ? 255 - lum : lum))) / g.N;
}

// The same mapping, continuous, for decoded luminances that fall between the effect's steps.
double separationOfDecoded(const StereogramGeometry &g, double lum) {
    if (g.convergence) lum = 255.0 - lum;
    double z = g.Zfar - lum * g.R / 256.0;
    return double(g.E) * z / (g.D + z);
}

double parsePeriod(const std::string &out) {
    std::size_t at = out.find("period: ");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 8);
}

// ---------------------------------------------------------------- picture files

TEST_F(CliTest, PictureFilesRoundTrip) {
    struct Case {
        const char *name;
        int channels, bits;
        float tolerance;  // largest difference allowed per value; 0 for formats that keep every value
        int read_bits;    // what the file says it holds when read back
    };
    const Case cases[] = {
        {"grey8.png", 1, 8, 0, 8},     {"greyalpha8.png", 2, 8, 0, 8}, {"rgb8.png", 3, 8, 0, 8},
        {"rgba8.png", 4, 8, 0, 8},     {"rgba16.png", 4, 16, 0, 16},   {"grey16.png", 1, 16, 0, 16},
        {"rgba-half.exr", 4, 16, 0, 32}, {"rgb-float.exr", 3, 32, 0, 32}, {"grey-float.exr", 1, 32, 0, 32},
        {"rgba8.tif", 4, 8, 0, 8},     {"rgb16.tif", 3, 16, 0, 16},    {"rgba-float.tif", 4, 32, 0, 32},
        {"rgb8.ppm", 3, 8, 0, 8},      {"rgb16.ppm", 3, 16, 0, 16},    {"grey8.pgm", 1, 8, 0, 8},
        {"rgba8.pam", 4, 8, 0, 8},     {"greyalpha16.pam", 2, 16, 0, 16}, {"rgb.jpg", 3, 8, 0.06f, 8},
        {"grey.jpg", 1, 8, 0.06f, 8},
    };
    std::mt19937 rng(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Values exactly representable at the file's depth, so that lossless formats must give them back.
        Picture pic(37, 23, c.channels, c.bits);
        float full = c.bits == 8 ? 255.0f : c.bits == 16 ? 65535.0f : 1.0f;
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x)
                for (int k = 0; k < c.channels; ++k) {
                    float smooth = float(x + 2 * y + 9 * k) / 120.0f;  // JPEG is judged on smooth content
                    float v = c.tolerance > 0 ? smooth : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
                    if (c.bits == 16 && std::string(c.name).find(".exr") != std::string::npos)
                        v = float(std::lround(v * 1024.0f)) / 1024.0f;  // exact in half
                    else if (c.bits != 32)
                        v = std::round(v * full) / full;
                    pic.at(x, y)[k] = v;
                }
        std::string file = path(c.name);
        vbcli::WritePicture(file, pic, c.bits);
        Picture back = vbcli::ReadPicture(file);
        ASSERT_EQ(back.width, pic.width);
        ASSERT_EQ(back.height, pic.height);
        ASSERT_EQ(back.channels, pic.channels);
        EXPECT_EQ(back.bits, c.read_bits);
        float worst = 0.0f;
        for (std::size_t i = 0; i < pic.data.size(); ++i) worst = std::max(worst, std::fabs(back.data[i] - pic.data[i]));
        EXPECT_LE(worst, c.tolerance + 1e-6f);
    }
}

TEST_F(CliTest, PictureReadErrorsNameTheFile) {
    std::ofstream(path("garbage.png")) << "this is no picture";
    std::ofstream(path("short.ppm")) << "P6\n4 4\n255\nabc";
    std::ofstream(path("huge.pgm")) << "P5\n99999999 99999999\n255\n";
    std::ofstream(path("empty.png"));
    const char *files[] = {"missing.png", "garbage.png", "short.ppm", "huge.pgm", "empty.png"};
    for (const char *f : files) {
        SCOPED_TRACE(f);
        try {
            vbcli::ReadPicture(path(f));
            ADD_FAILURE() << "read succeeded";
        } catch (const vbcli::ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(path(f)), std::string::npos) << e.what();
        }
    }
}

TEST_F(CliTest, FailedWriteLeavesNoFileBehind) {
    Picture pic(4, 4, 3, 8);
    EXPECT_THROW(vbcli::WritePicture("/proc/no-such-dir/out.png", pic, 8), vbcli::ImageError);
    EXPECT_THROW(vbcli::WritePicture(path("out.bmp"), pic, 8), vbcli::ImageError);
    Picture malformed(4, 4, 3, 8);
    malformed.data.resize(5);
    EXPECT_THROW(vbcli::WritePicture(path("out.png"), malformed, 8), vbcli::ImageError);
    EXPECT_TRUE(listing().empty());
}

TEST(CliFrames, PatternsExpandAndRangesParse) {
    struct Case {
        const char *name;
        int frame;
        const char *expected;
    };
    const Case cases[] = {
        {"depth.####.png", 7, "depth.0007.png"}, {"depth.%04d.png", 12, "depth.0012.png"},
        {"d%d.exr", 123, "d123.exr"},           {"a#/depth_##.png", 5, "a#/depth_05.png"},
        {"d.##.png", 1234, "d.1234.png"},       {"plain.png", 3, "plain.png"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vbcli::ExpandFramePattern(c.name, c.frame), c.expected) << c.name;
        EXPECT_EQ(vbcli::HasFramePattern(c.name), std::string(c.name) != "plain.png") << c.name;
    }
    vbcli::FrameRange r;
    std::string why;
    ASSERT_TRUE(vbcli::ParseFrameRange("10-19", &r, &why));
    EXPECT_EQ(r.first, 10);
    EXPECT_EQ(r.count(), 10);
    ASSERT_TRUE(vbcli::ParseFrameRange("4", &r, &why));
    EXPECT_EQ(r.count(), 1);
    for (const char *bad : {"", "3-", "-3", "5-2", "a-b", "1-2-3", "1.5-3"})
        EXPECT_FALSE(vbcli::ParseFrameRange(bad, &r, &why)) << bad;
}

// ---------------------------------------------------------------- render, checked by decoding

// Far background, a near disk and a rising band, with depth constant enough around most pixels to be decoded.
Picture sceneDepth(int w, int h) {
    return depthMap(w, h, [&](int x, int y) {
        double dx = x - w * 0.3, dy = y - h * 0.5;
        if (dx * dx + dy * dy < (h * 0.3) * (h * 0.3)) return 210;
        if (x > w * 0.55 && x < w * 0.9) return 60 + 150 * y / h;
        return 0;
    });
}

// Pixels whose depth is the same (within `spread`) over a neighbourhood wider than the strip: only there does the
// picture repeat cleanly.
std::vector<bool> cleanMask(const Picture &depth, int reach, int spread) {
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

TEST_F(CliTest, RenderDecodesBackToItsDepth) {
    struct Case {
        const char *mode;
        int oversampling;
    };
    const Case cases[] = {{"divergence", 1}, {"divergence", 4}, {"convergence", 1}, {"convergence", 4}};
    const int w = 480, h = 200, period = 80;
    // Stated tolerance: the decoded separation is within half a pixel of the one the effect used, for 90% of the
    // pixels decoded where the depth is flat. The rest are echoes: a stereogram copies an object's pattern from
    // strip to strip, and beside it a patch can repeat at the object's separation as well as its own.
    const double kTolerancePx = 0.5;
    const double kShareWithin = 0.90;
    Picture depth = sceneDepth(w, h);
    vbcli::WritePicture(path("scene.png"), depth, 8);
    for (const Case &c : cases) {
        std::string label = std::string(c.mode) + " oversampling " + std::to_string(c.oversampling);
        SCOPED_TRACE(label);
        bool conv = std::string(c.mode) == "convergence";
        StereogramGeometry g = ComputeGeometry(w, period, c.oversampling, conv ? STEREOGRAM_CONVERGENCE : STEREOGRAM_DIVERGENCE);
        RunResult r = run({"render", path("scene.png"), "-o", path("st.png"), "--mode", c.mode, "--period",
                           std::to_string(period), "--oversampling", std::to_string(c.oversampling), "--quiet"});
        ASSERT_EQ(r.code, 0) << describe(r);

        RunResult d = run({"decode", path("st.png"), "-o", path("dec.png"), "--mode", c.mode, "--period",
                           std::to_string(period), "--oversampling", std::to_string(c.oversampling)});
        ASSERT_EQ(d.code, 0) << describe(d);
        EXPECT_EQ(parsePeriod(d.out), period) << d.out;
        Picture dec = vbcli::ReadPicture(path("dec.png"));
        ASSERT_EQ(dec.channels, 2);
        std::vector<bool> mask = cleanMask(depth, g.Sfar / 2 + 8, 0);
        int considered = 0, decoded = 0, close = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!mask[std::size_t(y) * w + x]) continue;
                ++considered;
                if (dec.at(x, y)[1] < 0.5f) continue;
                ++decoded;
                double want = trueSeparation(g, lumAt(depth, x, y));
                double got = separationOfDecoded(g, dec.at(x, y)[0] * 255.0);
                if (std::fabs(got - want) <= kTolerancePx) ++close;
            }
        ASSERT_GT(considered, w * h / 16);
        // Only clear matches count as decoded: a few clean pixels meet a chance rival about as cheap as their match.
        EXPECT_GE(decoded, considered * 0.93) << "decoded " << decoded << " of " << considered;
        EXPECT_GE(close, decoded * kShareWithin) << close << " of " << decoded << " within " << kTolerancePx << " px";

        // Without --period the decoder finds it from the far background.
        RunResult e = run({"decode", path("st.png"), "-o", path("dec2.png"), "--mode", c.mode, "--oversampling",
                           std::to_string(c.oversampling)});
        ASSERT_EQ(e.code, 0) << describe(e);
        EXPECT_NEAR(parsePeriod(e.out), period, 1.0) << e.out;
        EXPECT_NE(e.out.find("(found)"), std::string::npos) << e.out;
    }
}

TEST_F(CliTest, OversamplingGivesFinerDepthSteps) {
    // A vertical ramp: every row one luminance, so each row's median shows the depth step the effect made.
    const int w = 360, h = 256, period = 80;
    vbcli::WritePicture(path("ramp.png"), depthMap(w, h, [](int, int y) { return y; }), 8);
    auto rowLevels = [&](int oversampling, double *mean_error) {
        RunResult r = run({"render", path("ramp.png"), "-o", path("st.png"), "--period", std::to_string(period),
                           "--oversampling", std::to_string(oversampling), "--quiet"});
        EXPECT_EQ(r.code, 0) << describe(r);
        RunResult d = run({"decode", path("st.png"), "-o", path("dec.png"), "--period", std::to_string(period)});
        EXPECT_EQ(d.code, 0) << describe(d);
        Picture dec = vbcli::ReadPicture(path("dec.png"));
        std::set<long> levels;
        double err = 0.0;
        int rows = 0;
        for (int y = 2; y < h - 2; ++y) {
            std::vector<float> v;
            for (int x = 0; x < w; ++x)
                if (dec.at(x, y)[1] > 0.5f) v.push_back(dec.at(x, y)[0] * 255.0f);
            if (v.size() < std::size_t(w / 2)) continue;
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            double med = v[v.size() / 2];
            levels.insert(std::lround(med));
            err += std::fabs(med - y);
            ++rows;
        }
        *mean_error = rows ? err / rows : 1e9;
        return levels.size();
    };
    double err1 = 0, err4 = 0;
    std::size_t levels1 = rowLevels(1, &err1);
    std::size_t levels4 = rowLevels(4, &err4);
    EXPECT_GT(levels4, 2 * levels1) << "levels at oversampling 1: " << levels1 << ", at 4: " << levels4;
    EXPECT_LT(err4, err1) << "mean depth error at oversampling 1: " << err1 << ", at 4: " << err4;
}

TEST_F(CliTest, TextureStereogramIsTheSameInEveryProjectDepth) {
    const int w = 320, h = 120;
    vbcli::WritePicture(path("d.png"), sceneDepth(w, h), 8);
    Picture tex(64, 48, 4, 8);
    std::mt19937 rng(11);
    for (float &v : tex.data) v = float(rng() % 256) / 255.0f;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 64; ++x) tex.at(x, y)[3] = 0.0f;  // transparent texture rows reach the output
    vbcli::WritePicture(path("t.png"), tex, 8);
    std::vector<Picture> outs;
    for (const char *bits : {"8", "16", "32"}) {
        std::string out = path(std::string("out") + bits + ".png");
        RunResult r = run({"render", path("d.png"), "--texture", path("t.png"), "--texture-transform", "crop",
                           "--bit-depth", bits, "--out-bits", "8", "-o", out});
        ASSERT_EQ(r.code, 0) << bits << "-bit project: " << describe(r);
        outs.push_back(vbcli::ReadPicture(out));
        EXPECT_EQ(outs.back().bits, 8) << bits;
    }
    std::set<std::vector<float>> colours;
    for (int x = 0; x < w; ++x) colours.insert(std::vector<float>(outs[0].at(x, 60), outs[0].at(x, 60) + outs[0].channels));
    ASSERT_GT(colours.size(), 20u) << "the 8-bit project's output is not a textured stereogram";
    EXPECT_EQ(outs[0].channels, 4) << "transparent texture pixels must give transparent output";
    for (std::size_t i = 1; i < outs.size(); ++i) {
        ASSERT_EQ(outs[i].channels, outs[0].channels) << i;
        EXPECT_TRUE(outs[i].data == outs[0].data) << (i == 1 ? "16" : "32") << "-bit project differs from 8-bit";
    }
    // Without --out-bits the file follows the project.
    RunResult r = run({"render", path("d.png"), "--texture", path("t.png"), "--bit-depth", "16", "-o", path("deep.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(vbcli::ReadPicture(path("deep.png")).bits, 16);
}

TEST_F(CliTest, SequenceWritesEachFrameFromItsOwnDepth) {
    const int w = 320, h = 120, period = 60;
    const int centres[] = {0, 90, 160, 230};  // frame i's disk, frames 1..3
    for (int f = 1; f <= 3; ++f)
        vbcli::WritePicture(path("depth." + std::string("000") + std::to_string(f) + ".png"),
                            depthMap(w, h, [&](int x, int y) {
                                int dx = x - centres[f], dy = y - h / 2;
                                return dx * dx + dy * dy < 35 * 35 ? 220 : 0;
                            }),
                            8);
    RunResult r = run({"render", path("depth.####.png"), "--frames", "1-3", "--threads", "2", "--period",
                       std::to_string(period), "-o", path("out.%04d.png")});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("3 frames"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(path("out.0000.png")));
    EXPECT_FALSE(fs::exists(path("out.0004.png")));
    for (int f = 1; f <= 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        std::string out = path("out.000" + std::to_string(f) + ".png");
        ASSERT_TRUE(fs::exists(out));
        RunResult d = run({"decode", out, "-o", path("dec.png"), "--period", std::to_string(period)});
        ASSERT_EQ(d.code, 0) << describe(d);
        Picture dec = vbcli::ReadPicture(path("dec.png"));
        // Inside this frame's disk the decoded depth is near; inside the other frames' disks it is far.
        for (int g = 1; g <= 3; ++g) {
            int near = 0, total = 0;
            for (int y = h / 2 - 20; y <= h / 2 + 20; ++y)
                for (int x = centres[g] - 20; x <= centres[g] + 20; ++x)
                    if ((x - centres[g]) * (x - centres[g]) + (y - h / 2) * (y - h / 2) <= 400 && dec.at(x, y)[1] > 0.5f) {
                        ++total;
                        near += dec.at(x, y)[0] > 0.5f;
                    }
            ASSERT_GT(total, 600) << "disk of frame " << g;
            if (g == f) EXPECT_GT(near, total * 0.9) << "own disk";
            else EXPECT_LT(near, total * 0.1) << "disk of frame " << g;
        }
    }
}

TEST_F(CliTest, SeedMakesSingleThreadedRendersRepeat) {
    vbcli::WritePicture(path("d.png"), sceneDepth(240, 80), 8);
    auto render = [&](const char *seed, const char *out) {
        RunResult r = run({"render", path("d.png"), "--seed", seed, "--threads", "1", "-o", path(out), "--quiet"});
        EXPECT_EQ(r.code, 0) << describe(r);
        return vbcli::ReadPicture(path(out)).data;
    };
    auto a = render("7", "a.png"), b = render("7", "b.png"), c = render("8", "c.png");
    EXPECT_TRUE(a == b) << "same seed, different dots";
    EXPECT_FALSE(a == c) << "different seeds, same dots";
}

TEST_F(CliTest, FramesRenderedAtOnceGetDotsOfTheirOwn) {
    // Two frames of the same depth on two threads: each frame draws its dots from a seed of its own.
    const Picture depth = sceneDepth(240, 80);
    vbcli::WritePicture(path("d.0001.png"), depth, 8);
    vbcli::WritePicture(path("d.0002.png"), depth, 8);
    RunResult r = run({"render", path("d.####.png"), "--frames", "1-2", "--threads", "2", "--seed", "5", "-o",
                       path("o.####.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_FALSE(vbcli::ReadPicture(path("o.0001.png")).data == vbcli::ReadPicture(path("o.0002.png")).data);
}

// ---------------------------------------------------------------- the random generator of render threads

// What glibc's rand() draws after srand(seed), from a generator state of the test's own.
std::vector<int> glibcDraws(unsigned seed, int n) {
    char state[128] = {};
    random_data data{};
    initstate_r(seed, state, sizeof state, &data);
    std::vector<int> values(static_cast<std::size_t>(n));
    for (int &v : values) {
        std::int32_t r = 0;
        random_r(&data, &r);
        v = r;
    }
    return values;
}

std::vector<int> randDraws(int n) {
    std::vector<int> values(static_cast<std::size_t>(n));
    for (int &v : values) v = std::rand();
    return values;
}

TEST(CliThreadRandom, EveryThreadDrawsGlibcsSequenceForItsOwnSeed) {
    constexpr int kDraws = 100000;
    std::vector<int> unseeded;
    std::thread([&] { unseeded = randDraws(kDraws); }).join();
    EXPECT_TRUE(unseeded == glibcDraws(1, kDraws)) << "a thread that never seeds draws the sequence of seed 1";

    // Seeds of every kind glibc treats specially: 0 (taken as 1) and those that are negative as 32-bit words.
    for (unsigned seed : {0u, 1u, 7u, 127773u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        std::vector<int> drawn;
        std::thread([&] {
            vbcli::SeedThreadRandom(seed);
            drawn = randDraws(kDraws);
        }).join();
        EXPECT_TRUE(drawn == glibcDraws(seed, kDraws)) << "seed " << seed;
    }

    // Two threads drawing at the same moment: with one generator shared, each would miss what the other took.
    std::atomic<int> ready{0};
    std::vector<int> first, second;
    auto drawAtOnce = [&](unsigned seed, std::vector<int> &out) {
        vbcli::SeedThreadRandom(seed);
        ++ready;
        while (ready < 2) std::this_thread::yield();
        out = randDraws(kDraws);
    };
    std::thread a(drawAtOnce, 3u, std::ref(first)), b(drawAtOnce, 4u, std::ref(second));
    a.join();
    b.join();
    EXPECT_TRUE(first == glibcDraws(3, kDraws));
    EXPECT_TRUE(second == glibcDraws(4, kDraws));
}

TEST(CliThreadRandom, TheLoadedEffectDrawsFromItsRenderThreadsGenerator) {
    const std::unique_ptr<vbhost::Module> module = vbcli::LoadPlugin(VELLUMBRA_PLUGIN_PATH);
    const vbhost::PackedImage depth = vbcli::ToPacked8(sceneDepth(240, 80));
    // Renders random dots on a thread of its own seeded with `seed`; with `disturb`, another thread draws from
    // rand() between the seeding and the render.
    auto render = [&](unsigned seed, bool disturb) {
        std::vector<unsigned char> bytes;
        std::thread([&] {
            vbcli::SeedThreadRandom(seed);
            if (disturb) std::thread([] { randDraws(1000); }).join();
            auto host = vbcli::MakeEffectHost(*module, vbhost::Depth::k8);
            host->SetInputLayer(host->AddPackedLayer(vbhost::PackedImage{depth.width, depth.height, depth.depth, {}}));
            host->SetLayerParam(PARAM_DEPTH_LAYER, host->AddPackedLayer(depth));
            vbhost::FrameRequest request;
            request.packed_output = true;
            const vbhost::FrameResult result = host->RenderFrame(request);
            EXPECT_EQ(result.render_err, PF_Err_NONE);
            bytes = result.packed_output.bytes;
        }).join();
        return bytes;
    };
    const std::vector<unsigned char> a = render(11, false);
    ASSERT_EQ(a.size(), std::size_t(4 * 240 * 80));
    EXPECT_TRUE(a == render(11, true)) << "the module's rand() is not the rendering thread's own";
    EXPECT_FALSE(a == render(12, false)) << "the seed does not reach the module's dots";
}

TEST_F(CliTest, InputLayerSetsTheOutputAndDownsampleScalesIt) {
    vbcli::WritePicture(path("d.png"), sceneDepth(400, 160), 8);
    Picture input(440, 200, 3, 8);
    for (int y = 0; y < input.height; ++y)
        for (int x = 0; x < input.width; ++x) input.at(x, y)[0] = 1.0f;  // opaque red
    vbcli::WritePicture(path("in.png"), input, 8);

    RunResult r = run({"render", path("d.png"), "--input", path("in.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    Picture out = vbcli::ReadPicture(path("d.stereogram.png"));  // the default output name
    ASSERT_EQ(out.width, 440);
    ASSERT_EQ(out.height, 200);
    ASSERT_EQ(out.channels, 2) << "black and white dots, partly transparent: written as grey and alpha";
    EXPECT_EQ(out.at(430, 190)[1], 0.0f) << "beyond the depth map the output keeps the host's empty pixels";
    EXPECT_EQ(out.at(200, 80)[1], 1.0f) << "the stereogram is opaque";

    r = run({"render", path("d.png"), "--downsample", "2", "--period", "80", "-o", path("half.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    Picture half = vbcli::ReadPicture(path("half.png"));
    EXPECT_EQ(half.width, 200);
    EXPECT_EQ(half.height, 80);
    RunResult d = run({"decode", path("half.png"), "-o", path("dec.png")});
    ASSERT_EQ(d.code, 0) << describe(d);
    EXPECT_NEAR(parsePeriod(d.out), 40.0, 1.0) << "the period scales with the resolution: " << d.out;
}

TEST(CliPictures, DeepProjectOutputNarrowsBackToTheEightBitValue) {
    // The effect widens an 8-bit value v to trunc(32768 v / 255) or v / 255.0f; writing an 8-bit file rounds to
    // nearest, which must give v back for all 256 values.
    for (vbhost::Depth depth : {vbhost::Depth::k16, vbhost::Depth::k32}) {
        vbhost::Image img(256, 1, depth);
        for (int v = 0; v < 256; ++v) {
            float wide = depth == vbhost::Depth::k16 ? float(int(32768.0 * v / 255.0)) : float(v) / 255.0f;
            for (int c = 0; c < 4; ++c) img.at(v, 0)[c] = wide;
        }
        Picture pic = vbcli::FromHostImage(img);
        ASSERT_EQ(pic.channels, 4);  // value 0 in alpha makes it not opaque
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(vbcli::QuantizeUnit(pic.at(v, 0)[c], 255), unsigned(v)) << "value " << v << " depth " << int(depth);
    }
    // And 16-bit files reach the host's 0..32768 range at both ends and in between, rounded.
    Picture p16(3, 1, 1, 16);
    p16.data = {0.0f, 1.0f, 32768.0f / 65535.0f};
    vbhost::Image h = vbcli::ToHostImage(p16);
    EXPECT_EQ(h.depth, vbhost::Depth::k16);
    EXPECT_EQ(h.at(0, 0)[1], 0.0f);
    EXPECT_EQ(h.at(1, 0)[1], 32768.0f);
    EXPECT_EQ(h.at(2, 0)[1], 16384.0f);
    EXPECT_EQ(h.at(1, 0)[0], 32768.0f) << "no alpha channel means opaque";
}

TEST(CliPictures, HostPictureTakesEveryLayoutAndRoundsHalfAwayFromZero) {
    // Values that sit exactly on, just below and just above a half step after scaling, the ends, values outside
    // 0..1 and NaN; each goes through every channel layout, in every channel the layout has.
    const float values[] = {0.0f, 1.0f, -0.25f, 1.5f, 0.5f / 255.0f, 1.5f / 255.0f, 127.5f / 255.0f,
                            std::nextafter(127.5f / 255.0f, 0.0f), std::nextafter(127.5f / 255.0f, 1.0f),
                            0.5f / 32768.0f, 16383.5f / 32768.0f, 0.3f, std::nanf(""),
                            // scales to the float just below 0.5, where adding 0.5 in float rounds up to 1
                            std::nextafter(0.5f, 0.0f) / 32768.0f};
    const int n = int(sizeof values / sizeof values[0]);
    for (int bits : {8, 16, 32}) {
        const float scale = bits == 8 ? 255.0f : bits == 16 ? 32768.0f : 1.0f;
        auto expected = [&](float v) { return bits == 32 ? v : std::round(std::clamp(v, 0.0f, 1.0f) * scale); };
        auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        for (int channels = 1; channels <= 4; ++channels) {
            Picture pic(n, 1, channels, bits);
            // Each channel gets its own value (shifted through the table), so a channel read from the wrong
            // place shows.
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < channels; ++c) pic.at(x, 0)[c] = values[(x + c) % n];
            vbhost::Image img = vbcli::ToHostImage(pic);
            for (int x = 0; x < n; ++x) {
                const float *s = pic.at(x, 0);
                const float r = s[0], g = channels >= 3 ? s[1] : s[0], b = channels >= 3 ? s[2] : s[0];
                const float a = channels == 2 ? s[1] : channels == 4 ? s[3] : 1.0f;
                const float want[4] = {expected(a), expected(r), expected(g), expected(b)};
                for (int c = 0; c < 4; ++c)
                    EXPECT_TRUE(same(img.at(x, 0)[c], want[c]))
                        << bits << "-bit, " << channels << " channel(s), pixel " << x << ", host channel " << c
                        << ": got " << img.at(x, 0)[c] << ", want " << want[c];
            }
        }
    }
}

// The 8-bit project's packed pictures are the ones the float pictures would have given, byte for byte: the layer
// as the host rounds ToHostImage's picture, the output as FromHostImage makes it and an 8-bit file stores it.
TEST(CliPictures, PackedEightBitPicturesAreTheHostPicturesRounded) {
    const float values[] = {0.0f, 1.0f, -0.25f, 1.5f, 0.5f / 255.0f, 127.5f / 255.0f,
                            std::nextafter(127.5f / 255.0f, 0.0f), 0.3f, std::nanf(""), 254.5f / 255.0f};
    const int n = int(sizeof values / sizeof values[0]);
    for (int channels = 1; channels <= 4; ++channels) {
        Picture pic(n, 1, channels, 8);
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < channels; ++c) pic.at(x, 0)[c] = values[(x + c) % n];
        const vbhost::Image img = vbcli::ToHostImage(pic);
        const vbhost::PackedImage packed = vbcli::ToPacked8(pic);
        ASSERT_EQ(packed.bytes.size(), std::size_t(4 * n));
        for (std::size_t i = 0; i < packed.bytes.size(); ++i) {
            const float host = std::isnan(img.argb[i]) ? 0.0f : img.argb[i];  // the host lends NaN as 0
            ASSERT_EQ(float(packed.bytes[i]), host) << channels << " channel(s), host channel value " << i;
        }
    }
    // Every byte in every channel, once with every pixel opaque (RGB comes out) and once not (RGBA).
    for (bool opaque : {true, false}) {
        vbhost::PackedImage out{256, 1, vbhost::Depth::k8, std::vector<unsigned char>(4 * 256)};
        vbhost::Image img(256, 1, vbhost::Depth::k8);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c) {
                const int byte = c == 0 && opaque ? 255 : (v + 61 * c) % 256;
                out.bytes[std::size_t(4 * v + c)] = static_cast<unsigned char>(byte);
                img.at(v, 0)[c] = float(byte);
            }
        const vbcli::Picture8 got = vbcli::FromPacked8(out);
        const Picture want = vbcli::FromHostImage(img);
        ASSERT_EQ(got.channels, want.channels) << (opaque ? "opaque" : "transparent");
        ASSERT_EQ(got.channels, opaque ? 3 : 4);
        for (std::size_t i = 0; i < got.data.size(); ++i)
            ASSERT_EQ(unsigned(got.data[i]), vbcli::QuantizeUnit(want.data[i], 255)) << "sample " << i;
        // Not grey: asking for one grey channel changes nothing.
        const vbcli::Picture8 colour = vbcli::FromPacked8(out, true);
        EXPECT_EQ(colour.channels, got.channels);
        EXPECT_TRUE(colour.data == got.data);
    }
    // Grey and opaque: one channel with the grey when asked for, whatever pixel is last; a single pixel with a
    // colour (in any of the three) or with transparency anywhere keeps all the channels.
    for (int spoilt : {-1, 0, 1, 2, 3})
        for (int at : {0, 1033, 2047}) {
            vbhost::PackedImage grey{64, 32, vbhost::Depth::k8, std::vector<unsigned char>(4 * 64 * 32)};
            for (int i = 0; i < 64 * 32; ++i) {
                grey.bytes[std::size_t(4 * i)] = 255;
                for (int c = 1; c < 4; ++c) grey.bytes[std::size_t(4 * i + c)] = static_cast<unsigned char>(i * 7);
            }
            if (spoilt >= 0) grey.bytes[std::size_t(4 * at + spoilt)] ^= 1;
            const vbcli::Picture8 got = vbcli::FromPacked8(grey, true);
            const vbcli::Picture8 all = vbcli::FromPacked8(grey);
            const std::string which = "channel " + std::to_string(spoilt) + " of pixel " + std::to_string(at);
            if (spoilt >= 0) {
                EXPECT_EQ(got.channels, all.channels) << which;
                EXPECT_TRUE(got.data == all.data) << which;
                continue;
            }
            ASSERT_EQ(got.channels, 1);
            ASSERT_EQ(got.data.size(), std::size_t(64 * 32));
            for (int i = 0; i < 64 * 32; ++i)
                ASSERT_EQ(got.data[std::size_t(i)], all.data[std::size_t(3 * i)]) << "pixel " << i;
        }
}

// Pictures of a deep project's own depth are packed as the host holds ToHostImage's picture of them, byte for
// byte (NaN, infinities and values beyond either end included), and a deep output packed by the host becomes the
// picture FromHostImage makes of it.
TEST(CliPictures, DeepPicturesArePackedAndUnpackedAsTheHostWouldHoldThem) {
    const float values[] = {0.0f,   1.0f, -0.25f, 1.5f, 0.5f / 32768.0f, 1.5f / 32768.0f, 0.3f, std::nanf(""),
                            -0.0f, INFINITY, -INFINITY, 32767.5f / 32768.0f, std::nextafter(0.5f, 1.0f)};
    const int n = int(sizeof values / sizeof values[0]);
    for (int bits : {16, 32})
        for (int channels = 1; channels <= 4; ++channels) {
            const std::string which = std::to_string(bits) + "-bit, " + std::to_string(channels) + " channel(s)";
            Picture pic(n, 1, channels, bits);
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < channels; ++c) pic.at(x, 0)[c] = values[(x + c) % n];
            const vbhost::Depth depth = vbcli::DepthOfBits(bits);
            const vbhost::LayerPixels host = vbhost::PackPixels(vbcli::ToHostImage(pic), 1, depth);
            const vbhost::PackedImage packed = vbcli::ToPackedAtOwnDepth(pic);
            ASSERT_EQ(packed.depth, depth) << which;
            ASSERT_EQ(packed.bytes.size(), host.row_bytes() * std::size_t(host.height)) << which;
            EXPECT_EQ(std::memcmp(packed.bytes.data(), host.bytes.get(), packed.bytes.size()), 0) << which;

            // Back: the host's packed output and the picture FromHostImage makes of the same world.
            PF_EffectWorld world{};
            world.data = const_cast<unsigned char *>(host.bytes.get());
            world.width = n;
            world.height = 1;
            world.rowbytes = A_long(host.row_bytes());
            const Picture want = vbcli::FromHostImage(vbhost::ReadPixels(world, depth));
            const Picture got = vbcli::FromPacked(vbhost::PackWorld(world, depth));
            ASSERT_EQ(got.channels, want.channels) << which;
            ASSERT_EQ(got.bits, want.bits) << which;
            for (std::size_t i = 0; i < got.data.size(); ++i) {
                const float a = got.data[i], b = want.data[i];
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << which << ", sample " << i << ": " << a
                                                                         << " against " << b;
            }
        }
}

// A PNG keeps only the channels its picture needs, at every compression level, and decodes to the same pixels;
// the 8-bit writer picks the same channels and bytes as the normalised picture would.
TEST_F(CliTest, PngHoldsOnlyTheChannelsItNeedsAndDecodesToTheSamePixels) {
    struct Case {
        const char *name;
        int channels;
        bool grey, opaque;
        int expected;  // channels in the file
    } cases[] = {
        {"grey opaque RGBA", 4, true, true, 1}, {"grey RGBA with alpha", 4, true, false, 2},
        {"colour opaque RGBA", 4, false, true, 3}, {"colour RGBA with alpha", 4, false, false, 4},
        {"grey RGB", 3, true, true, 1},          {"opaque grey+alpha", 2, true, true, 1},
        {"grey+alpha", 2, true, false, 2},       {"grey", 1, true, true, 1},
    };
    std::mt19937 rng(11);
    for (const Case &c : cases)
        for (int bits : {8, 16})
            for (int level : {0, 1, 4, 9}) {
                const std::string which =
                    std::string(c.name) + ", " + std::to_string(bits) + "-bit, level " + std::to_string(level);
                SCOPED_TRACE(which);
                const float full = bits == 8 ? 255.0f : 65535.0f;
                Picture pic(29, 13, c.channels, bits);
                for (int y = 0; y < pic.height; ++y)
                    for (int x = 0; x < pic.width; ++x) {
                        float *p = pic.at(x, y);
                        const float grey = std::round(std::uniform_real_distribution<float>(0, 1)(rng) * full) / full;
                        const bool has_alpha = c.channels == 2 || c.channels == 4;
                        const int colours = has_alpha ? c.channels - 1 : c.channels;
                        for (int k = 0; k < colours; ++k)
                            p[k] = c.grey ? grey : std::round(float((x * 37 + y * 11 + k * 101) % 256) / 255.0f * full) / full;
                        if (has_alpha) p[c.channels - 1] = c.opaque ? 1.0f : std::round(float((x + y) % 3) / 2.0f * full) / full;
                    }
                vbcli::SetPngCompression(level);
                const std::string file = path("channels.png");
                vbcli::WritePicture(file, pic, bits);
                const Picture back = vbcli::ReadPicture(file);
                ASSERT_EQ(back.channels, c.expected);
                ASSERT_EQ(back.width, pic.width);
                int wrong = 0;
                for (int y = 0; y < pic.height; ++y)
                    for (int x = 0; x < pic.width; ++x)
                        for (int k = 0; k < c.channels; ++k) {
                            const bool alpha = (c.channels == 2 || c.channels == 4) && k == c.channels - 1;
                            const bool back_alpha = back.channels == 2 || back.channels == 4;
                            float v;
                            if (alpha) v = back_alpha ? back.at(x, y)[back.channels - 1] : 1.0f;
                            else v = back.channels >= 3 ? back.at(x, y)[k] : back.at(x, y)[0];
                            wrong += std::fabs(v - pic.at(x, y)[k]) > 1e-6f;
                        }
                EXPECT_EQ(wrong, 0);
                if (bits == 8) {
                    vbcli::Picture8 bytes;
                    bytes.width = pic.width;
                    bytes.height = pic.height;
                    bytes.channels = pic.channels;
                    for (float v : pic.data) bytes.data.push_back(static_cast<unsigned char>(std::lround(v * 255.0f)));
                    const std::string file8 = path("channels8.png");
                    vbcli::WritePicture8(file8, bytes);
                    EXPECT_TRUE(slurp(file8) == slurp(file));
                }
            }
    vbcli::SetPngCompression(vbcli::kDefaultPngCompression);
    EXPECT_THROW(vbcli::SetPngCompression(10), std::invalid_argument);
    EXPECT_THROW(vbcli::SetPngCompression(-1), std::invalid_argument);
}

TEST_F(CliTest, EightBitPicturesWriteAsTheirNormalisedFloatsWould) {
    for (const char *ext : {"png", "pam", "ppm", "pgm", "jpg", "tif", "exr"})
        for (int channels : {3, 4}) {
            const std::string which = std::string(ext) + ", " + std::to_string(channels) + " channels";
            vbcli::Picture8 pic;
            pic.width = 37;
            pic.height = 11;
            pic.channels = channels;
            pic.data.resize(std::size_t(37 * 11 * channels));
            for (std::size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = static_cast<unsigned char>((i * 7) % 256);
            Picture normalised(37, 11, channels, 8);
            for (std::size_t i = 0; i < pic.data.size(); ++i) normalised.data[i] = float(pic.data[i]) * (1.0f / 255.0f);
            const std::string a = path(std::string("bytes.") + ext), b = path(std::string("floats.") + ext);
            vbcli::WritePicture8(a, pic);
            vbcli::WritePicture(b, normalised, 8);
            EXPECT_TRUE(slurp(a) == slurp(b)) << which;
        }
    vbcli::Picture8 bad;
    bad.width = 4;
    bad.height = 4;
    bad.channels = 3;
    bad.data.resize(10);
    EXPECT_THROW(vbcli::WritePicture8(path("bad.png"), bad), vbcli::ImageError);
    EXPECT_FALSE(fs::exists(path("bad.png")));
}

// In an 8-bit project a 16-bit depth map reaches the effect as the host narrows it (rounded once to 16 bits and
// again to 8), which rounding the file's values straight to 8 bits would not always match.
TEST_F(CliTest, SixteenBitDepthInAnEightBitProjectIsNarrowedByTheHost) {
    Picture d16(300, 40, 1, 16);
    for (std::size_t i = 0; i < d16.data.size(); ++i) d16.data[i] = float((i * 37) % 65536) / 65535.0f;
    vbcli::WritePicture(path("d16.png"), d16, 16);
    const vbhost::Image narrowed = vbhost::ConvertImage(vbcli::ToHostImage(d16), vbhost::Depth::k8);
    Picture d8(300, 40, 1, 8);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 300; ++x) *d8.at(x, y) = narrowed.at(x, y)[1] / 255.0f;
    vbcli::WritePicture(path("d8.png"), d8, 8);
    Picture texture(23, 17, 3, 8);
    for (std::size_t i = 0; i < texture.data.size(); ++i) texture.data[i] = float((i * 53) % 256) / 255.0f;
    vbcli::WritePicture(path("t.png"), texture, 8);
    const std::vector<std::string> common = {"--texture", path("t.png"), "--oversampling", "2", "--quiet"};
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
    };
    render({"render", path("d16.png"), "--bit-depth", "8", "-o", path("from16.png")});
    render({"render", path("d8.png"), "-o", path("from8.png")});
    EXPECT_TRUE(slurp(path("from16.png")) == slurp(path("from8.png")));
}

TEST_F(CliTest, EffectFlagsReachTheEffect) {
    vbcli::WritePicture(path("d.png"), sceneDepth(240, 80), 8);
    auto render = [&](std::vector<std::string> extra, const std::string &out) {
        std::vector<std::string> args = {"render", path("d.png"), "--seed", "3", "--threads", "1", "--oversampling", "1",
                                         "-o", path(out), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
        return vbcli::ReadPicture(path(out));
    };
    auto onlyBlackAndWhite = [](const Picture &p) {
        for (float v : p.data)
            if (v != 0.0f && v != 1.0f) return false;
        return true;
    };
    Picture dots = render({"--pattern", "dots"}, "dots.png");
    EXPECT_EQ(dots.channels, 1) << "an opaque stereogram of black and white dots is written as grey";
    EXPECT_TRUE(onlyBlackAndWhite(dots)) << "Random Dots are black or white";
    Picture colour = render({"--pattern", "color-dots"}, "colour.png");
    EXPECT_EQ(colour.channels, 3) << "an opaque stereogram is written without alpha";
    EXPECT_FALSE(onlyBlackAndWhite(colour)) << "--pattern color-dots gave black and white dots";
    Picture plain = render({}, "plain.png");
    Picture blurred = render({"--post", "--blur", "2"}, "blurred.png");
    Picture unposted = render({"--blur", "2"}, "unposted.png");
    EXPECT_TRUE(plain.data == unposted.data) << "without --post, --blur must change nothing";
    EXPECT_FALSE(plain.data == blurred.data) << "--post --blur 2 changed nothing";
    EXPECT_TRUE(plain.data == dots.data) << "the default pattern is Random Dots";
}

TEST_F(CliTest, InterruptLeavesOnlyCompleteFiles) {
    // A long sequence interrupted while frames are being written: the frames written are whole, and no
    // temporary file stays behind. Interrupted once the first frame is in place, not after a set time, which a
    // fast build may outrun.
    const int frames = 60;
    vbcli::WritePicture(path("depth.0001.png"), sceneDepth(1280, 720), 8);
    for (int f = 2; f <= frames; ++f)
        fs::copy_file(path("depth.0001.png"), path(vbcli::ExpandFramePattern("depth.####.png", f)));
    cli_runner::RunOptions opt;
    opt.signal = SIGINT;
    opt.when = [this] {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_, ec))
            if (e.path().filename().string().rfind("out.", 0) == 0 && e.path().extension() == ".png") return true;
        return false;
    };
    RunResult r = cli_runner::RunCli(VELLUMBRA_CLI_PATH,
                                     {"render", path("depth.####.png"), "--frames", "1-" + std::to_string(frames),
                                      "--threads", "2", "-o", path("out.####.png"), "--quiet"},
                                     opt);
    EXPECT_NE(r.code, 0) << "the render was not interrupted: " << describe(r);
    int complete = 0;
    for (const auto &e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
        if (name.rfind("out.", 0) == 0) {
            Picture p = vbcli::ReadPicture(e.path().string());
            EXPECT_EQ(p.width, 1280) << name;
            ++complete;
        }
    }
    EXPECT_LT(complete, frames);
}

// ---------------------------------------------------------------- errors

TEST_F(CliTest, ErrorsNameTheCulpritAndLeaveNoOutput) {
    vbcli::WritePicture(path("d.png"), sceneDepth(200, 60), 8);
    std::ofstream(path("junk.png")) << "not a png";
    struct Case {
        std::vector<std::string> args;
        const char *message;
        int code;
    };
    // A JPEG cut short, which libjpeg would decode with grey in place of its missing part.
    vbcli::WritePicture(path("whole.jpg"), sceneDepth(200, 60), 8);
    std::string jpeg = slurp(path("whole.jpg"));
    std::ofstream(path("cut.jpg"), std::ios::binary) << jpeg.substr(0, jpeg.size() / 3);
    fs::remove(path("whole.jpg"));
    std::ofstream(path("wide.pgm"), std::ios::binary) << "P5\n30001 1\n255\n" << std::string(30001, '\x80');
    fs::create_directory(path("sub"));
    const std::string out = path("out.png");
    const Case cases[] = {
        {{"render", path("cut.jpg"), "-o", out}, "cut.jpg': damaged JPEG data (Premature end of JPEG file)", 2},
        {{"render", path("wide.pgm"), "-o", out}, "is 30001x1 pixels; the host takes layers of at most 30000", 2},
        {{"render", path("d.png"), "--input", path("wide.pgm"), "-o", out}, "the input '", 2},
        {{"render", path("d.png"), "-o", out, "--period", "400.0001"}, "400.0001 is out of range; enter a value between 10 and 400", 2},
        {{"render", path("sub"), "-o", out}, "sub': it is a directory", 2},
        {{"render", path("d.png"), "-o", path("sub")}, "sub': it is a directory; name a picture file in it (use .png", 2},
        {{"render", path("d.png"), "-o", path("noext")}, "noext': the name has no extension to pick the picture format (use .png", 2},
        {{"render", path("d.png"), "-o", ""}, "-o: the file name is empty", 2},
        {{"render", path("d.png"), "-o", out, "--texture", ""}, "--texture: the file name is empty", 2},
        {{"decode", path("d.png"), "-o", ""}, "-o: the file name is empty", 2},
        {{"render", path("d.####.png"), "--frames", "1-2000000000", "-o", path("o.####.png")}, "beyond the last frame number", 2},
        {{"render", path("missing.png"), "-o", out}, "missing.png", 2},
        {{"render", path("junk.png"), "-o", out}, "junk.png", 2},
        {{"render", path("d.png"), "-o", out, "--texture", path("missing-tex.png")}, "missing-tex.png", 2},
        {{"render", path("d.png"), "-o", out, "--frobnicate"}, "unknown option '--frobnicate'", 2},
        {{"render", path("d.png"), "-o", out, "--period", "5"}, "--period 5", 2},
        {{"render", path("d.png"), "-o", out, "--period", "abc"}, "--period: 'abc' is not a number", 2},
        {{"render", path("d.png"), "-o", out, "--oversampling", "11"}, "--oversampling 11", 2},
        {{"render", path("d.png"), "-o", out, "--blur", "101", "--post"}, "--blur 101", 2},
        {{"render", path("d.png"), "-o", out, "--pattern", "stripes"}, "--pattern: 'stripes'", 2},
        {{"render", path("d.png"), "-o", out, "--pattern", "texture"}, "--texture FILE", 2},
        {{"render", path("depth.####.png"), "-o", out}, "no --frames", 2},
        {{"render", path("d.png"), "-o", out, "--frames", "1-3"}, "holds no frame pattern", 2},
        {{"render", path("d.png"), "-o", path("out.jpg"), "--out-bits", "16"}, "JPEG", 2},
        {{"render", path("d.png"), "-o", path("out.bmp")}, "unknown picture format", 2},
        {{"render", path("d.png"), "-o", path("d.png/out.png")}, "d.png/out.png", 2},
        {{"render", path("d.png"), "-o", out, "--plugin", path("nothing.so")}, "nothing.so", 2},
        {{"render", path("d.png"), "-o", out, "--plugin", VELLUMBRA_FAKE_NO_ENTRY_PATH}, "cannot load plug-in", 2},
        {{"render", path("d.png"), "-o", out, "--plugin", VELLUMBRA_FAKE_FAILING_PATH}, "error 4", 1},
        {{"render", path("d.png"), "-o", out, "--plugin", VELLUMBRA_FAKE_TRAP_PATH},
         "called the host function PF_InteractCallbacks.progress", 1},
        {{"render"}, "no DEPTH", 2},
        {{"render", path("d.png"), "-o", path("d.png")}, "would overwrite the source", 2},
        {{"render", path("d.png"), "--texture", path("d.png"), "-o", path("./d.png")}, "would overwrite", 2},
        {{"decode", path("d.png"), "-o", path("d.png")}, "would overwrite the stereogram", 2},
        {{"decode", path("missing.png"), "-o", out}, "missing.png", 2},
        {{"decode", path("d.png"), "-o", out, "--mode", "sideways"}, "--mode: 'sideways'", 2},
        {{"info", "--plugin", VELLUMBRA_FAKE_NO_ENTRY_PATH}, "cannot load plug-in", 2},
        {{"paint"}, "unknown command 'paint'", 2},
    };
    const auto before = snapshot();
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_TRUE(snapshot() == before) << "a file was left behind or changed";
    }
}

// The TIFF and OpenEXR codecs are modules loaded from beside the program: a copy of the program with the plug-in
// but without them (or with a module that is not one) fails exactly the reads and writes of their formats, naming
// the module and the loader's reason, and renders every other format.
TEST_F(CliTest, MissingCodecModuleFailsOnlyItsFormat) {
    vbcli::WritePicture(path("d.png"), sceneDepth(240, 24), 8);
    vbcli::WritePicture(path("d.exr"), sceneDepth(240, 24), 32);
    vbcli::WritePicture(path("d.tif"), sceneDepth(240, 24), 16);
    const fs::path bin = dir_ / "bin";
    fs::create_directory(bin);
    fs::copy_file(VELLUMBRA_CLI_PATH, bin / "vellumbra");
    fs::copy_file(VELLUMBRA_PLUGIN_PATH, bin / "Vellumbra.so");
    const std::string program = (bin / "vellumbra").string();
    const std::string exr_module = (bin / "vellumbra-exr.so").string();
    const std::string tiff_module = (bin / "vellumbra-tiff.so").string();

    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: the render succeeds
    };
    const std::string exr_missing = "OpenEXR support (vellumbra-exr.so) could not be loaded: " + exr_module + ": ";
    const std::string tiff_missing = "TIFF support (vellumbra-tiff.so) could not be loaded: " + tiff_module + ": ";
    const Case cases[] = {
        {{"render", path("d.exr"), "-o", path("o.png")}, "cannot read '" + path("d.exr") + "': " + exr_missing},
        {{"render", path("d.tif"), "-o", path("o.png")}, "cannot read '" + path("d.tif") + "': " + tiff_missing},
        {{"render", path("d.png"), "-o", path("o.exr")}, "cannot write '" + path("o.exr") + "': " + exr_missing},
        {{"render", path("d.png"), "-o", path("o.tif")}, "cannot write '" + path("o.tif") + "': " + tiff_missing},
        {{"render", path("d.png"), "--texture", path("d.tif"), "--pattern", "texture", "-o", path("o.png")},
         "cannot read '" + path("d.tif") + "': " + tiff_missing},
        {{"render", path("d.png"), "-o", path("o.png")}, ""},
        {{"render", path("d.png"), "-o", path("o.pam")}, ""},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = cli_runner::RunCli(program.c_str(), c.args);
        if (c.message.empty()) {
            EXPECT_EQ(r.code, 0) << describe(r);
            EXPECT_TRUE(fs::exists(c.args[3])) << c.args[3];
            fs::remove(c.args[3]);
            continue;
        }
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    EXPECT_EQ(listing(), (std::set<std::string>{"bin", "d.exr", "d.png", "d.tif"})) << "nothing left behind";

    RunResult version = cli_runner::RunCli(program.c_str(), {"--version"});
    EXPECT_EQ(version.code, 0) << describe(version);
    EXPECT_NE(version.out.find("Vellumbra effect"), std::string::npos) << describe(version);

    // A file of the module's name that is a shared library without the codec's entry: the loader's own reason.
    fs::copy_file(VELLUMBRA_FAKE_NO_ENTRY_PATH, exr_module);
    RunResult r = cli_runner::RunCli(program.c_str(), {"render", path("d.exr"), "-o", path("o.png")});
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find("OpenEXR support (vellumbra-exr.so) could not be loaded: "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("VellumbraCodecModule"), std::string::npos) << describe(r);
    EXPECT_FALSE(fs::exists(path("o.png")));
}

TEST_F(CliTest, InfoListsTheParametersInOrder) {
    RunResult r = run({"info"});
    ASSERT_EQ(r.code, 0) << describe(r);
    const char *names[] = {"Depth Map Layer", "Pattern",           "Dot Contrast", "Texture Layer", "Texture Transform",
                           "Stereogram Type", "Repetition Period (px)", "Oversampling", "Post-Processing", "Enable",
                           "Blur",            "Sharpen",           ""};
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> found;
    while (std::getline(lines, line)) {
        std::size_t q = line.find('"');
        if (line.rfind("  ", 0) == 0 && q != std::string::npos && std::isdigit(static_cast<unsigned char>(line[2])))
            found.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    }
    ASSERT_EQ(found.size(), 14u) << r.out;  // the input layer, then the effect's own
    for (int i = 0; i < 13; ++i) EXPECT_EQ(found[i + 1], names[i]) << "parameter " << i + 1;
    EXPECT_NE(r.out.find("Repetition Period (px)\"  valid 10 to 400, slider 10 to 300, default 100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Random Dots|Random Color Dots|Texture\", default 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exported symbols: EffectMain PluginDataEntryFunction\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name:         Vellumbra"), std::string::npos) << r.out;
}

TEST_F(CliTest, HelpDescribesEveryCommand) {
    for (const char *cmd : {"render", "demo", "decode", "info"}) {
        RunResult r = run({cmd, "--help"});
        EXPECT_EQ(r.code, 0) << cmd;
        EXPECT_NE(r.out.find(std::string("usage: vellumbra ") + cmd), std::string::npos) << cmd << ": " << r.out;
    }
    RunResult r = run({"render", "--help"});
    EXPECT_NE(r.out.find("\"Repetition Period (px)\": 10 to 400, default 100"), std::string::npos) << r.out;
}

TEST_F(CliTest, DemoWritesStereogramAndDepth) {
    RunResult r = run({"demo", "-o", path("demo.png")});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find(path("demo.png")), std::string::npos);
    EXPECT_NE(r.out.find(path("demo.depth.png")), std::string::npos);
    Picture st = vbcli::ReadPicture(path("demo.png"));
    Picture depth = vbcli::ReadPicture(path("demo.depth.png"));
    EXPECT_EQ(st.width, depth.width);
    EXPECT_EQ(st.height, depth.height);
    RunResult d = run({"decode", path("demo.png"), "-o", path("dec.png")});
    ASSERT_EQ(d.code, 0) << describe(d);
    EXPECT_NEAR(parsePeriod(d.out), 100.0, 1.0) << d.out;
}

// ---------------------------------------------------------------- version, standard streams, PBM and PFM

TEST_F(CliTest, VersionNamesTheProgramAndTheEffectWithoutLoadingIt) {
    for (const char *spelling : {"--version", "version"}) {
        RunResult r = run({spelling});
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_EQ(r.out.rfind("vellumbra ", 0), 0u) << r.out;
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.out[std::string("vellumbra ").size()]))) << r.out;
        EXPECT_NE(r.out.find("Vellumbra effect "), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// "-" reads standard input and writes standard output, giving the same bytes as the files would hold; the report
// that would share standard output with the picture moves to standard error or is left out.
TEST_F(CliTest, StandardInputAndOutputCarryThePictures) {
    vbcli::WritePicture(path("d.png"), sceneDepth(160, 50), 8);
    vbcli::WritePicture(path("d.pgm"), sceneDepth(160, 50), 8);
    const std::vector<std::string> fixed = {"--seed", "3", "--threads", "1", "--pattern", "dots"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), fixed.begin(), fixed.end());
        return args;
    };
    ASSERT_EQ(run(with({"render", path("d.png"), "-o", path("ref.pam")})).code, 0);
    ASSERT_EQ(run(with({"render", path("d.png"), "-o", path("ref.png")})).code, 0);
    const std::string ref_pam = slurp(path("ref.pam")), ref_png = slurp(path("ref.png"));
    const auto before = snapshot();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *stdin_file;  // in the folder, or empty
        const std::string *expected;
    } cases[] = {
        {"PNG in, PAM out by default", with({"render", "-"}), "d.png", &ref_pam},
        {"PGM in, PAM out", with({"render", "-", "-o", "-"}), "d.pgm", &ref_pam},
        {"file in, PNG out", with({"render", path("d.png"), "-o", "-", "--out-format", "png"}), "", &ref_png},
        {"PNG through /dev/stdin", with({"render", "/dev/stdin", "-o", "-", "--out-format", "png"}), "d.png",
         &ref_png},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = c.stdin_file[0] ? runFed(c.args, path(c.stdin_file)) : run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out == *c.expected) << "standard output differs from the file (" << r.out.size() << " bytes vs "
                                          << c.expected->size() << ")";
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(snapshot() == before) << "a file was written";
    }
    // A stereogram piped into the decoder comes out as its depth map, with the report on standard error.
    RunResult d = runFed({"decode", "-", "--out-format", "pgm"}, path("ref.png"));
    ASSERT_EQ(d.code, 0) << describe(d);
    EXPECT_EQ(d.out.rfind("P5\n160 50\n65535\n", 0), 0u) << d.out.substr(0, 20);
    EXPECT_NE(d.err.find("period: "), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("depth map: standard output"), std::string::npos) << d.err;
    EXPECT_TRUE(snapshot() == before) << "a file was written";
}

TEST_F(CliTest, StandardStreamMisusesAreRefused) {
    vbcli::WritePicture(path("d.png"), sceneDepth(60, 20), 8);
    vbcli::WritePicture(path("d.exr"), sceneDepth(60, 20), 32);
    std::ofstream(path("empty"));
    struct Case {
        std::vector<std::string> args;
        const char *stdin_file;
        const char *message;
    } cases[] = {
        {{"render", "-", "-o", path("o.png")}, "d.exr", "read from files only"},
        {{"render", "-", "-o", path("o.png")}, "empty", "'-': the file is empty"},
        {{"render", "-", "--texture", "-", "-o", path("o.png")}, "d.png", "only one of DEPTH, --input and --texture"},
        {{"render", path("d.png"), "-o", "-", "--out-format", "exr"}, "", "--out-format: 'exr' is not one of"},
        {{"render", path("d.png"), "-o", path("o.png"), "--out-format", "png"}, "", "applies to -o - "},
        {{"render", path("d.png"), "-o", "-", "--frames", "1-2"}, "", "holds no frame pattern"},
        {{"decode", path("d.png"), "-o", path("o.pgm"), "--out-format", "pgm"}, "", "applies to -o - "},
    };
    const auto before = snapshot();
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = c.stdin_file[0] ? runFed(c.args, path(c.stdin_file)) : run(c.args);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(snapshot() == before) << "a file was left behind or changed";
    }
}

// PBM (plain and packed, rows padded to whole bytes, 1 black) and PFM (grey and colour, either byte order, rows
// stored bottom first), written here byte by byte.
TEST_F(CliTest, PbmAndPfmAreRead) {
    const int w = 11, h = 3;
    auto black = [](int x, int y) { return (x * 3 + y) % 4 == 0; };
    std::string plain = "P1\n# a comment\n11 3\n", packed = "P4\n11 3\n";
    for (int y = 0; y < h; ++y) {
        unsigned char bytes[2] = {0, 0};
        for (int x = 0; x < w; ++x) {
            plain += black(x, y) ? "1" : "0";
            plain += x % 5 == 4 ? "\n" : " ";
            if (black(x, y)) bytes[x / 8] |= (unsigned char)(0x80 >> (x % 8));
        }
        packed.append(reinterpret_cast<char *>(bytes), 2);
    }
    std::ofstream(path("plain.pbm"), std::ios::binary) << plain;
    std::ofstream(path("packed.pbm"), std::ios::binary) << packed;
    for (const char *name : {"plain.pbm", "packed.pbm"}) {
        SCOPED_TRACE(name);
        Picture p = vbcli::ReadPicture(path(name));
        ASSERT_EQ(p.width, w);
        ASSERT_EQ(p.height, h);
        ASSERT_EQ(p.channels, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) EXPECT_EQ(p.at(x, y)[0], black(x, y) ? 0.0f : 1.0f) << x << "," << y;
    }

    auto value = [](int x, int y, int c) { return float(x) * 0.25f + float(y) * 0.125f - float(c) * 0.5f; };
    for (bool colour : {false, true})
        for (bool little : {false, true}) {
            const int channels = colour ? 3 : 1;
            std::string file = std::string(colour ? "PF" : "Pf") + "\n4 2\n" + (little ? "-1.0" : "1.0") + "\n";
            for (int y = 1; y >= 0; --y)
                for (int x = 0; x < 4; ++x)
                    for (int c = 0; c < channels; ++c) {
                        const float v = value(x, y, c);
                        std::uint32_t bits;
                        std::memcpy(&bits, &v, 4);
                        for (int k = 0; k < 4; ++k) file += char(little ? bits >> (8 * k) : bits >> (24 - 8 * k));
                    }
            const std::string name = std::string(colour ? "rgb" : "grey") + (little ? "-le" : "-be") + ".pfm";
            SCOPED_TRACE(name);
            std::ofstream(path(name), std::ios::binary) << file;
            Picture p = vbcli::ReadPicture(path(name));
            ASSERT_EQ(p.width, 4);
            ASSERT_EQ(p.height, 2);
            ASSERT_EQ(p.channels, channels);
            EXPECT_EQ(p.bits, 32);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 4; ++x)
                    for (int c = 0; c < channels; ++c) EXPECT_EQ(p.at(x, y)[c], value(x, y, c)) << x << "," << y;
        }
    std::ofstream(path("short.pfm"), std::ios::binary) << "Pf\n4 2\n-1.0\nabc";
    std::ofstream(path("noscale.pfm"), std::ios::binary) << "Pf\n4 2\nx\n";
    std::ofstream(path("short.pbm"), std::ios::binary) << "P4\n11 3\nab";
    std::ofstream(path("grey.pbm"), std::ios::binary) << "P1\n2 1\n0 2\n";
    for (const char *bad : {"short.pfm", "noscale.pfm", "short.pbm", "grey.pbm"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(vbcli::ReadPicture(path(bad)), vbcli::ImageError);
    }

    // A float depth map sets a float project, as OpenEXR does.
    RunResult r = run({"render", path("grey-le.pfm"), "-o", path("st.png")});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("32-bit project"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- warnings

// Settings the effect ignores for the chosen pattern and switch are named, one line each, even with --quiet; the
// picture is still written, and settings that take effect draw no warning.
TEST_F(CliTest, IgnoredSettingsAreWarnedOf) {
    vbcli::WritePicture(path("d.png"), sceneDepth(120, 30), 8);
    vbcli::WritePicture(path("t.png"), sceneDepth(30, 30), 8);
    const std::string tex = path("t.png");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--contrast", "50"}, {"--contrast 50 is ignored: the effect disables \"Dot Contrast\" while the pattern is Random Dots"}},
        {{"--texture", tex, "--contrast", "50"}, {"--contrast 50 is ignored", "while the pattern is Texture"}},
        {{"--blur", "2", "--sharpen", "1"},
         {"--blur 2 is ignored: the effect disables \"Blur\" while post-processing is off (--post)",
          "--sharpen 1 is ignored: the effect disables \"Sharpen\""}},
        {{"--pattern", "dots", "--texture", tex}, {"--texture " + tex + " is ignored: the effect disables \"Texture Layer\""}},
        {{"--texture-transform", "resize"}, {"--texture-transform resize is ignored: the effect disables \"Texture Transform\""}},
        {{"--contrast", "10", "--contrast", "20"}, {"--contrast 20 is ignored"}},
        {{"--pattern", "color-dots", "--contrast", "50"}, {}},
        {{"--post", "--blur", "2", "--sharpen", "1"}, {}},
        {{"--texture", tex, "--texture-transform", "resize"}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"render", path("d.png"), "-o", path("o.png"), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        fs::remove(path("o.png"));
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(fs::exists(path("o.png")));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.warnings.empty() ? 0 : std::ptrdiff_t(
            std::count_if(c.warnings.begin(), c.warnings.end(), [](const std::string &w) { return w.rfind("--", 0) == 0; })))
            << r.err;
        for (const std::string &w : c.warnings) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
        if (!c.warnings.empty()) {
            EXPECT_EQ(r.err.rfind("vellumbra: warning: ", 0), 0u) << r.err;
        }
    }
}

// The period a too-narrow depth map is said to fit draws, the next one up draws nothing: the warning names the
// effect's own limit. In a sequence each such frame is named, and a transparent depth map is mentioned once.
TEST_F(CliTest, DepthMapsThatDrawNothingOrHaveAlphaAreWarnedOf) {
    vbcli::WritePicture(path("n.png"), sceneDepth(99, 8), 8);
    RunResult r = run({"render", path("n.png"), "-o", path("o.pam"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    const std::string head = "vellumbra: warning: nothing is drawn: the depth map is 99 px wide, narrower than one "
                             "repetition at period 100; a period of at most ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const int fits = std::atoi(r.err.c_str() + head.size());
    ASSERT_GE(fits, 10);
    ASSERT_LT(fits, 100);
    auto drawn = [&](const std::string &file) {
        Picture p = vbcli::ReadPicture(path(file));
        if (!p.has_alpha()) return true;
        for (std::size_t i = std::size_t(p.channels - 1); i < p.data.size(); i += std::size_t(p.channels))
            if (p.data[i] > 0.0f) return true;
        return false;
    };
    EXPECT_FALSE(drawn("o.pam"));
    r = run({"render", path("n.png"), "-o", path("fits.pam"), "--period", std::to_string(fits)});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(drawn("fits.pam"));
    r = run({"render", path("n.png"), "-o", path("over.pam"), "--period", std::to_string(fits + 1), "--quiet"});
    EXPECT_NE(r.err.find("nothing is drawn"), std::string::npos) << r.err;
    EXPECT_FALSE(drawn("over.pam"));

    vbcli::WritePicture(path("one.png"), sceneDepth(1, 1), 8);
    r = run({"render", path("one.png"), "-o", path("o1.png"), "--quiet"});
    EXPECT_NE(r.err.find("1 px wide"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not even the smallest period, 10, fits"), std::string::npos) << r.err;

    // Frames 1 and 2 too narrow, frame 3 wide enough; all of them partly transparent; four sizes in all.
    const int widths[] = {40, 99, 160, 200};
    for (int f = 1; f <= 4; ++f) {
        Picture p(widths[f - 1], 10 + f, 2, 8);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) p.at(x, y)[0] = 0.5f, p.at(x, y)[1] = x == 0 ? 0.5f : 1.0f;
        vbcli::WritePicture(path("s." + std::to_string(f) + ".png"), p, 8);
    }
    r = run({"render", path("s.#.png"), "--frames", "1-4", "-o", path("o.#.png"), "--threads", "1"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.err.find("warning: frame 1: nothing is drawn: the depth map is 40 px wide"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: frame 2: nothing is drawn: the depth map is 99 px wide"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 3: nothing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 4: nothing"), std::string::npos) << r.err;
    const std::string alpha = "is partly transparent; the effect ignores a depth map's alpha";
    EXPECT_NE(r.err.find(alpha), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(alpha), r.err.rfind(alpha)) << "said more than once: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_NE(r.out.find("wrote 4 frames (4 sizes: 40x11 99x12 160x13 200x14, "), std::string::npos) << r.out;
}

// A name as long as the file system allows is written (its temporary name is cut to fit), and a write refused
// by the file system names the system's reason and leaves nothing behind.
TEST_F(CliTest, LongNamesAndRefusedWrites) {
    vbcli::WritePicture(path("d.png"), sceneDepth(120, 30), 8);
    const std::string long_name = std::string(251, 'a') + ".png";
    RunResult r = run({"render", path("d.png"), "-o", path(long_name), "--quiet"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(fs::exists(path(long_name)));
    fs::remove(path(long_name));

    vbcli::WritePicture(path("d.png"), sceneDepth(400, 200), 8);  // random dots: too many bytes for the limit
    const auto before = snapshot();
    for (const char *name : {"big.tif", "big.png"}) {
        SCOPED_TRACE(name);
        r = runCli({"render", path("d.png"), "-o", path(name), "--out-bits", "16"}, dir_, -1, "", 4096);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find(std::string(name) + "': File too large"), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot() == before) << "a file was left behind";
    }
}

// ---------------------------------------------------------------- the decoder's confidence

// For a table of renders, the share of pixels decoded and the share of those within 0.02 of the true depth; the
// decoder's own "decoded" figure is that share; noise and a plain picture decode to nearly nothing; the period
// is found exactly; and the result does not depend on the number of threads.
TEST_F(CliTest, DecoderCountsOnlyClearMatches) {
    const int w = 360, h = 160, period = 80;
    Picture depth = depthMap(w, h, [&](int x, int y) {
        if ((x - 100) * (x - 100) + (y - 80) * (y - 80) < 45 * 45) return 200;
        if (x > 200 && x < 330 && y > 20 && y < 140) return 50 + (y - 20);
        return 0;
    });
    vbcli::WritePicture(path("depth.png"), depth, 8);
    // The same with a rippled strip of dark ground, whose separations lie just beside the background's.
    Picture ground = depth;
    for (int y = 145; y < h; ++y)
        for (int x = 0; x < w; ++x) ground.at(x, y)[0] = float(20 + int(10 * std::sin(x / 15.0))) / 255.0f;
    vbcli::WritePicture(path("ground.png"), ground, 8);
    Picture texture(64, 64, 3, 8);
    std::mt19937 rng(9);
    for (float &v : texture.data) v = float(rng() % 256) / 255.0f;
    for (int pass = 0; pass < 2; ++pass) {  // smooth it a little, as a photographic texture is
        Picture t = texture;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                for (int c = 0; c < 3; ++c)
                    t.at(x, y)[c] = (texture.at(x, y)[c] * 2 + texture.at((x + 1) % 64, y)[c] + texture.at(x, (y + 1) % 64)[c]) / 4;
        texture = t;
    }
    vbcli::WritePicture(path("texture.png"), texture, 8);
    struct Case {
        const char *name;
        std::vector<std::string> render;
        bool convergence;
        int oversampling;
        // Shares: of all pixels decoded (the first repetition and the right edge have no partner), and of the
        // decoded ones within `tolerance` of the true depth: 0.02, or at oversampling 1, whose depth steps are
        // about 9 levels apart at this period, 0.04.
        double min_decoded, min_accurate, tolerance;
        bool on_ground = false;  // the depth map with the dark ground
    } cases[] = {
        {"dots", {"--pattern", "dots"}, false, 4, 0.55, 0.97, 0.02},
        {"dots, oversampling 1", {"--pattern", "dots", "--oversampling", "1"}, false, 1, 0.55, 0.95, 0.04},
        {"dots, oversampling 10", {"--pattern", "dots", "--oversampling", "10"}, false, 10, 0.55, 0.97, 0.02},
        {"colour dots", {"--pattern", "color-dots"}, false, 4, 0.55, 0.97, 0.02},
        {"texture", {"--texture", path("texture.png")}, false, 4, 0.45, 0.95, 0.02},
        {"texture, resized", {"--texture", path("texture.png"), "--texture-transform", "resize"}, false, 4, 0.45, 0.95, 0.02},
        {"texture, oversampling 1", {"--texture", path("texture.png"), "--oversampling", "1"}, false, 1, 0.45, 0.95, 0.04},
        {"dots, convergence", {"--pattern", "dots", "--mode", "convergence"}, true, 4, 0.45, 0.97, 0.02},
        {"dots, blurred", {"--pattern", "dots", "--post", "--blur", "1"}, false, 4, 0.55, 0.95, 0.02},
        {"dots, dark ground", {"--pattern", "dots"}, false, 4, 0.55, 0.97, 0.02, true},
        {"dots, dark ground, convergence", {"--pattern", "dots", "--mode", "convergence"}, true, 4, 0.45, 0.97, 0.02, true},
    };
    auto decodedShare = [](const Picture &dec, const Picture *truth, double tolerance, double *accurate) {
        long decoded = 0, close = 0;
        for (int y = 0; y < dec.height; ++y)
            for (int x = 0; x < dec.width; ++x) {
                if (dec.at(x, y)[1] < 0.5f) continue;
                ++decoded;
                if (truth && std::fabs(dec.at(x, y)[0] - truth->at(x, y)[0]) <= tolerance) ++close;
            }
        if (accurate) *accurate = decoded ? double(close) / double(decoded) : 0.0;
        return double(decoded) / (double(dec.width) * dec.height);
    };
    auto printedShare = [](const std::string &out) {
        std::size_t at = out.find("decoded: ");
        return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 9) / 100.0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Picture &truth = c.on_ground ? ground : depth;
        std::vector<std::string> args = {"render", path(c.on_ground ? "ground.png" : "depth.png"), "-o", path("st.png"), "--period",
                                         std::to_string(period), "--seed", "1", "--threads", "1", "--quiet"};
        args.insert(args.end(), c.render.begin(), c.render.end());
        ASSERT_EQ(run(args).code, 0);
        const std::vector<std::string> how = {"--mode", c.convergence ? "convergence" : "divergence",
                                              "--oversampling", std::to_string(c.oversampling)};
        std::vector<std::string> dec_args = {"decode", path("st.png"), "-o", path("dec.png"), "--period",
                                             std::to_string(period), "--threads", "2"};
        dec_args.insert(dec_args.end(), how.begin(), how.end());
        RunResult d = run(dec_args);
        ASSERT_EQ(d.code, 0) << describe(d);
        double accurate = 0.0;
        const double share = decodedShare(vbcli::ReadPicture(path("dec.png")), &truth, c.tolerance, &accurate);
        EXPECT_GE(share, c.min_decoded);
        EXPECT_GE(accurate, c.min_accurate) << "decoded " << share;
        EXPECT_NEAR(printedShare(d.out), share, 0.001) << d.out;
        // The period, when not given, is found from the far background.
        dec_args = {"decode", path("st.png"), "-o", path("dec-found.png")};
        dec_args.insert(dec_args.end(), how.begin(), how.end());
        RunResult e = run(dec_args);
        ASSERT_EQ(e.code, 0) << describe(e);
        EXPECT_EQ(parsePeriod(e.out), period) << e.out;
    }

    // The same decode on one thread and on three.
    ASSERT_EQ(run({"decode", path("st.png"), "-o", path("one.pam"), "--period", "80", "--threads", "1"}).code, 0);
    ASSERT_EQ(run({"decode", path("st.png"), "-o", path("three.pam"), "--period", "80", "--threads", "3"}).code, 0);
    EXPECT_TRUE(slurp(path("one.pam")) == slurp(path("three.pam")));

    // Noise, and a plain picture of smooth shading with fine grain, repeat nowhere.
    Picture noise(w, h, 3, 8), plain(w, h, 3, 8);
    for (float &v : noise.data) v = float(rng() % 256) / 255.0f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float shade = 0.3f + 0.4f * float(x) / w + 0.2f * std::sin(float(y) / 23.0f) * std::cos(float(x) / 37.0f);
            for (int c = 0; c < 3; ++c) plain.at(x, y)[c] = shade * (1.0f - 0.15f * c) + float(int(rng() % 9) - 4) / 255.0f;
        }
    vbcli::WritePicture(path("noise.png"), noise, 8);
    vbcli::WritePicture(path("plain.png"), plain, 8);
    for (const char *name : {"noise.png", "plain.png"})
        for (const char *given : {"80", "40", "150"}) {
            SCOPED_TRACE(std::string(name) + " at period " + given);
            RunResult d = run({"decode", path(name), "-o", path("dec.png"), "--period", given});
            ASSERT_EQ(d.code, 0) << describe(d);
            const double share = decodedShare(vbcli::ReadPicture(path("dec.png")), nullptr, 0.0, nullptr);
            EXPECT_LT(share, 0.05);
            EXPECT_NEAR(printedShare(d.out), share, 0.001) << d.out;
        }
}

}  // namespace
