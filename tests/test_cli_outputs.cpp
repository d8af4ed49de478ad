// The renderer's files stay what they were as its insides change: a table of renders (every output format, the
// three project depths, the three patterns, an input with alpha, previews, post-processing, sequences on two
// threads) reduced to digests and compared with tests/data/cli_output_digests.txt. PNM, PAM, TIFF and OpenEXR
// files must keep every byte; PNG files may be encoded differently but must decode to the same pixels.
//
// The dots come from glibc's rand(), so the digests hold for Linux builds with glibc. To record the table anew
// (only when an output is meant to change), run the test with VELLUMBRA_RECORD_DIGESTS set to a file's path.
#include "cli/pictures/picture.h"
#include "tests/cli_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::uint64_t fnv1a(const void *data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// A PNG's pixels whatever channels or encoding the file chose: every pixel as red, green, blue and alpha at
// 16 bits, with the file's size and bit depth.
std::uint64_t pngPixelDigest(const std::string &path) {
    const vbcli::Picture pic = vbcli::ReadPicture(path);
    std::vector<std::uint16_t> rgba;
    rgba.reserve(std::size_t(pic.width) * std::size_t(pic.height) * 4);
    for (int y = 0; y < pic.height; ++y) {
        for (int x = 0; x < pic.width; ++x) {
            const float *p = pic.at(x, y);
            const bool grey = pic.channels <= 2;
            const float r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
            const float a = pic.has_alpha() ? p[pic.channels - 1] : 1.0f;
            for (float v : {r, g, b, a}) rgba.push_back(std::uint16_t(vbcli::QuantizeUnit(v, 65535)));
        }
    }
    const int head[3] = {pic.width, pic.height, pic.bits};
    return fnv1a(rgba.data(), rgba.size() * sizeof(std::uint16_t), fnv1a(head, sizeof head));
}

std::uint64_t fileDigest(const std::string &path) {
    const std::string bytes = cli_runner::Slurp(path);
    return fnv1a(bytes.data(), bytes.size());
}

std::string frameName(std::string pattern, int frame) {
    const std::size_t at = pattern.find("####");
    if (at == std::string::npos) return pattern;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return pattern.replace(at, 4, digits);
}

// The sources every render reads, made once: depth maps at 8 and 16 bits and in float, an input with
// transparent and half-transparent parts, a colour texture, and a three-frame depth sequence.
class Sources {
public:
    explicit Sources(const fs::path &dir) : dir_(dir) {
        const int w = 203, h = 61;  // odd sizes: no row is a multiple of anything
        vbcli::Picture depth(w, h, 1, 8), deep(w, h, 1, 16), flt(w, h, 1, 32), input(w, h, 4, 8), tex(37, 23, 3, 8);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double dx = (x - w / 2.0) / (w / 2.0), dy = (y - h / 2.0) / (h / 2.0);
                const double dome = std::max(0.0, 1.0 - dx * dx - dy * dy);
                depth.at(x, y)[0] = float(std::round(dome * 255.0) / 255.0);
                deep.at(x, y)[0] = float(std::round(dome * 65535.0) / 65535.0);
                flt.at(x, y)[0] = float(dome * 1.25 - 0.1);  // beyond white and below black
                float *in = input.at(x, y);
                in[0] = float((x * 7 % 256) / 255.0), in[1] = float((y * 11 % 256) / 255.0), in[2] = 0.5f;
                in[3] = x < w / 3 ? 0.0f : x < 2 * w / 3 ? float(128 / 255.0) : 1.0f;
            }
        }
        for (int y = 0; y < tex.height; ++y)
            for (int x = 0; x < tex.width; ++x) {
                float *t = tex.at(x, y);
                t[0] = float(((x * 37 + y * 5) % 256) / 255.0), t[1] = float(((y * 53) % 256) / 255.0);
                t[2] = float(((x * y) % 256) / 255.0);
            }
        vbcli::WritePicture(path("depth.pgm"), depth, 8);
        vbcli::WritePicture(path("depth.png"), depth, 8);
        vbcli::WritePicture(path("depth16.png"), deep, 16);
        vbcli::WritePicture(path("depthf.exr"), flt, 32);
        vbcli::WritePicture(path("input.png"), input, 8);
        vbcli::WritePicture(path("texture.ppm"), tex, 8);
        for (int f = 1; f <= 3; ++f) {
            vbcli::Picture moved = depth;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) moved.at(x, y)[0] = depth.at((x + 9 * f) % w, y)[0];
            vbcli::WritePicture(path(frameName("seq.####.pgm", f)), moved, 8);
        }
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

struct Render {
    const char *name;
    std::vector<std::string> args;  // "@x" names a source, "%o" the output path
    const char *output;              // the output's file name (#### for sequences)
    std::vector<int> frames;         // the frames whose files are compared; empty for one picture
};

const std::vector<Render> &renders() {
    static const std::vector<Render> table = {
        {"dots_8bit_ppm", {"@depth.pgm", "--oversampling", "1", "--period", "40"}, "o.ppm", {}},
        {"dots_8bit_pam_png_source", {"@depth.png", "--period", "40"}, "o.pam", {}},
        {"dots_8bit_png", {"@depth.pgm", "--period", "40", "--mode", "convergence"}, "o.png", {}},
        {"dots_8bit_pgm", {"@depth.pgm", "--period", "33", "--contrast", "80"}, "o.pgm", {}},
        {"dots_8bit_tiff", {"@depth.pgm", "--period", "40"}, "o.tif", {}},
        {"dots_8bit_exr", {"@depth.pgm", "--period", "40"}, "o.exr", {}},
        {"dots_8bit_out16_ppm", {"@depth.pgm", "--period", "40", "--out-bits", "16"}, "o.ppm", {}},
        {"colour_dots_input_alpha_pam", {"@depth.pgm", "--input", "@input.png", "--pattern", "color-dots", "--period", "50"},
         "o.pam", {}},
        {"colour_dots_input_alpha_png", {"@depth.png", "--input", "@input.png", "--pattern", "color-dots"}, "o.png", {}},
        {"texture_crop_8bit_ppm", {"@depth.pgm", "--texture", "@texture.ppm", "--period", "37"}, "o.ppm", {}},
        {"texture_resize_16bit_png",
         {"@depth.pgm", "--texture", "@texture.ppm", "--texture-transform", "resize", "--bit-depth", "16"},
         "o.png", {}},
        {"dots_16bit_source_png", {"@depth16.png", "--period", "60", "--oversampling", "6"}, "o.png", {}},
        {"dots_16bit_source_ppm", {"@depth16.png", "--period", "60"}, "o.ppm", {}},
        {"dots_16bit_project_tiff", {"@depth.pgm", "--bit-depth", "16"}, "o.tif", {}},
        {"dots_16bit_project_out8_ppm", {"@depth.png", "--bit-depth", "16", "--out-bits", "8"}, "o.ppm", {}},
        {"dots_float_source_exr", {"@depthf.exr", "--period", "45"}, "o.exr", {}},
        {"dots_float_source_tiff", {"@depthf.exr", "--period", "45", "--pattern", "color-dots"}, "o.tif", {}},
        {"dots_float_project_png", {"@depth.pgm", "--bit-depth", "32"}, "o.png", {}},
        {"dots_float_project_pam", {"@depth.pgm", "--bit-depth", "32", "--input", "@input.png"}, "o.pam", {}},
        {"post_blur_sharpen_8bit_ppm", {"@depth.pgm", "--post", "--blur", "3", "--sharpen", "40"}, "o.ppm", {}},
        {"post_blur_16bit_png", {"@depth.pgm", "--post", "--blur", "2", "--bit-depth", "16"}, "o.png", {}},
        {"preview_half_8bit_ppm", {"@depth.pgm", "--downsample", "2", "--input", "@input.png"}, "o.ppm", {}},
        {"preview_third_16bit_png", {"@depth16.png", "--downsample", "3"}, "o.png", {}},
        {"sequence_two_threads_ppm",
         {"@seq.####.pgm", "--frames", "1-3", "--threads", "2", "--seed", "7"}, "s.####.ppm", {1, 2, 3}},
        {"sequence_two_threads_png",
         {"@seq.####.pgm", "--frames", "1-3", "--threads", "2", "--pattern", "color-dots"}, "s.####.png", {1, 2, 3}},
    };
    return table;
}

std::map<std::string, std::string> readTable(const std::string &path) {
    std::map<std::string, std::string> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, digest;
        if (fields >> name >> digest) table[name] = digest;
    }
    return table;
}

TEST(CliOutputs, EveryRenderKeepsItsFileOrItsPixels) {
    cli_runner::ScratchFolder scratch("vellumbra-outputs");
    const Sources sources(scratch.dir());
    std::map<std::string, std::string> found;
    for (const Render &r : renders()) {
        std::vector<std::string> args = {"render", "--quiet"};
        for (const std::string &a : r.args) args.push_back(a[0] == '@' ? sources.path(a.substr(1)) : a);
        const std::string out = sources.path(r.output);
        args.push_back("-o");
        args.push_back(out);
        const cli_runner::RunResult run = cli_runner::RunCli(VELLUMBRA_CLI_PATH, args);
        ASSERT_EQ(run.code, 0) << r.name << ": " << cli_runner::Describe(run);
        std::vector<int> frames = r.frames.empty() ? std::vector<int>{0} : r.frames;
        for (int frame : frames) {
            const std::string file = frameName(out, frame);
            const bool png = file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0;
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx",
                          static_cast<unsigned long long>(png ? pngPixelDigest(file) : fileDigest(file)));
            found[std::string(r.name) + (r.frames.empty() ? "" : "@" + std::to_string(frame))] = hex;
            fs::remove(file);
        }
    }
    if (const char *record = std::getenv("VELLUMBRA_RECORD_DIGESTS")) {
        std::ofstream outf(record);
        outf << "# name digest: the renderer's outputs (PNG: decoded pixels; other formats: the file's bytes)\n";
        for (const auto &[name, digest] : found) outf << name << " " << digest << "\n";
        GTEST_SKIP() << "digests recorded in " << record;
    }
    const std::map<std::string, std::string> expected = readTable(VELLUMBRA_OUTPUT_DIGESTS);
    ASSERT_FALSE(expected.empty()) << "no digests in " << VELLUMBRA_OUTPUT_DIGESTS;
    for (const auto &[name, digest] : found) {
        const auto it = expected.find(name);
        if (it == expected.end()) {
            ADD_FAILURE() << name << ": no recorded digest";
            continue;
        }
        EXPECT_EQ(digest, it->second) << name << ": the output changed";
    }
    for (const auto &[name, digest] : expected)
        EXPECT_TRUE(found.count(name)) << name << ": recorded but no longer rendered";
}

}  // namespace
