// The stereogram generator inside the stand-in host: bit depths, placement, narrow pictures, the working
// texture, bad record values, and every host resource released whichever host call fails.
#include "host/host.h"
#include "render/pixels.h"
#include "render/render_info.h"
#include "synthesis/geometry.h"
#include "synthesis/pattern_sources.h"
#include "render/render_stereogram.h"
#include "synthesis/row_synthesis.h"
#include "test_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vbhost::Depth;
using vbhost::Host;
using vbhost::HostOptions;
using vbhost::Image;

// Labels a depth for failure messages; any value that is neither k8 nor k16 reads as "float".
const char *Name(Depth d) { return d == Depth::k8 ? "8-bit" : d == Depth::k16 ? "16-bit" : "float"; }

using test_pictures::Picture;

// Steps and a slope, with uneven channels so the luminance is a real mean.
Image DepthPicture(int w, int h) {
    // The first array element is alpha, so every pixel is opaque; w must be at least 2 because the
    // slope divides by w - 1.
    return Picture(w, h, [w](int x, int y) {
        // The slope runs from 0 at the left column to 255 at the right; with w = 240, x = 120
        // gives 120 * 255 / 239 = 128.
        int v = (x * 255) / (w - 1);
        // Cells 23 columns wide and 5 rows tall form a grid, and every third cell along a diagonal
        // is flat at 230, so the map has plateaus as well as a ramp.
        if ((x / 23 + y / 5) % 3 == 0) v = 230;
        // Green is 3 below red and blue 5 above, with guards that keep both inside 0..255.
        return std::array<int, 4>{255, v, v > 3 ? v - 3 : v, v < 250 ? v + 5 : v};
    });
}

// Colours that exercise the widening rules (0, 1, 128, 255) and some transparency.
Image TexturePicture(int w, int h) {
    // Includes 0, 1, 128 and 255, the four values checked after the loop in
    // SameStereogramAtEveryDepth.
    static const int levels[] = {0, 1, 128, 255, 77, 200};
    return Picture(w, h, [](int x, int y) {
        // Alpha is 0 wherever x + y is a multiple of 5, and 255 elsewhere; red cycles with x,
        // green along diagonals and blue with y, so a misplaced texture changes the output.
        return std::array<int, 4>{(x + y) % 5 == 0 ? 0 : 255, levels[x % 6], levels[(x + y) % 6], levels[y % 6]};
    });
}

// One host with a depth map, an optional texture and an output pre-filled with a marker colour.
struct Scene {
    // The project depth every world of this scene is converted to.
    Depth depth;
    std::unique_ptr<Host> host;
    // Worlds made through the host and freed in the destructor; the texture pointer stays null
    // when no texture is given.
    PF_EffectWorld *depthWorld = nullptr;
    PF_EffectWorld *textureWorld = nullptr;
    PF_EffectWorld *output = nullptr;
    RenderInfo info;
    // The output's starting content at the scene's depth; comparing against it shows which pixels
    // the generator wrote.
    Image marker;

    // Builds the depth map, the optional texture and the output as host worlds, then fills a
    // render record that points the generator at them.
    Scene(Depth d, const Image &depthMap, int outW, int outH, const Image *texture = nullptr) : depth(d) {
        HostOptions o;
        o.project_depth = d;
        host = std::make_unique<Host>(o);
        // Converting before MakeWorld gives each world the project depth, so one Image drives the
        // 8-bit, 16-bit and float runs.
        depthWorld = host->MakeWorld(vbhost::ConvertImage(depthMap, d));
        if (texture) textureWorld = host->MakeWorld(vbhost::ConvertImage(*texture, d));
        // Alpha 77 differs from the opaque alpha the tests expect in drawn pixels, and the blue
        // and green channels change with x and y.
        marker = vbhost::ConvertImage(
            Picture(outW, outH, [](int x, int y) { return std::array<int, 4>{77, 11, (x * 7) % 256, y % 256}; }), d);
        output = host->MakeWorld(marker);
        // Zeroing first leaves every field not set below at zero, including texture_world when
        // there is no texture.
        std::memset(&info, 0, sizeof info);
        // The record holds copies of the world structs, so a test that swaps scenes must point
        // these at the new scene's worlds.
        info.depth_world = *depthWorld;
        if (textureWorld) info.texture_world = *textureWorld;
        // Baseline settings, which each test overrides where it needs to: pattern 1, contrast 50,
        // texture transform 1, stereogram type 2, period 40, oversampling 1.
        info.pattern = 1;
        info.dot_contrast = 50;
        info.texture_transform = 1;
        info.stereogram_type = 2;
        info.period = 40;
        info.oversampling = 1;
    }
    // Frees the three worlds in the reverse of the order the constructor made them.
    ~Scene() {
        host->FreeWorld(output);
        if (textureWorld) host->FreeWorld(textureWorld);
        host->FreeWorld(depthWorld);
    }

    // Renders; the error returned, or the one thrown by a suite that cannot be acquired.
    A_long Render() {
        // A suite that cannot be acquired arrives as a thrown A_long; turning it into a return
        // lets the fault test compare it with A_Err_MISSING_SUITE like any other error.
        try {
            return RenderStereogram(&host->in_data(), &host->out_data(), output, &info);
        } catch (A_long e) {
            return e;
        }
    }
    // Reads the output back as float ARGB whatever the depth, so one comparison works at all three
    // depths.
    Image Output() const { return host->ReadWorld(*output); }
};

// Exact float equality on every channel, with the sizes checked first.
bool SameImage(const Image &a, const Image &b) { return a.width == b.width && a.height == b.height && a.argb == b.argb; }

// Counts pixels, not channels: a pixel counts once if any of its four floats differs. It walks a's
// size, so b must be at least as large.
int CountDiffering(const Image &a, const Image &b) {
    int n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            n += std::memcmp(a.at(x, y), b.at(x, y), 4 * sizeof(float)) != 0;
    return n;
}

// The 8-bit value v as the generator writes it into an output of depth d.
float Widened(float v, Depth d) {
    const A_u_char c = A_u_char(v);
    const PF_Pixel8 p{c, c, c, c};
    if (d == Depth::k16) return float(ConvertPixel8ToPixel16(p).red);
    if (d == Depth::k32) return ConvertPixel8ToPixel32(p).red;
    return v;
}

// ---------------------------------------------------------------- bit depths

TEST(Adapter, SameStereogramAtEveryDepth) {
    // The depth map and output are both 240 x 24, so every pixel lies inside the map.
    const Image depthMap = DepthPicture(240, 24);
    const Image texture = TexturePicture(37, 19);
    Image eight;
    for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
        // Oversampling 3 runs with stereogram type 1 and oversampling 1 with type 2, so both types
        // are checked at every depth.
        for (int oversampling : {1, 3}) {
            Scene s(d, depthMap, 240, 24, &texture);
            s.info.pattern = 3;
            s.info.texture_transform = 1;
            s.info.oversampling = oversampling;
            s.info.stereogram_type = oversampling == 1 ? 2 : 1;
            ASSERT_EQ(s.Render(), 0);
            EXPECT_TRUE(s.host->ledger().empty()) << Name(d) << ": " << s.host->ledger().describe();
            const Image out = s.Output();
            // 8-bit runs are the reference; only the oversampling-1 run is kept, for the value
            // check after the loop.
            if (d == Depth::k8) {
                if (oversampling == 1) eight = out;
                // The marker's alpha is never 255, so a drawn pixel cannot match it by chance.
                ASSERT_EQ(CountDiffering(out, s.marker), 240 * 24) << "every pixel is drawn";
                continue;
            }
            // The 8-bit render of the same settings, widened channel by channel, is the deep render exactly.
            Scene s8(Depth::k8, depthMap, 240, 24, &texture);
            // Copying the whole record also copies world structs that describe s's worlds, so the
            // next two lines point it at s8's own depth map and texture.
            s8.info = s.info;
            s8.info.depth_world = *s8.depthWorld;
            s8.info.texture_world = *s8.textureWorld;
            ASSERT_EQ(s8.Render(), 0);
            const Image out8 = s8.Output();
            for (size_t i = 0; i < out.argb.size(); ++i) {
                // Channel values are compared in flat order, so any difference in position or
                // channel order also fails.
                ASSERT_EQ(out.argb[i], Widened(out8.argb[i], d))
                    << Name(d) << " oversampling " << oversampling << " channel value " << i;
            }
        }
    }
    // At oversampling 1 every output value is a texture value, so the widening table shows in full.
    std::set<float> values(eight.argb.begin(), eight.argb.end());
    // If 0, 1, 128 and 255 all appear in the 8-bit output, the deep comparisons above covered each
    // widening rule, and the 8-bit run drew pixels of every kind.
    for (float v : {0.0f, 1.0f, 128.0f, 255.0f}) EXPECT_TRUE(values.count(v)) << "value " << v << " drawn";
}

TEST(Adapter, DeepOutputsWidenByTheChannelRules) {
    // A one-colour texture at oversampling 1 paints every output pixel with its exact channels.
    struct Case {
        Depth depth;
        int channel;
        float expected;
    } cases[] = {
        {Depth::k16, 255, 32768.0f}, {Depth::k16, 128, 16448.0f},     {Depth::k16, 1, 128.0f},
        {Depth::k16, 0, 0.0f},       {Depth::k32, 255, 1.0f},         {Depth::k32, 128, 128.0f / 255.0f},
        {Depth::k32, 1, 1.0f / 255.0f}, {Depth::k32, 0, 0.0f},
    };
    for (const auto &c : cases) {
        // Alpha is 255 and red, green and blue all equal c.channel, so any channel of the output
        // can be checked.
        const Image texture = Picture(8, 8, [&](int, int) { return std::array<int, 4>{255, c.channel, c.channel, c.channel}; });
        // A 150 x 4 picture; only row 2 is checked below, and every column of it must be painted.
        Scene s(c.depth, DepthPicture(150, 4), 150, 4, &texture);
        s.info.pattern = 3;
        ASSERT_EQ(s.Render(), 0);
        const Image out = s.Output();
        for (int x = 0; x < 150; ++x) {
            // Index 1 is red; the expected value comes straight from the case table.
            ASSERT_EQ(out.at(x, 2)[1], c.expected) << Name(c.depth) << " channel " << c.channel << " at " << x;
            // The opaque alpha widens by the same rule as 255: 32768 at 16-bit, 1.0 at float.
            ASSERT_EQ(out.at(x, 2)[0], c.depth == Depth::k16 ? 32768.0f : 1.0f) << Name(c.depth) << " alpha at " << x;
        }
    }
}

// The generator's 8-bit output is the row synthesis run on the same depth map and texture: strides, row order and
// the placement of the texture all survive the trip through host worlds with padded rows.
TEST(Adapter, EightBitOutputIsTheRowSynthesis) {
    // A 300-wide map with oversampling 2 and period 55, settings that differ from the scene
    // defaults.
    const Image depthMap = DepthPicture(300, 12);
    const Image texture = TexturePicture(45, 31);
    Scene s(Depth::k8, depthMap, 300, 12, &texture);
    s.info.pattern = 3;
    s.info.oversampling = 2;
    s.info.period = 55;
    ASSERT_EQ(s.Render(), 0);
    const Image out = s.Output();

    // Packs a float image into tight PF_Pixel8 rows, filling alpha, red, green and blue in that
    // order from channels 0..3.
    auto pixels = [](const Image &img) {
        std::vector<PF_Pixel8> p(size_t(img.width) * img.height);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const float *v = img.at(x, y);
                p[size_t(y) * img.width + x] = PF_Pixel8{A_u_char(v[0]), A_u_char(v[1]), A_u_char(v[2]), A_u_char(v[3])};
            }
        return p;
    };
    // The depth map and texture as packed 8-bit arrays, the form the row synthesis reads directly.
    const std::vector<PF_Pixel8> depthPixels = pixels(depthMap), texturePixels = pixels(texture);
    PixelView8 view;
    // A view over the packed texture with rowbytes equal to width * 4, so there is no row padding,
    // unlike the host's worlds.
    view.base = reinterpret_cast<const uint8_t *>(texturePixels.data());
    view.rowbytes = texture.width * 4;
    view.width = texture.width;
    view.height = texture.height;
    // Built from the scene's values: width 300, period 55, oversampling 2 and stereogram type 2,
    // the default left in the record.
    const StereogramGeometry g = ComputeGeometry(300, 55, 2, 2);
    SeparationTable table;
    BuildSeparationTable(g, &table);
    // Pattern 3 and contrast 50, the same values the scene's record carries.
    const PatternSource source(g, 3, ContrastFactor(50), view);
    // The link and colour buffers are sized by the geometry's W and reused for every row.
    std::vector<int32_t> left(g.W), right(g.W);
    std::vector<PF_Pixel8> colors(g.W);
    RowArrays rows;
    rows.leftLink = left.data();
    rows.rightLink = right.data();
    rows.rowColors = colors.data();
    for (int y = 0; y < 12; ++y) {
        // Each row is made from the depth row that starts at y * 300; the colours land in the same
        // array that rows.rowColors points to.
        SynthesizeRow(g, table, &depthPixels[size_t(y) * 300], y, source, rows, colors.data());
        for (int x = 0; x < 300; ++x) {
            const float *v = out.at(x, y);
            const PF_Pixel8 &e = colors[x];
            // Output channel 0 is alpha, then red, green and blue, matching the order the packing
            // lambda filled.
            ASSERT_TRUE(v[0] == e.alpha && v[1] == e.red && v[2] == e.green && v[3] == e.blue)
                << "pixel " << x << "," << y;
        }
    }
}

// ---------------------------------------------------------------- placement

TEST(Adapter, PictureLiesAtTheOriginWithTheDepthMapsSize) {
    struct Case {
        const char *name;
        int dw, dh, ow, oh;
    } cases[] = {
        {"depth map smaller than the output", 150, 20, 200, 31},
        {"depth map wider and taller than the output", 260, 40, 200, 31},
        {"depth map wider, output taller", 260, 10, 200, 31},
    };
    for (Depth d : {Depth::k8, Depth::k32}) {
        for (const auto &c : cases) {
            // No texture is given, so the default pattern 1 draws dots.
            Scene s(d, DepthPicture(c.dw, c.dh), c.ow, c.oh);
            ASSERT_EQ(s.Render(), 0) << c.name;
            EXPECT_TRUE(s.host->ledger().empty()) << c.name << ": " << s.host->ledger().describe();
            const Image out = s.Output();
            for (int y = 0; y < c.oh; ++y)
                for (int x = 0; x < c.ow; ++x) {
                    // ASSERT_NE on two booleans requires exactly one to hold: pixels inside the
                    // map's rectangle are drawn, and every other pixel keeps the marker.
                    const bool inside = x < c.dw && y < c.dh;
                    const bool kept = std::memcmp(out.at(x, y), s.marker.at(x, y), 4 * sizeof(float)) == 0;
                    // In the second case the map is larger than the output, so the whole 200 x 31
                    // output must be drawn.
                    ASSERT_NE(inside, kept) << Name(d) << " " << c.name << " at " << x << "," << y;
                }
        }
    }
}

// With period 100, a width of 107 draws nothing at either oversampling, 108 draws only at
// oversampling 1, 109 draws at oversampling 4, and a single column never draws.
TEST(Adapter, PicturesNarrowerThanOneStripWriteNothing) {
    struct Case {
        int w, oversampling;
        bool drawn;
    } cases[] = {{107, 1, false}, {107, 4, false}, {108, 4, false}, {108, 1, true}, {109, 4, true}, {1, 1, false}};
    for (const auto &c : cases) {
        // The map is at least 2 wide because DepthPicture divides by w - 1.
        Scene s(Depth::k8, DepthPicture(std::max(c.w, 2), 6), c.w, 6);
        s.info.depth_world.width = c.w;  // the 1-wide case uses the left column of a 2-wide map
        s.info.period = 100;
        s.info.oversampling = c.oversampling;
        ASSERT_EQ(s.Render(), 0);
        // Only whether anything was drawn is compared with the expectation; no exact pixel count
        // is required.
        EXPECT_EQ(CountDiffering(s.Output(), s.marker) > 0, c.drawn) << c.w << " wide at " << c.oversampling;
        EXPECT_TRUE(s.host->ledger().empty()) << c.w << " wide: " << s.host->ledger().describe();
    }
}

// ---------------------------------------------------------------- the order of host calls

// The set-up calls in the order the generator makes them, then the releases: row arrays first, then the worlds,
// and the two suites last of all, the later-acquired world suite before the handle suite.
TEST(Adapter, HostCallsInSetUpOrderAndSuitesHeldToTheEnd) {
    // A 64 x 40 texture, so with transform 2 it is resized to the period of 100.
    const Image texture = TexturePicture(64, 40);
    struct Case {
        const char *name;
        int width;
        std::vector<std::string> setUp;
        int handles;             // row arrays, each unlocked and disposed first
        int worlds;              // disposed after the row arrays
        std::vector<std::string> suiteReleases;
    };
    // Three row arrays, each made and then locked.
    const std::vector<std::string> arrays = {"host_new_handle", "host_lock_handle", "host_new_handle",
                                             "host_lock_handle", "host_new_handle", "host_lock_handle"};
    // Takes a by value and appends b, so the inputs stay as they were.
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> narrowRow = {"host_new_handle", "host_lock_handle"};
    // At width 100 with period 100 no strip fits, so set-up stops after the row arrays: no world
    // suite, no pixel-format query and no texture world.
    const Case cases[] = {
        // The texture's 8-bit conversion is a world of its own; the depth map is narrowed a row at a time into
        // a fourth array, so there is neither a world nor a copy for it.
        {"16-bit, resized texture", 220,
         join(join(join({"new_world", "AcquireSuite:PF Handle Suite"}, arrays),
                   {"AcquireSuite:PF World Suite", "PF_GetPixelFormat"}),
              join(narrowRow, {"new_world", "transform_world"})),
         4, 2, {"ReleaseSuite:PF World Suite", "ReleaseSuite:PF Handle Suite"}},
        {"narrower than one strip", 100, join({"new_world", "AcquireSuite:PF Handle Suite"}, arrays),
         3, 1, {"ReleaseSuite:PF Handle Suite"}},
    };
    for (const auto &c : cases) {
        // A 16-bit scene makes the generator convert the texture into a world of its own, as the
        // first case's set-up list shows.
        Scene s(Depth::k16, DepthPicture(c.width, 6), c.width, 6, &texture);
        s.info.pattern = 3;
        s.info.texture_transform = 2;
        s.info.period = 100;
        ASSERT_EQ(s.Render(), 0) << c.name;
        std::vector<std::string> ops;
        for (const auto &call : s.host->calls()) ops.push_back(call.op);

        // Each row array is released by one unlock and one dispose.
        const size_t handleReleases = 2 * size_t(c.handles);
        const size_t releases = handleReleases + size_t(c.worlds) + c.suiteReleases.size();
        // The count must match exactly, so any extra or missing call fails here before the order
        // checks.
        ASSERT_EQ(ops.size(), c.setUp.size() + releases) << c.name;
        EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + long(c.setUp.size())), c.setUp) << c.name;
        auto it = ops.begin() + long(c.setUp.size());
        // A multiset, because only the counts of unlocks and disposes among the array releases are
        // checked, not their order.
        std::multiset<std::string> arrayReleases(it, it + long(handleReleases));
        EXPECT_EQ(arrayReleases.count("host_unlock_handle"), size_t(c.handles)) << c.name;
        EXPECT_EQ(arrayReleases.count("host_dispose_handle"), size_t(c.handles)) << c.name;
        it += long(handleReleases);
        // The arrays must all be released before any world, and worlds only by dispose_world.
        EXPECT_EQ(std::vector<std::string>(it, it + c.worlds), std::vector<std::string>(size_t(c.worlds), "dispose_world"))
            << c.name << ": the worlds after the row arrays";
        it += c.worlds;
        // Whatever follows the worlds must be exactly the suite releases listed, in that order.
        EXPECT_EQ(std::vector<std::string>(it, ops.end()), c.suiteReleases) << c.name << ": the suites last";
    }
}

// ---------------------------------------------------------------- the working texture

TEST(Adapter, TexturePixelsKeepTheirAlpha) {
    // Alpha is 0 and red is 200 throughout, while green varies with x.
    const Image texture = Picture(20, 20, [](int x, int) { return std::array<int, 4>{0, 200, x * 10, 30}; });
    Scene s(Depth::k8, DepthPicture(200, 8), 200, 8, &texture);
    s.info.pattern = 3;
    ASSERT_EQ(s.Render(), 0);
    const Image out = s.Output();
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 200; ++x) {
            // A transparent texture pixel stays transparent in the output; the generator does not
            // force alpha to opaque.
            ASSERT_EQ(out.at(x, y)[0], 0.0f) << x << "," << y;
            ASSERT_EQ(out.at(x, y)[1], 200.0f) << x << "," << y;
        }
}

TEST(Adapter, ResizedTextureFlatterThanOneRowStillDraws) {
    // 1000 x 2 scaled to a period of 40 would be 40 x 0.08: it gets one row instead of failing to be made.
    const Image texture = Picture(1000, 2, [](int x, int) { return std::array<int, 4>{255, x % 256, 9, 9}; });
    for (Depth d : {Depth::k8, Depth::k16}) {
        Scene s(d, DepthPicture(200, 8), 200, 8, &texture);
        s.info.pattern = 3;
        s.info.texture_transform = 2;
        ASSERT_EQ(s.Render(), 0);
        EXPECT_EQ(CountDiffering(s.Output(), s.marker), 200 * 8) << Name(d);
        EXPECT_TRUE(s.host->ledger().empty()) << Name(d) << ": " << s.host->ledger().describe();
        int made = 0;
        // Counts only new_world calls that succeeded, so the check below needs at least one real
        // working world.
        for (const auto &call : s.host->calls()) made += call.op == "new_world" && call.result == PF_Err_NONE;
        EXPECT_GE(made, 1) << Name(d) << ": the texture's working world";
    }
}

TEST(Adapter, TextureChoiceWithoutTextureLeavesOutput) {
    // No texture world is given, so texture_world stays zeroed from the constructor.
    Scene s(Depth::k8, DepthPicture(200, 8), 200, 8);
    s.info.pattern = 3;
    ASSERT_EQ(s.Render(), 0);
    // Choosing the texture pattern without a texture returns no error, writes nothing and holds
    // nothing.
    EXPECT_TRUE(SameImage(s.Output(), s.marker));
    EXPECT_TRUE(s.host->ledger().empty()) << s.host->ledger().describe();
}

// ---------------------------------------------------------------- bad record values

TEST(Adapter, BadRecordValuesAreClampedNotTrusted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::function<void(RenderInfo &)> spoil;
        std::function<void(RenderInfo &)> same;  // the valid settings it must render like (texture: deterministic)
    } cases[] = {
        {"period NaN", [&](RenderInfo &i) { i.period = nan; }, [](RenderInfo &i) { i.period = 10; }},
        {"period -inf", [&](RenderInfo &i) { i.period = -inf; }, [](RenderInfo &i) { i.period = 10; }},
        {"period 3", [](RenderInfo &i) { i.period = 3; }, [](RenderInfo &i) { i.period = 10; }},
        {"oversampling 0", [](RenderInfo &i) { i.oversampling = 0; }, [](RenderInfo &i) { i.oversampling = 1; }},
        {"oversampling -5", [](RenderInfo &i) { i.oversampling = -5; }, [](RenderInfo &i) { i.oversampling = 1; }},
        {"oversampling INT_MAX", [](RenderInfo &i) { i.oversampling = INT_MAX; },
         [](RenderInfo &i) { i.oversampling = 10; }},
        {"type 0", [](RenderInfo &i) { i.stereogram_type = 0; }, [](RenderInfo &i) { i.stereogram_type = 2; }},
        {"transform 7", [](RenderInfo &i) { i.texture_transform = 7; }, [](RenderInfo &i) { i.texture_transform = 1; }},
    };
    const Image texture = TexturePicture(30, 30);
    for (const auto &c : cases) {
        // Index 0 holds the spoiled render and index 1 the valid one, each from a fresh scene.
        Image outputs[2];
        for (int k = 0; k < 2; ++k) {
            Scene s(Depth::k8, DepthPicture(320, 6), 320, 6, &texture);
            s.info.pattern = 3;
            (k == 0 ? c.spoil : c.same)(s.info);
            ASSERT_EQ(s.Render(), 0) << c.name;
            EXPECT_TRUE(s.host->ledger().empty()) << c.name << ": " << s.host->ledger().describe();
            outputs[k] = s.Output();
        }
        EXPECT_TRUE(SameImage(outputs[0], outputs[1])) << c.name;
    }
    // Values without a valid twin to compare with: they must render without harm, opaque random dots.
    struct Wild {
        const char *name;
        std::function<void(RenderInfo &)> spoil;
    } wild[] = {
        {"period +inf", [&](RenderInfo &i) { i.period = inf; }},
        {"period 1e12", [](RenderInfo &i) { i.period = 1e12; }},
        {"pattern 0", [](RenderInfo &i) { i.pattern = 0; }},
        {"pattern 99", [](RenderInfo &i) { i.pattern = 99; }},
        {"contrast NaN", [&](RenderInfo &i) { i.pattern = 2, i.dot_contrast = nan; }},
        {"contrast 1e9", [](RenderInfo &i) { i.pattern = 2, i.dot_contrast = 1e9; }},
        {"contrast -50", [](RenderInfo &i) { i.pattern = 2, i.dot_contrast = -50; }},
    };
    for (const auto &c : wild) {
        // No texture is given, so these runs draw dots whatever the pattern value.
        Scene s(Depth::k8, DepthPicture(320, 6), 320, 6);
        c.spoil(s.info);
        ASSERT_EQ(s.Render(), 0) << c.name;
        EXPECT_TRUE(s.host->ledger().empty()) << c.name << ": " << s.host->ledger().describe();
        const Image out = s.Output();
        // Whether anything should be drawn is worked out from the period after spoiling, with
        // oversampling 1 and type 2, the defaults these runs keep.
        const bool drawable = ComputeGeometry(320, s.info.period, 1, 2).drawable();
        EXPECT_EQ(CountDiffering(out, s.marker) > 0, drawable) << c.name;
        // When the picture is drawable, every pixel of row 3 must be fully opaque.
        for (int x = 0; x < 320 && drawable; ++x) ASSERT_EQ(out.at(x, 3)[0], 255.0f) << c.name << " at " << x;
    }
}

// ---------------------------------------------------------------- failing host calls

struct FaultScenario {
    const char *name;
    Depth depth;
    int pattern, transform;
};

// Gives every run a fresh host with no faults or recorded calls, and the same 220 x 10 map,
// texture and settings, so a clean run and a faulted run can be compared.
std::unique_ptr<Scene> MakeScenario(const FaultScenario &f, const Image &texture) {
    auto s = std::make_unique<Scene>(f.depth, DepthPicture(220, 10), 220, 10, &texture);
    s->info.pattern = f.pattern;
    s->info.texture_transform = f.transform;
    s->info.oversampling = 2;
    return s;
}

// Calls that hand something back to the host; "ReleaseSuite" is matched as a prefix because suite
// names follow it.
bool IsRelease(const std::string &op) {
    return op == "dispose_world" || op == "host_unlock_handle" || op == "host_dispose_handle" ||
           op.rfind("ReleaseSuite", 0) == 0;
}

TEST(Adapter, EveryFailingHostCallLeavesNothingHeld) {
    const Image texture = TexturePicture(64, 40);
    const FaultScenario scenarios[] = {
        {"16-bit, resized texture", Depth::k16, 3, 2},
        {"float, cropped texture", Depth::k32, 3, 1},
        {"8-bit, cropped texture", Depth::k8, 3, 1},
        {"8-bit, coloured dots", Depth::k8, 2, 1},
    };
    for (const auto &f : scenarios) {
        // The clean run's call list decides which calls are made to fail below.
        std::vector<vbhost::CallRecord> clean;
        Image cleanOutput;
        {
            auto s = MakeScenario(f, texture);
            ASSERT_EQ(s->Render(), 0) << f.name;
            ASSERT_TRUE(s->host->ledger().empty()) << f.name << ": " << s->host->ledger().describe();
            clean = s->host->calls();
            cleanOutput = s->Output();
        }
        // Counts each op as it is met, so nth picks out this particular call, for example the
        // second host_lock_handle.
        std::map<std::string, int> seen;
        for (const auto &call : clean) {
            const int nth = ++seen[call.op];
            std::ostringstream name;
            name << f.name << ": " << call.op << " #" << nth << " fails";
            auto s = MakeScenario(f, texture);
            // Only that one call of the op returns the error; earlier and later calls succeed.
            s->host->AddFault(vbhost::Fault{call.op, nth, PF_Err_INTERNAL_STRUCT_DAMAGED});
            const A_long err = s->Render();
            const Image out = s->Output();
            // A failed release comes after drawing, so the render still reports success.
            if (IsRelease(call.op)) {
                // The host refused to take something back; the picture is still complete.
                EXPECT_EQ(err, 0) << name.str();
                // Only texture scenarios also require the picture to equal the clean run; for the
                // dot scenario only the error code is checked.
                if (f.pattern == 3) {
                    EXPECT_TRUE(SameImage(out, cleanOutput)) << name.str();
                }
                continue;
            }
            // Whatever set-up step fails, everything acquired before it must be released again.
            EXPECT_TRUE(s->host->ledger().empty()) << name.str() << ": " << s->host->ledger().describe();
            EXPECT_TRUE(SameImage(out, s->marker)) << name.str() << ": a failed set-up writes nothing";
            // A failed suite acquisition is reported as a missing suite, with this message placed
            // in return_msg.
            if (call.op.rfind("AcquireSuite", 0) == 0) {
                EXPECT_EQ(err, A_Err_MISSING_SUITE) << name.str();
                EXPECT_STREQ(s->host->out_data().return_msg, "Not able to acquire AEFX Suite.") << name.str();
            } else if (call.op == "host_new_handle" || call.op == "host_lock_handle") {
                EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY) << name.str() << ": row arrays it cannot have";
            } else {
                // The frame was not drawn: the host must hear so, not take the untouched output for it.
                EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED) << name.str();
            }
        }
        // The set-up steps the scenario must have gone through, so the loop above covered them.
        std::set<std::string> ops;
        // The clean run's ops as a set; the checks below test which kinds of call it made.
        for (const auto &call : clean) ops.insert(call.op);
        for (const char *op : {"host_new_handle", "host_lock_handle", "PF_GetPixelFormat",
                               "AcquireSuite:PF Handle Suite", "AcquireSuite:PF World Suite"}) {
            EXPECT_TRUE(ops.count(op)) << f.name << " calls " << op;
        }
        // Only a texture takes worlds, and the host copies only a cropped one: the depth map's rows are read
        // where the host keeps them.
        EXPECT_EQ(ops.count("new_world") > 0, f.pattern == 3) << f.name;
        // Counts every host copy the clean run made.
        const auto copies =
            std::count_if(clean.begin(), clean.end(), [](const vbhost::CallRecord &c) { return c.op == "copy"; });
        // Exactly one copy, and only for a cropped texture (transform 1); dots and a resized
        // texture make none.
        EXPECT_EQ(copies, f.pattern == 3 && f.transform == 1 ? 1 : 0) << f.name;
        // A resized texture must go through the host's transform call.
        if (f.transform == 2) {
            EXPECT_TRUE(ops.count("transform_world")) << f.name;
        }
    }
}

}  // namespace
