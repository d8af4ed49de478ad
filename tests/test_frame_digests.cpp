// The same pixels on every processor: a table of frames rendered through EffectMain in the stand-in host, each
// reduced to a digest of its output, written to a file; a build given another build's file (the aarch64 build run
// under qemu, given the x86_64 build's) must find every digest equal.
//
// The table covers every pattern (both texture transforms), both modes, oversampling 1, 3 and 10, 8-bit, 16-bit
// and float projects, post-processing off and on, previews at reduced resolution, and parameter values that a
// damaged project could hold. In deep projects the depth map and the texture carry values outside the nominal
// range (above white, negative, NaN and infinities), lent to the effect exactly as given.
//
// Random dots come from the C library's rand(), seeded before every frame: the digests can be compared between
// builds on the same C library (glibc on x86_64 and on aarch64), not with Windows or macOS, whose rand() differs.
#include "host/host.h"
#include "entry/entry.h"
#include "shell/param_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vbhost::Depth;
using vbhost::FrameRequest;
using vbhost::FrameResult;
using vbhost::Host;
using vbhost::PackedImage;

constexpr int kWidth = 160;
constexpr int kHeight = 60;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- the digest: 64-bit FNV-1a over the frame's size, depth and channels, each channel little-endian ----

class Fnv1a64 {
public:
    void Byte(std::uint8_t b) {
        hash_ ^= b;
        hash_ *= 0x100000001B3ull;
    }
    void Uint(std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) Byte(std::uint8_t(v >> (8 * i)));
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

std::string Hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// The output's channels as the world holds them: bytes, 16-bit integers or single-precision floats, each read
// whole and fed to the digest least significant byte first, so the digest does not depend on the processor's
// byte order.
std::uint64_t DigestOf(const PackedImage &frame) {
    Fnv1a64 h;
    h.Uint(std::uint32_t(frame.width), 4);
    h.Uint(std::uint32_t(frame.height), 4);
    h.Uint(std::uint32_t(frame.depth), 4);
    const std::size_t size = frame.depth == Depth::k8 ? 1 : frame.depth == Depth::k16 ? 2 : 4;
    for (std::size_t at = 0; at + size <= frame.bytes.size(); at += size) {
        std::uint64_t v = 0;
        if (size == 1) {
            v = frame.bytes[at];
        } else if (size == 2) {
            std::uint16_t c;
            std::memcpy(&c, frame.bytes.data() + at, sizeof c);
            v = c;
        } else {
            std::uint32_t c;  // the float's bits
            std::memcpy(&c, frame.bytes.data() + at, sizeof c);
            v = c;
        }
        h.Uint(v, int(size));
    }
    return h.value();
}

TEST(FrameDigests, DigestIsFnv1a64OfTheBytesInOrder) {
    // Known values of 64-bit FNV-1a: the empty input is the offset basis; "a" is af63dc4c8601ec8c.
    Fnv1a64 empty;
    EXPECT_EQ(Hex(empty.value()), "cbf29ce484222325");
    Fnv1a64 a;
    a.Byte('a');
    EXPECT_EQ(Hex(a.value()), "af63dc4c8601ec8c");
    // Channels go in least significant byte first, whatever the processor's order.
    Fnv1a64 wide, bytes;
    wide.Uint(0x0201, 2);
    bytes.Byte(1);
    bytes.Byte(2);
    EXPECT_EQ(wide.value(), bytes.value());
}

// ---- the pictures, as packed worlds of the project's depth, lent to the effect exactly as given ----

// The 8-bit pictures: depth with a raised block, a ramp and a ball; an opaque texture in which every column and
// row differ; an input layer that only sets the output's size.
std::uint8_t DepthValue(int x, int y) {
    int v = 30;
    if (x > kWidth / 5 && x < kWidth / 2 && y > kHeight / 4 && y < 3 * kHeight / 4) v = 200;
    if (x >= kWidth / 2 + 3) v = 50 + (x - kWidth / 2) * 5 % 170;
    const int dx = x - 3 * kWidth / 4, dy = y - kHeight / 2;
    if (dx * dx + dy * dy < 64) v = 255 - (dx * dx + dy * dy) * 2;
    return std::uint8_t(v);
}

void TextureValue(int x, int y, std::uint8_t argb[4]) {
    argb[0] = std::uint8_t(255 - (x * y) % 7);
    argb[1] = std::uint8_t((x * 37 + y * 11) % 256);
    argb[2] = std::uint8_t((x * 5 + y * 29) % 256);
    argb[3] = std::uint8_t((x * y * 3 + 40) % 256);
}

// Values beyond the nominal range that a deep world can hold, for the band of columns that gets them.
const float kOutOfRangeFloats[] = {kNaN, -0.25f, 1.5f, kInf, -kInf, 1e30f, -kNaN, 2.0f, -1e-40f, 1.0000001f};
const std::uint16_t kOutOfRange16[] = {32769, 40000, 65535, 49152};

bool InOutOfRangeBand(int x, int y) { return (x % 11 == 3 || y % 9 == 4) && x > 4; }

PackedImage Packed(Depth depth, int w, int h, const std::function<void(int, int, std::uint8_t[4])> &argb8,
                   bool out_of_range) {
    PackedImage p;
    p.width = w;
    p.height = h;
    p.depth = depth;
    const std::size_t size = depth == Depth::k8 ? 1 : depth == Depth::k16 ? 2 : 4;
    p.bytes.resize(std::size_t(w) * h * 4 * size);
    std::size_t at = 0;
    int odd = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t v[4];
            argb8(x, y, v);
            const bool band = out_of_range && InOutOfRangeBand(x, y);
            for (int c = 0; c < 4; ++c, at += size) {
                if (depth == Depth::k8) {
                    p.bytes[at] = v[c];
                } else if (depth == Depth::k16) {
                    std::uint16_t s = std::uint16_t(vbhost::Widen8(v[c], Depth::k16));
                    if (band) s = kOutOfRange16[odd++ % 4];
                    std::memcpy(p.bytes.data() + at, &s, sizeof s);
                } else {
                    float f = vbhost::Widen8(v[c], Depth::k32);
                    if (band) f = kOutOfRangeFloats[odd++ % 10];
                    std::memcpy(p.bytes.data() + at, &f, sizeof f);
                }
            }
        }
    }
    return p;
}

PackedImage DepthMap(Depth depth) {
    return Packed(depth, kWidth, kHeight, [](int x, int y, std::uint8_t v[4]) {
        v[0] = 255;
        v[1] = v[2] = v[3] = DepthValue(x, y);
        v[2] = std::uint8_t(v[2] ^ (x & 3));  // the mean of the colours, not one of them, is the depth
    }, true);
}

PackedImage Texture(Depth depth) { return Packed(depth, 26, 15, TextureValue, true); }

PackedImage Input(Depth depth) {
    return Packed(depth, kWidth, kHeight, [](int x, int y, std::uint8_t v[4]) {
        v[0] = 255;
        v[1] = std::uint8_t(x * 3);
        v[2] = std::uint8_t(y * 5);
        v[3] = std::uint8_t(x + y);
    }, false);
}

// ---- the table ----

struct Frame {
    std::string name;
    Depth depth;
    int pattern;       // PATTERN_*
    int transform;     // TEXTURE_* (texture pattern only)
    int mode;          // STEREOGRAM_*
    int oversampling;
    bool post;
    int downsample = 1;
    // Values set without the host's checks, as a damaged project holds them (NaN: leave the value alone).
    double forced_period = std::nan(""), forced_contrast = std::nan(""), forced_oversampling = std::nan("");
    double forced_blur = std::nan(""), forced_sharpen = std::nan("");
    bool damaged = false;
};

const char *DepthName(Depth d) { return d == Depth::k8 ? "8" : d == Depth::k16 ? "16" : "float"; }

std::vector<Frame> Table() {
    std::vector<Frame> table;
    struct Pattern {
        int pattern, transform;
        const char *name;
    } patterns[] = {{PATTERN_RANDOM_DOTS, TEXTURE_CROPPING, "dots"},
                    {PATTERN_RANDOM_COLOR_DOTS, TEXTURE_CROPPING, "color-dots"},
                    {PATTERN_TEXTURE, TEXTURE_CROPPING, "texture-crop"},
                    {PATTERN_TEXTURE, TEXTURE_RESIZING, "texture-resize"}};
    for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
        for (const Pattern &p : patterns) {
            for (int mode : {STEREOGRAM_DIVERGENCE, STEREOGRAM_CONVERGENCE}) {
                for (int n : {1, 3, 10}) {
                    for (bool post : {false, true}) {
                        std::ostringstream name;
                        name << DepthName(depth) << '/' << p.name << '/'
                             << (mode == STEREOGRAM_CONVERGENCE ? "convergence" : "divergence") << "/n" << n
                             << (post ? "/post" : "");
                        table.push_back({name.str(), depth, p.pattern, p.transform, mode, n, post});
                    }
                }
            }
            // A preview at half and at a third of the resolution: the host shrinks the layers first.
            for (int ds : {2, 3}) {
                Frame f{std::string(DepthName(depth)) + '/' + p.name + "/preview" + std::to_string(ds), depth,
                        p.pattern, p.transform, STEREOGRAM_DIVERGENCE, 4, ds == 3};
                f.downsample = ds;
                table.push_back(f);
            }
        }
        // Parameter values out of their ranges, as a damaged project may hold them.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        struct Damage {
            const char *name;
            double period, contrast, oversampling, blur, sharpen;
            int pattern;
        } damages[] = {
            {"nan", nan, nan, nan, nan, nan, PATTERN_RANDOM_COLOR_DOTS},
            {"huge", 1e300, 1e12, 1e12, 1e300, inf, PATTERN_RANDOM_COLOR_DOTS},
            {"negative", -50.0, -3.0, -7.0, -inf, -1.0, PATTERN_TEXTURE},
            {"fractions", 33.37, 61.803, 5.0, 2.71, 37.5, PATTERN_RANDOM_COLOR_DOTS},
        };
        for (const Damage &d : damages) {
            Frame f{std::string(DepthName(depth)) + "/damaged-" + d.name, depth, d.pattern, TEXTURE_RESIZING,
                    STEREOGRAM_CONVERGENCE, 2, true};
            f.damaged = true;
            f.forced_period = d.period;
            f.forced_contrast = d.contrast;
            f.forced_oversampling = d.oversampling;
            f.forced_blur = d.blur;
            f.forced_sharpen = d.sharpen;
            table.push_back(f);
        }
    }
    return table;
}

// Renders one frame in a fresh host and returns its output's bytes.
PackedImage RenderFrame(const Frame &f, unsigned seed) {
    vbhost::HostOptions options;
    options.project_depth = f.depth;
    Host host(options);
    host.SetEffect(&EffectMain, &PluginDataEntryFunction);
    EXPECT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    const int input = host.AddPackedLayer(Input(f.depth));
    const int depth = host.AddPackedLayer(DepthMap(f.depth));
    const int texture = host.AddPackedLayer(Texture(f.depth));
    host.SetInputLayer(input);
    host.SetLayerParam(PARAM_DEPTH_LAYER, depth);
    host.SetLayerParam(PARAM_TEXTURE_LAYER, texture);

    auto set = [&](int index, double value) {
        std::string error;
        EXPECT_TRUE(host.SetParamValue(index, value, &error)) << f.name << ": " << error;
    };
    set(PARAM_PATTERN, f.pattern);
    set(PARAM_TEXTURE_TRANSFORM, f.transform);
    set(PARAM_STEREOGRAM_TYPE, f.mode);
    set(PARAM_OVERSAMPLING, f.oversampling);
    // A period that is not a whole number, different for each pattern, so the geometry's truncations all show.
    set(PARAM_PERIOD, 21.5 + 4.25 * f.pattern + f.transform);
    set(PARAM_DOT_CONTRAST, 73.3);
    set(PARAM_POST_ENABLE, f.post ? 1 : 0);
    set(PARAM_BLUR, 1.7);
    set(PARAM_SHARPEN, 42.0);
    if (f.damaged) {
        host.ForceParamValue(PARAM_PERIOD, f.forced_period);
        host.ForceParamValue(PARAM_DOT_CONTRAST, f.forced_contrast);
        host.ForceParamValue(PARAM_OVERSAMPLING, f.forced_oversampling);
        host.ForceParamValue(PARAM_BLUR, f.forced_blur);
        host.ForceParamValue(PARAM_SHARPEN, f.forced_sharpen);
    }

    FrameRequest request;
    request.downsample = f.downsample;
    request.packed_output = true;
    std::srand(seed);
    FrameResult r = host.RenderFrame(request);
    EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << f.name;
    EXPECT_EQ(r.render_err, PF_Err_NONE) << f.name;
    EXPECT_TRUE(host.ledger().empty()) << f.name << ": " << host.ledger().describe();
    EXPECT_EQ(r.packed_output.depth, f.depth) << f.name;
    EXPECT_EQ(r.packed_output.width, (kWidth + f.downsample - 1) / f.downsample) << f.name;
    return std::move(r.packed_output);
}

// The digest of every frame of the table, rendered once per process.
const std::map<std::string, std::string> &Digests() {
    static const std::map<std::string, std::string> digests = [] {
        std::map<std::string, std::string> out;
        unsigned seed = 1000;
        for (const Frame &f : Table()) {
            const PackedImage frame = RenderFrame(f, seed++);
            EXPECT_TRUE(out.emplace(f.name, Hex(DigestOf(frame))).second) << "two frames named " << f.name;
        }
        return out;
    }();
    return digests;
}

std::map<std::string, std::string> ReadDigestFile(const std::string &path, std::string *error) {
    std::map<std::string, std::string> digests;
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return digests;
    }
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, digest;
        if (!(fields >> name >> digest) || digest.size() != 16) {
            *error = path + ": malformed line '" + line + "'";
            return {};
        }
        digests[name] = digest;
    }
    return digests;
}

TEST(FrameDigests, EveryFrameOfTheTableRendersAndTheFramesDiffer) {
    const auto &digests = Digests();
    EXPECT_EQ(digests.size(), Table().size());
    // A frame that came out the same as another would hide a setting that never reached the pixels; only the
    // damaged frames may coincide with each other (their clamped values can meet).
    std::map<std::string, std::string> first_with;
    for (const auto &[name, digest] : digests) {
        if (name.find("damaged") != std::string::npos) continue;
        const auto [at, fresh] = first_with.emplace(digest, name);
        EXPECT_TRUE(fresh) << name << " has the same pixels as " << at->second;
    }
}

// Writes the table of digests where the build keeps it, for another build to compare with.
TEST(FrameDigests, TableIsWrittenForOtherBuildsToCompare) {
    const std::string path = VELLUMBRA_DIGEST_FILE;
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        ASSERT_TRUE(out) << "cannot write " << temporary;
        out << "# Vellumbra frame digests: 64-bit FNV-1a of each frame's output channels (little-endian), from "
               "tests/test_frame_digests.cpp\n";
        for (const auto &[name, digest] : Digests()) out << name << ' ' << digest << '\n';
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << "cannot rename " << temporary << " to " << path;
    std::string error;
    EXPECT_EQ(ReadDigestFile(path, &error), Digests()) << error;
}

#ifdef VELLUMBRA_REFERENCE_DIGESTS
// This build's frames against another build's: every frame of the table, digest for digest.
TEST(FrameDigests, EveryFrameMatchesTheReferenceBuild) {
    std::string error;
    const auto reference = ReadDigestFile(VELLUMBRA_REFERENCE_DIGESTS, &error);
    ASSERT_TRUE(error.empty()) << error << " (the reference build writes it when its tests run)";
    const auto &digests = Digests();
    int different = 0;
    for (const auto &[name, digest] : digests) {
        const auto it = reference.find(name);
        if (it == reference.end()) {
            ADD_FAILURE() << name << ": not in the reference " << VELLUMBRA_REFERENCE_DIGESTS;
            continue;
        }
        if (it->second != digest) ++different;
        EXPECT_EQ(digest, it->second) << name << ": this build's pixels differ from the reference build's";
    }
    for (const auto &[name, digest] : reference) {
        EXPECT_TRUE(digests.count(name)) << name << ": in the reference but not in this build's table";
    }
    EXPECT_EQ(different, 0) << different << " of " << digests.size() << " frames differ";
    std::printf("%zu frames compared with %s: %d differ\n", digests.size(), VELLUMBRA_REFERENCE_DIGESTS, different);
}
#endif

}  // namespace
