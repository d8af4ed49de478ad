// The decoder's pieces on stereograms made here (each pixel copies the one a separation to its left), and on
// pictures that are not stereograms: the band of separations, the matching of rows, the mode and the share.
#include "cli/decode/decode.h"
#include "cli/decode/matching.h"
#include "cli/decode/period.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using vbdecode::Planes8;

// A random-dot stereogram: pixel x of row y copies pixel x - sep(x, y) when there is one, else draws a dot.
// Three colour planes, opaque.
Planes8 stereogram(int w, int h, const std::function<int(int, int)> &sep, unsigned seed = 1) {
    Planes8 p;
    p.width = w, p.height = h;
    for (auto &c : p.colour) c.assign(std::size_t(w) * std::size_t(h), 0);
    p.opaque.assign(std::size_t(w) * std::size_t(h), 1);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int s = sep(x, y);
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            for (auto &c : p.colour) c[i] = x - s >= 0 ? c[i - std::size_t(s)] : std::uint8_t(rng() & 1 ? 255 : 0);
        }
    return p;
}

Planes8 picture(int w, int h, const std::function<int(int, int)> &grey) {
    Planes8 p;
    p.width = w, p.height = h;
    for (auto &c : p.colour) c.resize(std::size_t(w) * std::size_t(h));
    p.opaque.assign(std::size_t(w) * std::size_t(h), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (auto &c : p.colour) c[std::size_t(y) * std::size_t(w) + std::size_t(x)] = std::uint8_t(grey(x, y));
    return p;
}

// Far background at 60 pixels, a near square at 44 and a slope from 48 to 56 across its lower part.
int scene(int x, int y) {
    if (x >= 140 && x < 230 && y >= 30 && y < 90) return 44;
    if (y >= 110 && y < 150 && x >= 60) return 48 + (x - 60) * 9 / 300;
    return 60;
}

double shareFound(const std::vector<float> &sep) {
    std::size_t n = 0;
    for (float v : sep) n += v >= 0.0f ? 1u : 0u;
    return double(n) / double(sep.size());
}

TEST(DecodeBand, HoldsEverySeparationOfTheStereogramAndNoMultiple) {
    const Planes8 st = stereogram(360, 160, scene);
    const vbdecode::SeparationBand band = vbdecode::FindSeparationBand(st, 2);
    ASSERT_TRUE(band.found);
    EXPECT_FALSE(band.stripes);
    EXPECT_LE(band.lo, 44);
    EXPECT_GE(band.hi, 60);
    EXPECT_LT(band.hi, 88) << "twice the nearest separation, which chains of two pairs also match, is outside";
}

TEST(DecodeBand, FindsNothingWherePicturesDoNotRepeat) {
    std::mt19937 rng(4);
    struct Case {
        const char *name;
        Planes8 picture;
        bool stripes;
    };
    const Case cases[] = {
        {"noise", picture(300, 120, [&](int, int) { return int(rng() % 256); }), false},
        {"flat", picture(300, 120, [](int, int) { return 128; }), false},
        {"shading with grain", picture(300, 120, [&](int x, int y) {
             return int(128 + 60 * std::sin(x / 31.0) * std::cos(y / 17.0)) + int(rng() % 9) - 4; }), false},
        {"upright stripes", picture(300, 120, [](int x, int) { return (x / 7) % 2 ? 255 : 0; }), true},
        {"leaning stripes", picture(300, 120, [](int x, int y) { return ((x + y / 3) / 9) % 2 ? 230 : 20; }), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const vbdecode::SeparationBand band = vbdecode::FindSeparationBand(c.picture, 1);
        EXPECT_FALSE(band.found);
        EXPECT_EQ(band.stripes, c.stripes);
    }
}

TEST(DecodeMatching, FollowsSlopesAndJumpsAndFindsNothingInNoise) {
    const int w = 360, h = 160;
    const Planes8 st = stereogram(w, h, scene);
    vbdecode::MatchOptions opt;
    opt.smin = 40, opt.smax = 66;
    const std::vector<float> sep = vbdecode::MatchRows(st, opt);
    // Pixels whose pair lies wholly in one depth's pixels (the far strip's width in from the left side).
    int considered = 0, found = 0, close = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 70; x < w - 35; ++x) {
            const float s = sep[std::size_t(y) * std::size_t(w) + std::size_t(x)];
            bool plain = true;  // the same separation over the whole pair, as a jump does not give
            for (int t = x - 32; t <= x + 32 && plain; ++t) plain = std::abs(scene(t, y) - scene(x, y)) <= 1;
            if (!plain) continue;
            ++considered;
            if (s < 0.0f) continue;
            ++found;
            // The pair centred on x ends at x + s / 2, the pixel that copied the other.
            const int right = x + int(s) / 2;
            close += std::fabs(s - float(scene(right, y))) <= 0.5f ? 1 : 0;
        }
    ASSERT_GT(considered, w * h / 3);
    EXPECT_GE(found, considered * 0.95) << found << " of " << considered;
    EXPECT_GE(close, found * 0.99) << close << " of " << found << " within half a pixel";

    // On one thread and on three, the same.
    opt.threads = 1;
    const std::vector<float> one = vbdecode::MatchRows(st, opt);
    opt.threads = 3;
    EXPECT_TRUE(one == vbdecode::MatchRows(st, opt));

    std::mt19937 rng(8);
    const Planes8 noise = picture(w, h, [&](int, int) { return int(rng() % 2) * 255; });
    EXPECT_LT(shareFound(vbdecode::MatchRows(noise, opt)), 0.01);
}

TEST(DecodeMatching, LeavesTransparentPixelsAndTheSideTheFarPairsCannotReach) {
    const int w = 300, h = 60;
    Planes8 st = stereogram(w, h, [](int, int) { return 50; });
    for (int y = 0; y < h; ++y)
        for (int x = 200; x < w; ++x) st.opaque[std::size_t(y) * std::size_t(w) + std::size_t(x)] = 0;
    st.any_transparent = true;
    vbdecode::MatchOptions opt;
    opt.smin = 40, opt.smax = 60;
    const std::vector<float> sep = vbdecode::MatchRows(st, opt);
    for (int y = 2; y < h - 2; ++y) {
        for (int x = 0; x < 30; ++x) EXPECT_LT(sep[std::size_t(y) * std::size_t(w) + std::size_t(x)], 0.0f) << x;
        for (int x = 180; x < w; ++x) EXPECT_LT(sep[std::size_t(y) * std::size_t(w) + std::size_t(x)], 0.0f) << x;
        for (int x = 40; x < 160; ++x) EXPECT_NEAR(sep[std::size_t(y) * std::size_t(w) + std::size_t(x)], 50.0f, 0.5f) << x;
    }
}

TEST(DecodeMode, TheFarEndIsWhereTheBackgroundsPlateauSits) {
    std::vector<float> high(1000, 60.0f), low(1000, 40.0f);
    for (int i = 0; i < 300; ++i) high[std::size_t(i)] = 40.0f + float(i % 20), low[std::size_t(i)] = 41.0f + float(i % 20);
    const vbdecode::ModeGuess far_high = vbdecode::GuessFarEnd(high), far_low = vbdecode::GuessFarEnd(low);
    EXPECT_TRUE(far_high.far_is_high);
    EXPECT_FALSE(far_low.far_is_high);
    EXPECT_GE(far_high.sureness, 0.5);
    EXPECT_GE(far_low.sureness, 0.5);
    EXPECT_EQ(vbdecode::GuessFarEnd(std::vector<float>(100, 50.0f)).sureness, 0.0) << "one depth tells nothing";
}

// The share printed counts the stereogram's own pixels: a picture half transparent, fully decoded where opaque,
// is not reported as half decoded.
TEST(DecodeShare, CountsOnlyTheStereogramsPixels) {
    const int w = 360, h = 40;
    const Planes8 st = stereogram(w, h, [](int, int) { return 60; });
    vbcli::Picture pic(w, h * 2, 4, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *px = pic.at(x, y);
            for (int c = 0; c < 3; ++c) px[c] = float(st.row(c, y)[x]) / 255.0f;
            px[3] = 1.0f;
        }
    vbcli::DecodeOptions opt;
    opt.period = 55, opt.mode = vbcli::ViewingMode::kDivergence, opt.oversampling = 1;
    const vbcli::DecodeResult r = vbcli::DecodeStereogram(pic, opt);
    EXPECT_EQ(r.stereogram_pixels, std::int64_t(w) * h);
    EXPECT_GT(r.decoded_share, 0.6) << "the left strip, without partners, aside";
    std::int64_t decoded = 0;
    for (int y = 0; y < 2 * h; ++y)
        for (int x = 0; x < w; ++x) decoded += r.depth.at(x, y)[1] > 0.5f ? 1 : 0;
    EXPECT_EQ(decoded, std::int64_t(std::llround(r.decoded_share * double(r.stereogram_pixels))));
    EXPECT_FALSE(r.mode_estimated);
}

}  // namespace

namespace {

// A picture that repeats every `period` pixels, a fraction included: a smooth random wave sampled at whole pixels,
// as oversampling and blur leave a stereogram's pattern. Its pairs at the whole separations either side of the
// period both match partly; only the placement between them finds the period.
Planes8 fractionalRepeat(int w, int h, double period, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0.0, 6.2831853), amp(10.0, 22.0);
    Planes8 p;
    p.width = w, p.height = h;
    p.opaque.assign(std::size_t(w) * std::size_t(h), 1);
    for (auto &plane : p.colour) {
        plane.resize(std::size_t(w) * std::size_t(h));
        double a[9], ph[9];
        for (int k = 1; k <= 8; ++k) a[k] = amp(rng), ph[k] = phase(rng);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double v = 128.0;
                for (int k = 1; k <= 8; ++k) v += a[k] / k * 2.0 * std::cos(6.2831853 * k * x / period + ph[k] + 0.05 * y);
                plane[std::size_t(y) * std::size_t(w) + std::size_t(x)] = std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
            }
    }
    return p;
}

TEST(DecodeMatching, PlacesSeparationsBetweenWholePixels) {
    for (double period : {50.3, 50.5, 50.8, 61.2}) {
        SCOPED_TRACE(period);
        const int w = 360, h = 40;
        const Planes8 st = fractionalRepeat(w, h, period, 11);
        vbdecode::MatchOptions opt;
        opt.smin = int(period) - 8, opt.smax = int(period) + 8;
        const std::vector<float> sep = vbdecode::MatchRows(st, opt);
        int found = 0, close = 0;
        for (float s : sep) {
            if (s < 0.0f) continue;
            ++found;
            close += std::fabs(s - float(period)) <= 0.2f ? 1 : 0;
        }
        ASSERT_GT(found, w * h / 3);
        EXPECT_GE(close, found * 0.9) << close << " of " << found << " within a fifth of a pixel";
    }
}

// The smallest pictures and the widest ranges of separations, where the matcher's padding and the sums of rows
// above and below meet the picture's edges: nothing is read or written outside, and what is found lies in the range.
TEST(DecodeMatching, StaysInsideSmallPicturesAndWideRanges) {
    struct Case {
        int w, h, smin, smax, sep;
    };
    const Case cases[] = {
        {16, 1, 1, 15, 5}, {40, 2, 1, 3, 2}, {300, 3, 1, 299, 40}, {64, 5, 30, 62, 31}, {200, 1, 2, 2, 2}, {97, 7, 9, 200, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.smin << ".." << c.smax);
        const Planes8 st = stereogram(c.w, c.h, [&](int, int) { return c.sep; });
        vbdecode::MatchOptions opt;
        opt.smin = c.smin, opt.smax = c.smax;
        const std::vector<float> sep = vbdecode::MatchRows(st, opt);
        ASSERT_EQ(sep.size(), std::size_t(c.w) * std::size_t(c.h));
        for (float s : sep)
            if (s >= 0.0f) {
                EXPECT_GE(s, float(c.smin) - 1.0f);
                EXPECT_LE(s, float(std::min(c.smax, c.w - 1)) + 1.0f);
            }
    }
}

}  // namespace
