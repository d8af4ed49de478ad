// Frames and sequences: frame patterns, one output per frame from its own sources, project depths, seeds, the
// random generator each render thread draws from, the input layer and downsampling.
#include "tests/cli_test.h"

namespace {

using namespace cli_test;

// Each case pairs a name and a frame with the file name expected. '####' and '%04d' pad to four
// digits, and '%d' adds no padding. Frame 1234 under '##' keeps all four digits, so padding sets a
// minimum width. In 'a#/depth_##.png' only the run in the file name is replaced, and the folder's
// '#' stays. Every name but plain.png counts as a pattern, including the one with '#' only in its
// folder.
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
    // Both ends are included, so "10-19" holds 19 - 10 + 1 = 10 frames.
    EXPECT_EQ(r.count(), 10);
    ASSERT_TRUE(vbcli::ParseFrameRange("4", &r, &why));
    EXPECT_EQ(r.count(), 1);
    // Refused: empty text, a missing bound on either side, a range that runs backwards, letters, a
    // third bound and a fraction.
    for (const char *bad : {"", "3-", "-3", "5-2", "a-b", "1-2-3", "1.5-3"})
        EXPECT_FALSE(vbcli::ParseFrameRange(bad, &r, &why)) << bad;
}

// Renders one textured stereogram from projects of 8, 16 and 32 bits per channel, each written as
// an 8-bit file, and requires the three files to match value for value.
TEST_F(CliTest, TextureStereogramIsTheSameInEveryProjectDepth) {
    const int w = 320, h = 120;
    vbcli::WritePicture(path("d.png"), sceneDepth(w, h), 8);
    Picture tex(64, 48, 4, 8);
    // The fixed seed 11 makes the texture the same on every run, so a failure repeats.
    std::mt19937 rng(11);
    for (float &v : tex.data) v = float(rng() % 256) / 255.0f;
    // Rows 0 to 9 of the texture get alpha zero, and these rows are what give the output its alpha
    // channel, checked below.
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
    // Row 60 is the middle of the 120 rows. Collecting the distinct pixel values along it tells a
    // textured picture with many colours from dots of few values.
    for (int x = 0; x < w; ++x) colours.insert(std::vector<float>(outs[0].at(x, 60), outs[0].at(x, 60) + outs[0].channels));
    ASSERT_GT(colours.size(), 20u) << "the 8-bit project's output is not a textured stereogram";
    EXPECT_EQ(outs[0].channels, 4) << "transparent texture pixels must give transparent output";
    for (std::size_t i = 1; i < outs.size(); ++i) {
        ASSERT_EQ(outs[i].channels, outs[0].channels) << i;
        // The float data are compared exactly: the 16- and 32-bit projects must round to the very
        // same 8-bit values as the 8-bit one.
        EXPECT_TRUE(outs[i].data == outs[0].data) << (i == 1 ? "16" : "32") << "-bit project differs from 8-bit";
    }
    // Without --out-bits the file follows the project.
    RunResult r = run({"render", path("d.png"), "--texture", path("t.png"), "--bit-depth", "16", "-o", path("deep.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(vbcli::ReadPicture(path("deep.png")).bits, 16);
}

// Each of three depth maps holds one near disk of value 220 and radius 35 at its own centre.
// Rendering them as a sequence and decoding each output must show near depth only inside that
// frame's disk.
TEST_F(CliTest, SequenceWritesEachFrameFromItsOwnDepth) {
    const int w = 320, h = 120, period = 60;
    // Index 0 is unused so that frame numbers index the array directly. Centres 70 apart with
    // radius 35 keep the disks from overlapping.
    const int centres[] = {0, 90, 160, 230};  // frame i's disk, frames 1..3
    // The files are named depth.0001.png to depth.0003.png, matching the '####' pattern given to
    // render.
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
    // Only frames 1 to 3 are written, with nothing before or after the range.
    EXPECT_FALSE(fs::exists(path("out.0000.png")));
    EXPECT_FALSE(fs::exists(path("out.0004.png")));
    for (int f = 1; f <= 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        std::string out = path("out.000" + std::to_string(f) + ".png");
        ASSERT_TRUE(fs::exists(out));
        // decode is given the same period that render used.
        RunResult d = run({"decode", out, "-o", path("dec.png"), "--period", std::to_string(period)});
        ASSERT_EQ(d.code, 0) << describe(d);
        Picture dec = vbcli::ReadPicture(path("dec.png"));
        // Inside this frame's disk the decoded depth is near; inside the other frames' disks it is far.
        for (int g = 1; g <= 3; ++g) {
            int near = 0, total = 0;
            // Scans the 41 by 41 square around each disk's centre and keeps only points within
            // radius 20 (20² = 400). That circle lies well inside the drawn radius of 35, so edge
            // pixels do not count.
            for (int y = h / 2 - 20; y <= h / 2 + 20; ++y)
                for (int x = centres[g] - 20; x <= centres[g] + 20; ++x)
                    if ((x - centres[g]) * (x - centres[g]) + (y - h / 2) * (y - h / 2) <= 400 && dec.at(x, y)[1] > 0.5f) {
                        ++total;
                        near += dec.at(x, y)[0] > 0.5f;
                    }
            // The radius-20 circle holds about 1257 pixels (π × 400), so more than 600 requires
            // about half of them to pass the second-channel test.
            ASSERT_GT(total, 600) << "disk of frame " << g;
            // At least 90% must be near in the frame's own disk, and under 10% in the other two,
            // where this frame's depth map is 0.
            if (g == f) EXPECT_GT(near, total * 0.9) << "own disk";
            else EXPECT_LT(near, total * 0.1) << "disk of frame " << g;
        }
    }
}

// With one thread, the same --seed must reproduce identical dots, and a different seed must change
// them.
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
    // The depth maps and the --seed are the same, so the outputs can differ only through what each
    // frame's generator draws.
    EXPECT_FALSE(vbcli::ReadPicture(path("o.0001.png")).data == vbcli::ReadPicture(path("o.0002.png")).data);
}

// What glibc's rand() draws after srand(seed), from a generator state of the test's own.
std::vector<int> glibcDraws(unsigned seed, int n) {
    // A 128-byte state is the size glibc's rand() uses by default, so initstate_r selects the same
    // generator type. The state lives on this function's stack, so nothing is shared with rand().
    char state[128] = {};
    random_data data{};
    initstate_r(seed, state, sizeof state, &data);
    std::vector<int> values(static_cast<std::size_t>(n));
    for (int &v : values) {
        std::int32_t r = 0;
        // random_r returns each draw through the pointer as an int32_t, which is copied into the
        // int result.
        random_r(&data, &r);
        v = r;
    }
    return values;
}

std::vector<int> randDraws(int n) {
    std::vector<int> values(static_cast<std::size_t>(n));
    // Draws from the calling thread's rand(), which is the generator SeedThreadRandom is expected
    // to seed.
    for (int &v : values) v = std::rand();
    return values;
}

// Each block draws on a fresh std::thread, so that thread's generator starts untouched by earlier
// draws in the test process.
TEST(CliThreadRandom, EveryThreadDrawsGlibcsSequenceForItsOwnSeed) {
    constexpr int kDraws = 100000;
    std::vector<int> unseeded;
    std::thread([&] { unseeded = randDraws(kDraws); }).join();
    // C's rand() called without srand behaves as after srand(1), so an unseeded thread must give
    // the seed-1 sequence.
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
    // The seeds 3 and 4 differ, so each thread can be checked against its own sequence. std::ref
    // lets each thread fill one of the test's vectors.
    std::thread a(drawAtOnce, 3u, std::ref(first)), b(drawAtOnce, 4u, std::ref(second));
    a.join();
    b.join();
    EXPECT_TRUE(first == glibcDraws(3, kDraws));
    EXPECT_TRUE(second == glibcDraws(4, kDraws));
}

TEST(CliThreadRandom, SeedsAcrossTheWholeRangeStartGlibcsSequence) {
    // srand takes the same steps for every seed; seeds spread over all 32-bit words, and those beside the edges of
    // Park and Miller's modulus and of the signed range, each checked over their first three blocks of draws.
    std::vector<unsigned> seeds = {2u,          16807u,      0x7FFFFFFEu, 0x80000001u, 0xFFFFFFFEu,
                                   0xFFFF0000u, 0x7FFFFFFDu, 0x40000000u, 0xC0000000u, 0x9E3779B9u};
    // Adds 20000 seeds from a linear congruential step starting at 12345, which spreads them over
    // all 32-bit values. Unsigned arithmetic wraps, and that wrapping is defined.
    for (unsigned i = 0, s = 12345u; i < 20000; ++i) seeds.push_back(s = s * 1664525u + 1013904223u);
    constexpr int kDraws = 300;
    // All seeding happens on one spawned thread. Each SeedThreadRandom call must restart that
    // thread's sequence, whatever the thread drew before.
    std::thread([&] {
        for (unsigned seed : seeds) {
            vbcli::SeedThreadRandom(seed);
            const std::vector<int> drawn = randDraws(kDraws);
            // Stops at the first mismatching seed, so a fault is reported once rather than for
            // thousands of seeds.
            if (drawn != glibcDraws(seed, kDraws)) {
                ADD_FAILURE() << "seed " << seed;
                return;
            }
        }
    }).join();
}

// Loads the effect module and renders its random dots on separate threads, checking that each
// render follows only the seed of its own thread.
TEST(CliThreadRandom, TheLoadedEffectDrawsFromItsRenderThreadsGenerator) {
    const std::unique_ptr<vbhost::Module> module = vbcli::LoadPlugin(VELLUMBRA_PLUGIN_PATH);
    const vbhost::PackedImage depth = vbcli::ToPacked8(sceneDepth(240, 80));
    // Renders random dots on a thread of its own seeded with `seed`; with `disturb`, another thread draws from
    // rand() between the seeding and the render.
    auto render = [&](unsigned seed, bool disturb) {
        std::vector<unsigned char> bytes;
        std::thread([&] {
            vbcli::SeedThreadRandom(seed);
            // The disturbing thread is joined before the render, so its 1000 draws fall between
            // seeding and rendering. With a shared rand() they would shift the dots.
            if (disturb) std::thread([] { randDraws(1000); }).join();
            auto host = vbcli::MakeEffectHost(*module, vbhost::Depth::k8);
            // The input layer is an empty packed image of the depth map's size, and the depth map
            // itself goes to the PARAM_DEPTH_LAYER parameter.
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
    // Four bytes per pixel for 240 × 80 pixels, 76800 bytes in all.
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

    // Without -o, the output goes to the default name read below.
    RunResult r = run({"render", path("d.png"), "--input", path("in.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    Picture out = vbcli::ReadPicture(path("d.stereogram.png"));  // the default output name
    // The 440x200 input is larger than the 400x160 depth map, and the output takes the input's
    // size.
    ASSERT_EQ(out.width, 440);
    ASSERT_EQ(out.height, 200);
    ASSERT_EQ(out.channels, 2) << "black and white dots, partly transparent: written as grey and alpha";
    EXPECT_EQ(out.at(430, 190)[1], 0.0f) << "beyond the depth map the output keeps the host's empty pixels";
    EXPECT_EQ(out.at(200, 80)[1], 1.0f) << "the stereogram is opaque";

    // --downsample 2 halves 400x160 to 200x80, and the period of 80 given at full size is expected
    // to become 40 in the smaller output.
    r = run({"render", path("d.png"), "--downsample", "2", "--period", "80", "-o", path("half.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    Picture half = vbcli::ReadPicture(path("half.png"));
    EXPECT_EQ(half.width, 200);
    EXPECT_EQ(half.height, 80);
    RunResult d = run({"decode", path("half.png"), "-o", path("dec.png")});
    ASSERT_EQ(d.code, 0) << describe(d);
    // decode runs without --period here, so the period it reports is the one it finds itself.
    EXPECT_NEAR(parsePeriod(d.out), 40.0, 1.0) << "the period scales with the resolution: " << d.out;
}

}  // namespace
