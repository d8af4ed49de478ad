// The decoder's pieces on stereograms made here (each pixel copies the one a separation to its left), and on
// pictures that are not stereograms: the band of separations, the matching of rows, the mode and the share.
#include "cli/decode/decode.h"
#include "cli/decode/depth.h"
#include "cli/decode/gaps.h"
#include "cli/decode/matching.h"
#include "cli/decode/period.h"
#include "synthesis/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <random>
#include <vector>

// Every allocation of this test program passes through here, so that a test can see the most the decoder holds
// at once. Each block carries its size in front of it (16 bytes, which keeps malloc's alignment).
namespace heap {
std::atomic<std::int64_t> live{0}, peak{0};
void note(std::int64_t n) {
    const std::int64_t now = live.fetch_add(n) + n;
    for (std::int64_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
}
void *take(std::size_t n) {
    auto *block = static_cast<unsigned char *>(std::malloc(n + 16));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &n, sizeof n);
    note(std::int64_t(n));
    return block + 16;
}
void give(void *p) noexcept {
    if (!p) return;
    auto *block = static_cast<unsigned char *>(p) - 16;
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    note(-std::int64_t(n));
    std::free(block);
}
}  // namespace heap

void *operator new(std::size_t n) { return heap::take(n); }
void *operator new[](std::size_t n) { return heap::take(n); }
void operator delete(void *p) noexcept { heap::give(p); }
void operator delete[](void *p) noexcept { heap::give(p); }
void operator delete(void *p, std::size_t) noexcept { heap::give(p); }
void operator delete[](void *p, std::size_t) noexcept { heap::give(p); }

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

// The RGB picture a stereogram's planes make, as the decoder reads it from a file.
vbcli::Picture pictureOf(const Planes8 &st) {
    vbcli::Picture pic(st.width, st.height, 3, 8);
    for (int y = 0; y < st.height; ++y)
        for (int x = 0; x < st.width; ++x)
            for (int c = 0; c < 3; ++c) pic.at(x, y)[c] = float(st.row(c, y)[x]) / 255.0f;
    return pic;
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

// The effect's own separations, in output pixels (quarters of them at its default oversampling, 4), of a depth
// map made at `period` in a mode.
namespace effect_made {

float separationOf(int lum, int width, double period, bool convergence, int oversampling = 4) {
    const StereogramGeometry g = ComputeGeometry(width, period, oversampling, convergence ? 1 : 2);
    return float(SeparationOfDepth(g, DepthOfLuminance(g, convergence ? 255 - lum : lum))) / float(g.N);
}

std::vector<float> separations(int w, int h, double period, bool convergence, const std::function<int(int, int)> &lum) {
    std::vector<float> s(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s[std::size_t(y) * std::size_t(w) + std::size_t(x)] = separationOf(lum(x, y), w, period, convergence);
    return s;
}

}  // namespace effect_made

// Both modes make the same picture of a map and its inverse, so the far end is told by the background alone: a
// plateau of depth at one end, or the depth along the border. Where neither tells (a ramp across the picture,
// even steps) the guess is unsure and is the effect's default, divergence, whichever mode made the picture.
TEST(DecodeMode, TheBackgroundTellsTheFarEndAndNothingElseIsTakenForIt) {
    const int w = 300, h = 120;
    auto dome = [](int x, int y) {
        const double r2 = ((x - 150) * (x - 150) + (y - 60) * (y - 60)) / 1600.0;
        return r2 < 1.0 ? int(220 * (1.0 - r2)) : 0;
    };
    // A frame of background 6 pixels wide, too little area for a plateau, inside it an even spread of depth: only
    // the border tells.
    auto framed = [](int x, int y) { return x < 6 || x >= 294 || y < 6 || y >= 114 ? 0 : 10 + (x * 7 + y * 13) % 240; };
    auto ramp = [](int x, int) { return x * 255 / 299; };
    auto steps = [](int x, int) { return 40 + 50 * (x * 4 / 300); };
    struct Case {
        const char *name;
        std::function<int(int, int)> lum;
        bool sure;
    } cases[] = {{"dome", dome, true}, {"framed", framed, true}, {"ramp", ramp, false}, {"steps", steps, false}};
    for (const Case &c : cases)
        for (bool convergence : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (convergence ? ", convergence" : ", divergence"));
            const vbdecode::ModeGuess g =
                vbdecode::GuessFarEndOfPicture(effect_made::separations(w, h, 100, convergence, c.lum), w);
            if (c.sure) {
                EXPECT_GE(g.sureness, vbdecode::kModeSure);
                EXPECT_EQ(g.far_is_high, !convergence) << "in divergence the far plane has the largest separation";
            } else {
                EXPECT_LT(g.sureness, vbdecode::kModeSure);
                EXPECT_TRUE(g.far_is_high) << "unsure: the effect's default, divergence";
            }
        }
    // Undecoded pixels (negative) are no border: a picture decoded only in its middle tells nothing by its edges.
    std::vector<float> middle = effect_made::separations(w, h, 100, false, framed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x < 6 || x >= 294 || y < 6 || y >= 114) middle[std::size_t(y) * w + std::size_t(x)] = -1.0f;
    EXPECT_LT(vbdecode::GuessFarEndOfPicture(middle, w).sureness, vbdecode::kModeSure);
}

// Only depth that spans black to white pins the period; other maps leave a range of periods, which holds the true
// one, is said unsure, and still gives the depth right up to an affine map.
TEST(DecodePeriod, PinnedOnlyByTheWholeRangeOfDepthElseARangeThatHoldsIt) {
    const int w = 400, h = 4;
    struct Case {
        const char *name;
        std::function<int(int, int)> lum;
        bool sure;
    } cases[] = {
        {"black to white", [](int x, int) { return x * 255 / 399; }, true},
        {"background and dome", [](int x, int) { return x < 200 ? 0 : 220 - std::abs(x - 300) * 2; }, false},
        {"steps 40 to 190", [](int x, int) { return 40 + 50 * (x / 100); }, false},
        {"terrain 15 to 205", [](int x, int) { return 110 + int(95 * std::sin(x / 23.0)); }, false},
    };
    for (const Case &c : cases)
        for (double period : {60.0, 100.0, 140.0})
            for (bool convergence : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", period " + std::to_string(int(period)) + (convergence ? ", convergence" : ""));
                const std::vector<float> s = effect_made::separations(w, h, period, convergence, c.lum);
                const vbdecode::PeriodFit fit = vbdecode::FitPeriod(s, w, 4, convergence);
                EXPECT_EQ(fit.sure, c.sure) << fit.lo << " to " << fit.hi;
                ASSERT_GT(fit.lo, 0);
                EXPECT_LE(fit.lo, period);
                EXPECT_GE(fit.hi, period);
                EXPECT_GE(fit.period, fit.lo);
                EXPECT_LE(fit.period, fit.hi);
                if (c.sure) {
                    EXPECT_NEAR(fit.period, period, 1.0);
                }
                // The depth at the period taken against the true one: the best affine fit leaves little.
                const std::vector<float> lum = vbdecode::LuminanceOfSeparations(s, w, fit.period, 4, convergence);
                double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
                for (int x = 0; x < w; ++x) {
                    const double a = lum[std::size_t(x)], b = c.lum(x, 0);
                    n += 1, sx += a, sy += b, sxx += a * a, sxy += a * b;
                }
                const double slope = (sxy - sx * sy / n) / (sxx - sx * sx / n), icpt = (sy - slope * sx) / n;
                EXPECT_GT(slope, 0.0) << "inverted";
                double worst = 0.0;
                for (int x = 0; x < w; ++x)
                    worst = std::max(worst, std::fabs(slope * lum[std::size_t(x)] + icpt - c.lum(x, 0)));
                EXPECT_LT(worst, 8.0) << "levels off the best affine fit at period " << fit.period;
            }
}

// A whole decode finds the mode from the background, whichever mode made the picture; and a picture whose mode
// nothing tells comes back unsure.
TEST(DecodeMode, FoundFromTheBackgroundOfAWholePicture) {
    const int w = 360, h = 100;
    auto scene = [](int x, int y) { return x >= 140 && x < 230 && y >= 20 && y < 80 ? 200 : (x >= 60 && x < 120 ? 120 : 0); };
    auto ramp = [](int x, int) { return x * 255 / 359; };
    for (bool with_background : {true, false})
        for (bool convergence : {false, true}) {
            SCOPED_TRACE(std::string(with_background ? "scene" : "ramp") + (convergence ? ", convergence" : ", divergence"));
            const std::function<int(int, int)> lum = with_background ? std::function<int(int, int)>(scene) : ramp;
            const Planes8 st = stereogram(w, h, [&](int x, int y) {
                return int(std::lround(effect_made::separationOf(lum(x, y), w, 60, convergence, 1)));
            });
            const vbcli::Picture pic = pictureOf(st);
            vbcli::DecodeOptions opt;
            opt.oversampling = 1;
            const vbcli::DecodeResult r = vbcli::DecodeStereogram(pic, opt);
            EXPECT_TRUE(r.mode_estimated);
            EXPECT_TRUE(r.period_estimated);
            if (with_background) {
                EXPECT_EQ(r.convergence, convergence);
                EXPECT_GE(r.mode_sureness, vbdecode::kModeSure);
                EXPECT_NEAR(r.period, 60.0, 1.0) << "whole separations: the far plane to within a pixel";
            } else {
                EXPECT_LT(r.mode_sureness, vbdecode::kModeSure);
                EXPECT_FALSE(r.convergence);
            }
        }
}

// Pictures that are not stereograms, with the period to be found, decode under one percent or are refused:
// smooth shading with a fine grain repeats in specks at short distances, which depth never makes.
TEST(DecodeShare, PicturesThatAreNotStereogramsDecodeUnderOnePercent) {
    const int w = 400, h = 240;
    std::mt19937 rng(5);
    struct Case {
        const char *name;
        std::function<float(int, int)> grey;
    } cases[] = {
        {"shading", [&](int x, int y) { return float(128 + 60 * std::sin(x / 31.0) * std::cos(y / 17.0) + int(rng() % 13) - 6); }},
        {"noise", [&](int, int) { return float(rng() % 256); }},
        {"flat", [](int, int) { return 120.0f; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vbcli::Picture pic(w, h, 3, 8);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float v = std::clamp(c.grey(x, y), 0.0f, 255.0f) / 255.0f;
                for (int k = 0; k < 3; ++k) pic.at(x, y)[k] = v;
            }
        try {
            const vbcli::DecodeResult r = vbcli::DecodeStereogram(pic, vbcli::DecodeOptions{});
            EXPECT_LT(r.decoded_share, 0.01);
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find("no repetition found"), std::string::npos) << e.what();
        }
    }
}

// With the period given, the mode is the one whose range of separations holds the band found, for a dark depth
// map (whose separations lie where the two modes' ranges overlap, the far part of each) as for a bright one.
TEST(DecodeMode, APeriodGivenTellsTheModeOfDarkAndBrightMaps) {
    const int w = 360, h = 100;
    auto dark = [](int x, int y) { return x >= 140 && x < 230 && y >= 20 && y < 80 ? 40 : 0; };
    auto bright = [](int x, int y) { return x >= 140 && x < 230 && y >= 20 && y < 80 ? 230 : 0; };
    struct Case {
        const char *name;
        std::function<int(int, int)> lum;
        bool convergence;
    } cases[] = {{"dark, convergence", dark, true},   {"dark, divergence", dark, false},
                 {"bright, convergence", bright, true}, {"bright, divergence", bright, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Planes8 st = stereogram(w, h, [&](int x, int y) {
            return int(std::lround(effect_made::separationOf(c.lum(x, y), w, 60, c.convergence, 1)));
        });
        const vbcli::Picture pic = pictureOf(st);
        vbcli::DecodeOptions opt;
        opt.period = 60, opt.oversampling = 1;
        const vbcli::DecodeResult r = vbcli::DecodeStereogram(pic, opt);
        EXPECT_EQ(r.convergence, c.convergence);
        EXPECT_GE(r.mode_sureness, vbdecode::kModeSure);
        EXPECT_GT(r.decoded_share, 0.5);
    }
}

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

// A grey picture is differenced in one colour and counted three times. Inverting one colour of it changes no
// pair's difference in that colour, but the picture is no longer grey, so every colour is differenced: both must
// match alike, with whole and fractional separations, with and without transparent pixels.
TEST(DecodeMatching, GreyPicturesMatchAsThoughEveryColourWereDifferenced) {
    const int w = 360, h = 40;
    auto grey = [](Planes8 p) {
        p.colour[1] = p.colour[2] = p.colour[0];
        return p;
    };
    Planes8 holed = grey(stereogram(w, h, scene, 4));
    for (int y = 10; y < 20; ++y)
        for (int x = 150; x < 170; ++x) holed.opaque[std::size_t(y) * w + std::size_t(x)] = 0;
    holed.any_transparent = true;
    struct Case {
        const char *name;
        Planes8 grey;
        int smin, smax;
    };
    const Case cases[] = {{"whole", grey(stereogram(w, h, scene, 3)), 40, 66},
                          {"fractional", grey(fractionalRepeat(w, h, 50.6, 5)), 42, 58},
                          {"holed", holed, 40, 66}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vbdecode::IsGrey(c.grey));
        Planes8 inverted = c.grey;
        for (std::uint8_t &v : inverted.colour[1]) v = std::uint8_t(255 - v);
        ASSERT_FALSE(vbdecode::IsGrey(inverted));
        vbdecode::MatchOptions opt;
        opt.smin = c.smin, opt.smax = c.smax;
        const std::vector<float> a = vbdecode::MatchRows(c.grey, opt);
        ASSERT_GT(shareFound(a), 0.5);
        EXPECT_TRUE(a == vbdecode::MatchRows(inverted, opt));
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

// Short gaps between matches along a slope are filled in a straight line; long gaps without runs that follow the
// slope either side, jumps, gaps near a jump, gaps at a row's ends, and gaps that would run on into the next row are
// left as they are. One row per case (- for nothing found), then what it becomes.
TEST(DecodeGaps, FillsShortGapsAlongSlopesOnly) {
    const float _ = -1.0f;
    const std::vector<float> gap16(16, _), gap17(17, _), flat16(16, 30.0f);  // the longest gap filled, and one more
    auto join = [](std::initializer_list<std::vector<float>> parts) {
        std::vector<float> row;
        for (const std::vector<float> &p : parts) row.insert(row.end(), p.begin(), p.end());
        return row;
    };
    struct Case {
        const char *what;
        std::vector<float> row, want;
    } cases[] = {
        {"a gap of one between lone matches", {_, 10, _, 12, _}, {_, 10, 11, 12, _}},
        {"a gap of two, flat", {20, _, _, 20}, {20, 20, 20, 20}},
        {"as steep as a slope may be", {47, 48, 49, 50, _, _, 53, 54, 55, 56}, {47, 48, 49, 50, 51, 52, 53, 54, 55, 56}},
        {"steeper than a slope", {44, 46, 48, 50, _, _, 56, 58, 60, 62}, {44, 46, 48, 50, _, _, 56, 58, 60, 62}},
        {"a jump", {50, 50, 50, 50, _, _, 53.5f, 53.5f, 53.5f, 53.5f}, {50, 50, 50, 50, _, _, 53.5f, 53.5f, 53.5f, 53.5f}},
        {"a gap of one near a jump", {10, 10, 10, 10, _, 10, 10, 10, 30, 30, 30}, {10, 10, 10, 10, _, 10, 10, 10, 30, 30, 30}},
        {"a gap of three on a slope", {8, 9, 10, 11, _, _, _, 15, 16, 17, 18}, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"a gap of three beside a run of three", {_, 10, 11, 12, _, _, _, 16, 17, 18, 19},
         {_, 10, 11, 12, _, _, _, 16, 17, 18, 19}},
        {"two plateaus a step apart", {20, 20, 20, 20, _, _, _, 22, 22, 22, 22}, {20, 20, 20, 20, _, _, _, 22, 22, 22, 22}},
        {"the longest gap", join({{30, 30, 30, 30}, gap16, {30, 30, 30, 30}}),
         join({{30, 30, 30, 30}, flat16, {30, 30, 30, 30}})},
        {"one longer", join({{30, 30, 30, 30}, gap17, {30, 30, 30, 30}}), join({{30, 30, 30, 30}, gap17, {30, 30, 30, 30}})},
        {"at the row's start", {_, _, 12, 13, 14, 15}, {_, _, 12, 13, 14, 15}},
        {"at the row's end", {12, 13, 14, 15, _, _}, {12, 13, 14, 15, _, _}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.row.size(), c.want.size()) << c.what;
        std::vector<float> sep = c.row;
        const std::vector<std::uint8_t> filled = vbdecode::FillShortGaps(sep, int(sep.size()));
        ASSERT_EQ(filled.size(), sep.size()) << c.what;
        for (std::size_t i = 0; i < sep.size(); ++i) {
            EXPECT_FLOAT_EQ(sep[i], c.want[i]) << c.what << ", pixel " << i;
            EXPECT_EQ(filled[i] != 0, c.row[i] < 0.0f && c.want[i] >= 0.0f) << c.what << ", pixel " << i;
        }
    }
    // Two rows of three: the gap at the end of the first and the one at the start of the second are not one gap.
    std::vector<float> rows = {10, 10, _, _, 10, 10};
    vbdecode::FillShortGaps(rows, 3);
    for (std::size_t i = 2; i < 4; ++i) EXPECT_LT(rows[i], 0.0f) << "pixel " << i;
}

// A stroke three rows high across the picture, at a depth no other row holds: the rows that find the band of
// separations pass it by, so the band misses its separation, nearer or farther than the background's. Matched
// again beside the band, the stroke decodes at its own separation; the rest of the picture is as before.
TEST(DecodeMissedRows, AStrokeTheBandMissesDecodesAtItsOwnSeparation) {
    const int w = 360, h = 160, background = 60;
    // Rows 78 to 80 lie between the band's sample rows (every fifth row from row 2 in a picture this high).
    auto inStroke = [](int y) { return y >= 78 && y <= 80; };
    for (int stroke : {46, 74}) {
        SCOPED_TRACE("stroke at separation " + std::to_string(stroke));
        const Planes8 st = stereogram(w, h, [&](int, int y) { return inStroke(y) ? stroke : background; }, 3);
        const vbcli::DecodeResult r = vbcli::DecodeStereogram(pictureOf(st), vbcli::DecodeOptions{});
        // Of each row's pixels away from the sides, those decoded at the row's own separation.
        std::vector<int> right(std::size_t(h), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 40; x < w - 40; ++x) {
                const float v = r.separation[std::size_t(y) * std::size_t(w) + std::size_t(x)];
                right[std::size_t(y)] += v >= 0.0f && std::fabs(v - float(inStroke(y) ? stroke : background)) <= 1.0f;
            }
        int other = 0;
        for (int y = 0; y < h; ++y) other += inStroke(y) ? 0 : right[std::size_t(y)];
        // The stroke's middle row nearly whole; its edge rows, whose three-row costs take in the background's
        // rows, in part.
        EXPECT_GE(right[79], (w - 80) * 8 / 10) << "the stroke's middle row decodes at its separation";
        EXPECT_GE(right[78] + right[79] + right[80], 3 * (w - 80) * 4 / 10);
        EXPECT_GE(other, (h - 3) * (w - 80) * 9 / 10);
    }
}

// The separations sorted once for the mode and the period: only those found (positive), in increasing order,
// whatever their spread of magnitudes, their repeats, and the markers of none found among them.
TEST(DecodeSorted, KeepsOnlyFoundSeparationsInIncreasingOrder) {
    std::mt19937 rng(9);
    std::vector<float> picture_like(200000);
    for (float &v : picture_like) v = rng() % 5 == 0 ? -1.0f : float(2 + rng() % 4800) / 4.0f;
    std::vector<float> spread;
    for (int e = -20; e <= 20; ++e) spread.push_back(std::ldexp(1.0f + float(rng() % 1000) / 1000.0f, e));
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char *name;
        std::vector<float> in;
    };
    const Case cases[] = {
        {"none", {}},
        {"none found", {-1.0f, 0.0f, -0.0f, nan, -1.0f}},
        {"one value repeated", std::vector<float>(5000, 61.25f)},
        {"markers, repeats, a stray above all", {64.0f, -1.0f, 2.0f, 64.0f, nan, 1199.75f, 0.0f, 63.999f, inf, 64.0001f, 2.0f}},
        {"every magnitude", spread},
        {"a picture's worth", picture_like},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> expected;
        std::copy_if(c.in.begin(), c.in.end(), std::back_inserter(expected), [](float v) { return v > 0.0f; });
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(vbdecode::SortedSeparations(c.in), expected);
    }
}

// The memory the command checks against what is available before decoding: what decoding a picture as read holds
// at its most (the picture included, let go once the planes are made) is within the estimate's share for the
// picture's pixels, and not far below it, where the threads' own buffers are small (a narrow band of separations).
TEST(DecodeMemory, TheEstimateFollowsWhatDecodingHolds) {
    const int w = 1000, h = 500;
    const Planes8 st = stereogram(w, h, [](int x, int y) { return (x / 120 + y / 100) % 2 ? 56 : 60; });
    vbcli::LoadedPicture pic;
    pic.picture = pictureOf(st);
    vbcli::DecodeOptions opt;
    opt.oversampling = 1, opt.threads = 1;
    // Counted from before the picture was made, so that the picture is part of what is held.
    const std::int64_t before = heap::live.load() - std::int64_t(pic.picture.data.capacity() * sizeof(float));
    heap::peak = heap::live.load();
    const vbcli::DecodeResult r = vbcli::DecodeStereogram(std::move(pic), opt);
    ASSERT_GT(r.decoded_share, 0.5);
    EXPECT_TRUE(pic.picture.data.empty() && pic.picture8.data.empty()) << "the picture is let go";
    const double held = double(heap::peak.load() - before);
    const double pixels_part = double(vbcli::EstimateDecodeBytes(w, h, 3, 1) - vbcli::EstimateDecodeBytes(w, 0, 3, 1));
    EXPECT_LE(held, 1.1 * pixels_part) << "held " << held << " bytes";
    EXPECT_GE(held, 0.9 * pixels_part) << "held " << held << " bytes";
}

// A picture's 8-bit samples make the same planes as its normalised ones: every value, every alpha, every layout.
TEST(DecodePlanes, BytesAndSamplesMakeTheSamePlanes) {
    for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(channels);
        const int w = 256, h = 3;
        std::vector<std::uint8_t> bytes(std::size_t(w) * h * std::size_t(channels));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t((i * 7 + i / 256) % 256);
        std::vector<float> samples(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) samples[i] = float(bytes[i]) / 255.0f;
        const Planes8 a = vbdecode::PlanesFromBytes(bytes.data(), w, h, channels);
        const Planes8 b = vbdecode::PlanesFromSamples(samples.data(), w, h, channels);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(a.colour[c], b.colour[c]) << "plane " << c;
        EXPECT_EQ(a.opaque, b.opaque);
        EXPECT_EQ(a.any_transparent, b.any_transparent);
        EXPECT_EQ(a.any_transparent, channels % 2 == 0);
    }
}

}  // namespace
