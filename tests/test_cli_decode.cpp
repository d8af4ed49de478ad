// Renders checked by decoding them, and the decoder's own confidence: depth recovered, finer steps with
// oversampling, only clear matches counted.
#include "tests/cli_test.h"

namespace {

using namespace cli_test;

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

// Thin bars on a dark ground, and a horizontal stroke three rows high at a depth of its own, which the rows that
// find the band of separations pass by. Told nothing, in either mode, the stroke decodes, and at a depth that is
// not the ground's: the band's missed rows are matched again beside it, up or down as the depth lies.
TEST_F(CliTest, DecoderFindsAStrokeTheBandMissed) {
    const int w = 640, h = 240, stroke = 168;
    const int bars[] = {200, 260, 320};
    Picture depth = depthMap(w, h, [&](int x, int y) {
        if (std::abs(y - stroke) < 2) return 180;
        for (int i = 0; i < 3; ++i)
            if (std::abs(x - bars[i]) < 1 + i) return 220;
        return 30;
    });
    vbcli::WritePicture(path("bars.png"), depth, 8);
    for (const char *mode : {"divergence", "convergence"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(run({"render", path("bars.png"), "-o", path("st.png"), "--mode", mode, "--period", "140", "--pattern",
                       "dots", "--quiet"}).code, 0);
        RunResult d = run({"decode", path("st.png"), "-o", path("dec.png")});
        ASSERT_EQ(d.code, 0) << describe(d);
        const Picture dec = vbcli::ReadPicture(path("dec.png"));
        // The stroke's middle row and a row of ground, away from the sides (no partner there) and from the bars
        // (pixels one eye cannot see beside them).
        std::size_t considered = 0;
        auto decodedOf = [&](int y) {
            std::vector<float> grey;
            considered = 0;
            for (int x = 90; x < w - 90; ++x) {
                bool beside = false;
                for (int b : bars) beside = beside || std::abs(x - b) < 40;
                if (beside) continue;
                ++considered;
                if (dec.at(x, y)[1] >= 0.5f) grey.push_back(dec.at(x, y)[0]);
            }
            return grey;
        };
        std::vector<float> on = decodedOf(stroke), off = decodedOf(stroke - 20);
        ASSERT_GE(on.size(), considered * 6 / 10) << "the stroke decodes";
        ASSERT_GE(off.size(), considered * 9 / 10);
        std::nth_element(on.begin(), on.begin() + long(on.size() / 2), on.end());
        std::nth_element(off.begin(), off.begin() + long(off.size() / 2), off.end());
        EXPECT_GT(std::fabs(on[on.size() / 2] - off[off.size() / 2]), 20.0f / 255.0f) << "at a depth of its own";
    }
}

}  // namespace
