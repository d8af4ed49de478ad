// The row synthesis on plain buffers: geometry, ties, colouring, averaging, pattern sources, fast vs reference.
#include "synthesis/fast_divisor.h"
#include "synthesis/geometry.h"
#include "synthesis/pattern_sources.h"
#include "synthesis/reference_row_synthesis.h"
#include "synthesis/row_synthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Values for the type argument of ComputeGeometry. The clamping test shows that any type other
// than 1, such as 0, 3 or -1, gives the same geometry as kDivergence.
constexpr int kConvergence = 1;
constexpr int kDivergence = 2;

// An opaque pixel with all three colour channels set to v. Depth maps built from it have a
// luminance of v whichever channels are averaged.
PF_Pixel8 Grey(int v) { return PF_Pixel8{255, uint8_t(v), uint8_t(v), uint8_t(v)}; }

// Compares all four channels by name, so the result does not depend on how the struct is laid out
// in memory.
bool Same(const PF_Pixel8 &a, const PF_Pixel8 &b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Prints a pixel as (alpha,red,green,blue) for failure messages.
std::string Str(const PF_Pixel8 &p) {
    std::ostringstream s;
    s << "(" << int(p.alpha) << "," << int(p.red) << "," << int(p.green) << "," << int(p.blue) << ")";
    return s.str();
}

// A fresh value that names the working column it was drawn for, so tests can tell where each colour came from.
PF_Pixel8 Tag(int32_t x) { return PF_Pixel8{1, uint8_t(x & 255), uint8_t((x >> 8) & 255), uint8_t(x >> 16)}; }
// Inverse of Tag for columns below 2^24, ignoring alpha. For example, Tag(300) stores red 44 and
// green 1, and Untag gives 44 | 1 << 8 = 300.
int32_t Untag(const PF_Pixel8 &p) { return p.red | (p.green << 8) | (p.blue << 16); }

// Working buffers for one geometry.
struct Rows {
    // The vectors own the storage and `arrays` only points into it. A copied Rows would keep
    // pointers into the original's vectors, so each Rows is built once, with its final width.
    std::vector<int32_t> left, right;
    std::vector<PF_Pixel8> colors;
    RowArrays arrays;
    // W is the working width, which is the picture width times the oversampling. All three buffers
    // are indexed by working column.
    explicit Rows(int32_t W) : left(W), right(W), colors(W) {
        arrays.leftLink = left.data();
        arrays.rightLink = right.data();
        arrays.rowColors = colors.data();
    }
};

// ---------------------------------------------------------------- geometry

TEST(Geometry, TableOfKnownSettings) {
    struct Case {
        const char *name;
        int32_t w;
        double period;
        int32_t oversampling, type;
        int32_t U, E, D, Zfar, R, Sfar, N, W, V, c0, phase, dy;  // -1: not checked
    } cases[] = {
        {"divergence 400 wide", 400, 100, 1, kDivergence, 141, 352, 2820, 1269, 564, 109, 1, 400, 109, 146, 72, 8},
        {"convergence 400 wide", 400, 100, 1, kConvergence, 193, 482, 3860, 1737, 772, 149, 1, 400, 149, 126, 23, 12},
        {"divergence 1920 at 4", 1920, 100, 4, kDivergence, 141, 352, 2820, 1269, 564, 109, 4, 7680, 436, 3622, 302, 8},
        {"smallest period", 400, 10, 1, kDivergence, 13, 32, 260, 117, 52, 9, 1, 400, 9, 196, 2, 0},
    };
    // Each row of the table is self-consistent. V is Sfar·N (109 → 436 at N 4), W is w·N, and c0
    // is W/2 − V/2 with both halves truncated (200 − 54 = 146).
    for (const auto &c : cases) {
        const StereogramGeometry g = ComputeGeometry(c.w, c.period, c.oversampling, c.type);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(g.U, c.U);
        EXPECT_EQ(g.E, c.E);
        EXPECT_EQ(g.D, c.D);
        EXPECT_EQ(g.Zfar, c.Zfar);
        // Znear is not a table column. It is checked as five times U, for example 705 for the
        // 400-wide divergence case.
        EXPECT_EQ(g.Znear, 5 * c.U);
        EXPECT_EQ(g.R, c.R);
        EXPECT_EQ(g.Sfar, c.Sfar);
        EXPECT_EQ(g.N, c.N);
        EXPECT_EQ(g.W, c.W);
        EXPECT_EQ(g.V, c.V);
        EXPECT_EQ(g.c0, c.c0);
        // The phase values equal (−c0) mod V, which is column 0's offset inside its strip. For 400
        // wide: 146 mod 109 = 37 and 109 − 37 = 72. The texture test relies on this for its
        // column-0 case.
        EXPECT_EQ(g.phase, c.phase);
        EXPECT_EQ(g.dy, c.dy);
    }
}

// Luminance is turned into a depth Z, and Z into a separation. Black lands on Zfar and gives Sfar
// (1269 → 109). The expected Z values fall linearly between black and white: 1269 − (1269 −
// 707)·128/255 truncates to 987.
TEST(Geometry, DepthAndSeparationOfSamples) {
    struct Case {
        const char *name;
        int32_t w, oversampling, type, lum, Z, sep;
    } cases[] = {
        {"divergence white", 400, 1, kDivergence, 255, 707, 70},
        {"divergence black", 400, 1, kDivergence, 0, 1269, 109},
        {"divergence grey 128", 400, 1, kDivergence, 128, 987, 91},
        {"divergence white at 4", 1920, 4, kDivergence, 255, 707, 282},
    };
    for (const auto &c : cases) {
        const StereogramGeometry g = ComputeGeometry(c.w, 100, c.oversampling, c.type);
        // Z is checked first so that a wrong separation can be told apart from a wrong depth.
        const int32_t Z = DepthOfLuminance(g, c.lum);
        EXPECT_EQ(Z, c.Z) << c.name;
        EXPECT_EQ(SeparationOfDepth(g, Z), c.sep) << c.name;
    }
    // The table folds the Convergence inversion in: lighter means a larger separation there.
    struct TableCase {
        const char *name;
        int32_t type, lum, sep;
    } tableCases[] = {
        {"divergence white", kDivergence, 255, 70}, {"divergence black", kDivergence, 0, 109},
        {"divergence grey", kDivergence, 128, 91},  {"convergence white", kConvergence, 255, 149},
        {"convergence black", kConvergence, 0, 96},
    };
    // The table holds one separation and one back offset per luminance value, 0 to 255. The
    // convergence white entry equals that geometry's Sfar of 149.
    for (const auto &c : tableCases) {
        SeparationTable t;
        BuildSeparationTable(ComputeGeometry(400, 100, 1, c.type), &t);
        EXPECT_EQ(t.sep[c.lum], c.sep) << c.name;
        // back is half the separation rounded up: 109 gives 55 and 70 gives 35.
        EXPECT_EQ(t.back[c.lum], (c.sep + 1) / 2) << c.name;
    }
}

// The expected rows match the largest N not above the requested value with w·N ≤ 30000, never
// going below 1. So 8000 at 4 gives 3 (24000), and 15001 at 2 gives 1 because 30002 is too wide. A
// width already above 30000, such as 40000, keeps N at 1.
TEST(Geometry, OversamplingIsLoweredForWideMaps) {
    struct Case {
        int32_t w, requested, N, W;
    } cases[] = {
        {8000, 4, 3, 24000}, {10000, 10, 3, 30000}, {30000, 4, 1, 30000}, {30000, 1, 1, 30000},
        {15000, 2, 2, 30000}, {15001, 2, 1, 15001}, {40000, 3, 1, 40000}, {100000, 10, 1, 100000},
    };
    // Lowering the oversampling must never make a wide map undrawable.
    for (const auto &c : cases) {
        const StereogramGeometry g = ComputeGeometry(c.w, 100, c.requested, kDivergence);
        EXPECT_EQ(g.N, c.N) << c.w << " at " << c.requested;
        EXPECT_EQ(g.W, c.W) << c.w << " at " << c.requested;
        EXPECT_TRUE(g.drawable()) << c.w << " at " << c.requested;
    }
}

// In these rows drawable() agrees with c0 ≥ 0. For 108 at 4, W is 432 and V is 436, so c0 = 216 −
// 218 = −2.
TEST(Geometry, NarrowPicturesAreNotDrawable) {
    struct Case {
        int32_t w, oversampling, c0;
        bool drawable;
    } cases[] = {
        {107, 1, -1, false}, {107, 4, -4, false}, {108, 1, 0, true},
        {108, 4, -2, false}, {109, 1, 0, true},   {109, 4, 0, true},
    };
    // The same picture width can be drawable at one oversampling and not at another, because V
    // grows with N faster than W/2 does here.
    for (const auto &c : cases) {
        const StereogramGeometry g = ComputeGeometry(c.w, 100, c.oversampling, kDivergence);
        EXPECT_EQ(g.c0, c.c0) << c.w << " at " << c.oversampling;
        EXPECT_EQ(g.drawable(), c.drawable) << c.w << " at " << c.oversampling;
    }
    // At period 10, V is 9 per sample, so a one-pixel row can never hold a strip at any
    // oversampling from 1 to 10.
    for (int32_t n = 1; n <= 10; ++n) {
        const StereogramGeometry g = ComputeGeometry(1, 10, n, kDivergence);
        EXPECT_EQ(g.V, 9 * n) << "one pixel wide at " << n;
        EXPECT_FALSE(g.drawable()) << "one pixel wide at " << n;
    }
}

// Each bad setting must give the same geometry as the valid one it clamps to. Period goes to 10 or
// MAX_PERIOD (NaN and −inf to 10), oversampling to 1 through 10, and an unknown type to
// divergence.
TEST(Geometry, BadSettingsAreClampedToValidOnes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        double period;
        int32_t oversampling, type;
        double samePeriod;
        int32_t sameOversampling, sameType;
    } cases[] = {
        {"period NaN", nan, 1, kDivergence, 10, 1, kDivergence},
        {"period below 10", 3, 1, kDivergence, 10, 1, kDivergence},
        {"period negative", -100, 1, kDivergence, 10, 1, kDivergence},
        {"period -inf", -inf, 1, kDivergence, 10, 1, kDivergence},
        {"period +inf", inf, 1, kDivergence, MAX_PERIOD, 1, kDivergence},
        {"period huge", 1e12, 1, kConvergence, MAX_PERIOD, 1, kConvergence},
        {"oversampling 0", 100, 0, kDivergence, 100, 1, kDivergence},
        {"oversampling negative", 100, -7, kDivergence, 100, 1, kDivergence},
        {"oversampling INT_MIN", 100, INT_MIN, kDivergence, 100, 1, kDivergence},
        {"oversampling 11", 100, 11, kDivergence, 100, 10, kDivergence},
        {"oversampling INT_MAX", 100, INT_MAX, kDivergence, 100, 10, kDivergence},
        {"type 0", 100, 1, 0, 100, 1, kDivergence},
        {"type 3", 100, 1, 3, 100, 1, kDivergence},
        {"type -1", 100, 1, -1, 100, 1, kDivergence},
    };
    // Only U, N, V, c0 and the convergence flag are compared. These are enough to show that
    // period, oversampling and type were each clamped.
    for (const auto &c : cases) {
        const StereogramGeometry g = ComputeGeometry(500, c.period, c.oversampling, c.type);
        const StereogramGeometry e = ComputeGeometry(500, c.samePeriod, c.sameOversampling, c.sameType);
        EXPECT_EQ(g.U, e.U) << c.name;
        EXPECT_EQ(g.N, e.N) << c.name;
        EXPECT_EQ(g.V, e.V) << c.name;
        EXPECT_EQ(g.c0, e.c0) << c.name;
        EXPECT_EQ(g.convergence, e.convergence) << c.name;
        // V is the strip width that colouring and texture sampling divide by, so it must stay
        // positive whatever the input.
        EXPECT_GT(g.V, 0) << c.name;
    }
    // At the largest period every quantity still fits: the far separation is positive and below the distance.
    const StereogramGeometry g = ComputeGeometry(30000, MAX_PERIOD, 1, kConvergence);
    // The widest map at the largest period is the extreme case for the geometry's integer
    // quantities.
    EXPECT_GT(g.Sfar, 0);
    EXPECT_LT(g.Sfar, g.E);
    SeparationTable t;
    BuildSeparationTable(g, &t);
    // A zero separation would tie a column to itself, so every luminance must keep a separation of
    // at least 1.
    for (int lum = 0; lum < 256; ++lum) EXPECT_GT(t.sep[lum], 0) << "largest period, luminance " << lum;
}

// ---------------------------------------------------------------- division by multiplication

TEST(FastDivisor, MatchesIntegerDivision) {
    // Every numerator up to 20000 is checked against every divisor from 1 to 40, for both the
    // quotient and the remainder.
    for (uint32_t d = 1; d <= 40; ++d) {
        const FastDivisor div(d);
        for (uint32_t n = 0; n <= 20000; ++n) {
            ASSERT_EQ(div.Div(n), n / d) << n << " / " << d;
            ASSERT_EQ(div.Mod(n), n % d) << n << " % " << d;
        }
    }
    // A fixed seed makes the random divisors and numerators the same on every run.
    std::mt19937 gen(7);
    // Powers of two, values next to 2^16, and the largest 31-bit value, alongside the widths and
    // strip sizes used elsewhere in this file.
    std::vector<uint32_t> divisors = {1, 2, 3, 7, 109, 436, 4096, 30000, 65535, 65537, 1u << 30, 2147483647u};
    // 1 + gen() % 2147483647 keeps each divisor in [1, 2^31 − 1], so zero is never used.
    for (int i = 0; i < 200; ++i) divisors.push_back(1 + gen() % 2147483647u);
    for (uint32_t d : divisors) {
        const FastDivisor div(d);
        std::vector<uint32_t> ns = {0, 1, d - 1, d, d + 1, 2147483646u, 2147483647u};
        for (int i = 0; i < 2000; ++i) ns.push_back(gen() % 2147483648u);
        for (uint32_t n : ns) {
            // The checks cover only 31-bit numerators. For d = 2147483647, d + 1 reaches 2^31 and
            // is skipped here.
            if (n > 2147483647u) continue;
            ASSERT_EQ(div.Div(n), n / d) << n << " / " << d;
        }
    }
}

// ---------------------------------------------------------------- ties

std::vector<std::pair<int32_t, int32_t>> Pairs(const Rows &rows) {
    // A right link equal to its own index means the column is untied. So each tie is listed once,
    // from its left end.
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t x = 0; x < int32_t(rows.right.size()); ++x) {
        if (rows.right[x] != x) pairs.emplace_back(x, rows.right[x]);
    }
    return pairs;
}

// Hand-built geometries with a one-working-pixel-per-sample row, so the expected ties can be worked out on paper.
TEST(Ties, CollisionsFollowTheSeparations) {
    using PairList = std::vector<std::pair<int32_t, int32_t>>;
    // Each hand-built case has one sample per working pixel. The expected lists match each sample
    // x proposing columns x − sep/2 and x − sep/2 + sep, with any pair that reaches outside [0, W)
    // skipped.
    struct Case {
        const char *name;
        int32_t W;
        std::vector<int32_t> seps;  // separation of each sample
        PairList expected;
    } cases[] = {
        // Far then near: each narrower new pair replaces the wider pair it collides with.
        {"far then near", 12, {6, 6, 6, 6, 6, 6, 2, 2, 2, 2, 2, 2}, {{0, 6}, {5, 7}, {6, 8}, {7, 9}, {8, 10}, {9, 11}}},
        // Near then far: the existing narrower pairs keep their place and the wide ones are dropped.
        {"near then far", 12, {2, 2, 2, 2, 2, 2, 6, 6, 6, 6, 6, 6}, {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 11}}},
        // An odd separation puts x - sep / 2.0 at -0.5 for x = 2, which is column 0: (0, 5) is tied there, and
        // the wider (0, 7) that the next samples ask for does not replace it.
        {"odd separation at the left edge", 10, {5, 5, 5, 7, 7, 7, 7, 7, 7, 7}, {{0, 5}, {1, 8}, {2, 9}}},
        {"uniform even", 8, {4, 4, 4, 4, 4, 4, 4, 4}, {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
    };
    // Near then far, traced: sep 2 at x 0–5 ties (0,2) through (4,6). Sep 6 at x 6 asks for (3,9),
    // but 3 already has the narrower (3,5), so (3,9) is dropped, and (4,10) likewise. (5,11) is
    // kept, because 5 is only a right end so far.
    for (const auto &c : cases) {
        // The geometry is left at its defaults except for the widths and N, so TieRow sees only
        // what these cases set.
        StereogramGeometry g;
        g.w = c.W;
        g.N = 1;
        g.W = c.W;
        SeparationTable table{};
        std::vector<PF_Pixel8> depth;
        for (int32_t x = 0; x < c.W; ++x) {
            // Luminance is set equal to the separation. A table lookup then returns the value the
            // case lists, and unused entries stay zero.
            const int lum = c.seps[x];  // one luminance per separation value keeps the table trivial
            table.sep[lum] = c.seps[x];
            // sep − sep/2 is half rounded up, the same back offset BuildSeparationTable produces
            // as (sep + 1)/2.
            table.back[lum] = c.seps[x] - c.seps[x] / 2;
            depth.push_back(Grey(lum));
        }
        Rows rows(c.W);
        // TieRow writes both link arrays for the whole working row. Rows starts with zeros, so any
        // column left unwritten would show up as a wrong pair.
        TieRow(g, table, depth.data(), rows.arrays);
        EXPECT_EQ(Pairs(rows), c.expected) << c.name;

        // Every left link must point back through its partner's right link, so a tie is never held
        // by only one side.
        for (int32_t x = 0; x < c.W; ++x) {
            if (rows.left[x] != x) {
                EXPECT_EQ(rows.right[rows.left[x]], x) << c.name << " at " << x;
            }
        }
    }
}

// Depth maps with steps and slopes in both directions, where hidden surfaces force ties to be undone.
std::vector<std::vector<uint8_t>> HiddenSurfaceMaps(int w, int h, unsigned seed) {
    // Each row gets its own random level and saw frequency, so the four rows of a map differ.
    std::mt19937 gen(seed);
    std::vector<std::vector<uint8_t>> maps;
    std::vector<uint8_t> steps(w * h), slopes(w * h), noise(w * h), spikes(w * h);
    for (int y = 0; y < h; ++y) {
        // Steps: the level jumps to a new random value at about one column in 23.
        int level = int(gen() % 256);
        for (int x = 0; x < w; ++x) {
            if (gen() % 23 == 0) level = int(gen() % 256);
            steps[y * w + x] = uint8_t(level);
            // The saw goes 0 to 255 and back over 512 units of x·(3 + y). For example, x = 100 on
            // row 0 gives 300, which mirrors to 211.
            const int saw = (x * (3 + y)) % 512;
            slopes[y * w + x] = uint8_t(saw < 256 ? saw : 511 - saw);
            noise[y * w + x] = uint8_t(gen() % 256);
            // Spikes: columns whose index divided by 7 is a multiple of 5 are white. That is 7
            // white columns out of every 35.
            spikes[y * w + x] = (x / 7) % 5 == 0 ? 255 : 0;
        }
    }
    maps.push_back(steps);
    maps.push_back(slopes);
    maps.push_back(noise);
    maps.push_back(spikes);
    return maps;
}

// The same Rows buffers are reused for every row. TieRow must therefore overwrite every link on
// each call, or ties from the row before would leak through.
TEST(Ties, MutualAndEveryPairEndsWithOneColour) {
    const int w = 320, h = 4;
    struct Setting {
        double period;
        int32_t oversampling, type;
    } settings[] = {{40, 1, kDivergence}, {40, 3, kConvergence}, {100, 2, kDivergence}, {25, 4, kConvergence}};
    const auto maps = HiddenSurfaceMaps(w, h, 11);
    for (size_t m = 0; m < maps.size(); ++m) {
        for (const auto &s : settings) {
            const StereogramGeometry g = ComputeGeometry(w, s.period, s.oversampling, s.type);
            ASSERT_TRUE(g.drawable());
            SeparationTable table;
            BuildSeparationTable(g, &table);
            // Sized by the working width g.W, which is larger than the depth row w when N is above
            // 1.
            Rows rows(g.W);
            for (int y = 0; y < h; ++y) {
                std::vector<PF_Pixel8> depth;
                for (int x = 0; x < w; ++x) depth.push_back(Grey(maps[m][y * w + x]));
                // The depth row has w pixels, and TieRow fills W = w·N working links from it.
                TieRow(g, table, depth.data(), rows.arrays);
                std::ostringstream where;
                where << "map " << m << " period " << s.period << " N " << s.oversampling << " type " << s.type
                      << " row " << y;
                // Link invariants: a left partner lies strictly left, a right partner strictly
                // right, and each link is answered by its partner's opposite link.
                for (int32_t x = 0; x < g.W; ++x) {
                    const int32_t l = rows.left[x], r = rows.right[x];
                    if (l != x) {
                        ASSERT_LT(l, x) << where.str();
                        ASSERT_EQ(rows.right[l], x) << where.str() << " left partner of " << x;
                    }
                    if (r != x) {
                        ASSERT_GT(r, x) << where.str();
                        ASSERT_EQ(rows.left[r], x) << where.str() << " right partner of " << x;
                    }
                }
                // Tag makes each fresh colour unique by column, so two tied columns can only match
                // if one copied the other.
                ColourRow(g, rows.arrays, [](int32_t x) { return Tag(x); });
                for (int32_t x = 0; x < g.W; ++x) {
                    if (rows.right[x] != x) {
                        ASSERT_TRUE(Same(rows.colors[x], rows.colors[rows.right[x]]))
                            << where.str() << " pair " << x << "-" << rows.right[x];
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- colouring

TEST(Colouring, CopyThenRepeatThenFreshInBothPasses) {
    // Twelve working pixels, colouring from column 5; tied pairs (1,4), (5,6), (2,9), (8,11).
    StereogramGeometry g;
    // Hand-built geometry: no oversampling and a colouring start of 5. Nothing else is needed by
    // ColourRow here.
    g.w = 12;
    g.N = 1;
    g.W = 12;
    g.c0 = 5;
    Rows rows(12);
    // Every column starts linked to itself, meaning untied. The four pairs below are then linked
    // in both directions.
    for (int32_t x = 0; x < 12; ++x) rows.left[x] = rows.right[x] = x;
    for (auto [l, r] : {std::pair{1, 4}, {5, 6}, {2, 9}, {8, 11}}) {
        rows.right[l] = r;
        rows.left[r] = l;
    }
    std::vector<int32_t> freshOrder;
    // The callback is called only when a column needs a new colour. Its call order shows colouring
    // runs rightward from c0 first, then leftward from c0 − 1.
    ColourRow(g, rows.arrays, [&](int32_t x) {
        freshOrder.push_back(x);
        return Tag(x);
    });
    // 5 fresh; 6 copies 5; 7 repeats the copied 6; 8 draws again; 9's partner lies left of c0, so it is free and
    // fresh; 10 fresh; 11 copies 8. Leftward: 4 fresh; 3 fresh; 2 copies 9; 1 copies 4; 0 repeats the copied 1.
    EXPECT_EQ(freshOrder, (std::vector<int32_t>{5, 8, 9, 10, 4, 3}));
    // The column whose fresh draw each pixel ends up showing, following the trace in the comment
    // above.
    const int32_t source[12] = {4, 4, 9, 3, 4, 5, 5, 5, 8, 9, 10, 8};
    for (int32_t x = 0; x < 12; ++x) EXPECT_EQ(Untag(rows.colors[x]), source[x]) << "pixel " << x;
}

// With a uniform depth, every column ties to the one a separation away. The whole row is then a
// repeat of the first strip from c0.
TEST(Colouring, FlatMapsRepeatWithTheirSeparationAndDrawOnlyOneStrip) {
    struct Case {
        const char *name;
        int32_t w, oversampling, type, lum, sep;
    } cases[] = {
        {"divergence white", 400, 1, kDivergence, 255, 70},    {"divergence black", 400, 1, kDivergence, 0, 109},
        {"divergence grey", 400, 1, kDivergence, 128, 91},     {"convergence white", 400, 1, kConvergence, 255, 149},
        {"convergence black", 400, 1, kConvergence, 0, 96},    {"divergence white at 4", 1920, 4, kDivergence, 255, 282},
    };
    for (const auto &c : cases) {
        const StereogramGeometry g = ComputeGeometry(c.w, 100, c.oversampling, c.type);
        SeparationTable table;
        BuildSeparationTable(g, &table);
        Rows rows(g.W);
        // One depth pixel per output column. The working row is g.W wide.
        const std::vector<PF_Pixel8> depth(c.w, Grey(c.lum));
        TieRow(g, table, depth.data(), rows.arrays);
        std::vector<int32_t> fresh;
        ColourRow(g, rows.arrays, [&](int32_t x) {
            fresh.push_back(x);
            return Tag(x);
        });
        std::vector<int32_t> expected;
        // The only fresh draws are the separation-wide strip starting at c0, for example columns
        // 146 to 215 for divergence white at 400 wide.
        for (int32_t x = g.c0; x < g.c0 + c.sep; ++x) expected.push_back(x);
        EXPECT_EQ(fresh, expected) << c.name;
        // Every pixel must equal the one a full separation to its right, including those left of
        // c0, which are coloured in the leftward pass.
        for (int32_t x = 0; x + c.sep < g.W; ++x) {
            ASSERT_TRUE(Same(rows.colors[x], rows.colors[x + c.sep])) << c.name << " at " << x;
        }
        // No shorter repeat: the fresh strip holds distinct values.
        for (int32_t p = 1; p < c.sep; ++p) {
            bool repeats = true;
            for (int32_t x = 0; x + p < g.W && repeats; ++x) repeats = Same(rows.colors[x], rows.colors[x + p]);
            EXPECT_FALSE(repeats) << c.name << " repeats with " << p;
        }
    }
}

// ---------------------------------------------------------------- averaging

TEST(Averaging, TruncatesEachChannelAndWorksInPlace) {
    // Three output pixels, each the mean of N = 4 working pixels.
    StereogramGeometry g;
    g.w = 3;
    g.N = 4;
    g.W = 12;
    // Channels are listed in the struct's order: alpha, red, green, blue. The trailing comments
    // give each group's truncated mean, for example alpha (255·3 + 0)/4 = 191.25 → 191.
    const std::vector<PF_Pixel8> working = {
        {255, 255, 0, 1}, {255, 255, 0, 1}, {255, 255, 0, 1}, {0, 0, 3, 0},          // 191 191 0 0
        {10, 0, 255, 7},  {10, 0, 255, 7},  {10, 0, 254, 7},  {11, 0, 255, 7},        // 10 0 254 7
        {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255},
    };
    // The second group's green is (255 + 255 + 254 + 255)/4 = 254.75, which truncates to 254
    // rather than rounding up to 255.
    const PF_Pixel8 expected[3] = {{191, 191, 0, 0}, {10, 0, 254, 7}, {255, 255, 255, 255}};
    std::vector<PF_Pixel8> out(3);
    // Here the output is a separate buffer of w pixels.
    AverageRow(g, working.data(), out.data());
    std::vector<PF_Pixel8> inPlace = working;
    // In place, output i is written over working pixel i. Group i starts at 4i, which is at least
    // i, so it must give the same result as the separate buffer.
    AverageRow(g, inPlace.data(), inPlace.data());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Same(out[i], expected[i])) << "pixel " << i << " got " << Str(out[i]);
        EXPECT_TRUE(Same(inPlace[i], expected[i])) << "in place, pixel " << i << " got " << Str(inPlace[i]);
    }
}

// ---------------------------------------------------------------- pattern sources

TEST(PatternSources, ContrastFactorAndItsClamp) {
    // Contrast 0 leaves values unchanged, so the factor is exactly 1.
    EXPECT_EQ(ContrastFactor(0), 1.0);
    EXPECT_NEAR(ContrastFactor(50), 2.954, 0.001);
    // At full contrast the factor is 129.5. The colour-dot test shows this sends every draw except
    // the middle one to 0 or 255.
    EXPECT_DOUBLE_EQ(ContrastFactor(100), 129.5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in, same;
    } cases[] = {{-5, 0}, {-inf, 0}, {nan, 0}, {101.6, 100}, {150, 100}, {inf, 100}};
    // Below 0, −inf and NaN behave like 0; above 100 and +inf behave like 100. The factor must
    // stay finite in every case.
    for (const auto &c : cases) {
        EXPECT_EQ(ContrastFactor(c.in), ContrastFactor(c.same)) << "contrast " << c.in;
        EXPECT_TRUE(std::isfinite(ContrastFactor(c.in))) << "contrast " << c.in;
    }
}

// The function truncates (0.99 → 0, 254.99 → 254) and clamps to 0 to 255. NaN gives 0.
TEST(PatternSources, ClampToByteTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        int expected;
    } cases[] = {{-1, 0},    {-0.5, 0},  {0, 0},     {0.99, 0}, {127.9, 127}, {254.99, 254},
                 {255, 255}, {255.5, 255}, {1e300, 255}, {-inf, 0}, {inf, 255},   {nan, 0}};
    // Infinities and 1e300 are included because a large contrast factor can push values far beyond
    // the byte range.
    for (const auto &c : cases) EXPECT_EQ(ClampToByte(c.v), c.expected) << c.v;
}

// Replays the random sequence to learn which draws a pixel used: srand(seed), record, srand(seed) again.
std::vector<int> Draws(unsigned seed, int count) {
    // rand() shares one process-wide state. Reseeding with the same value lets the code under test
    // draw exactly this sequence, as long as nothing else calls rand() in between.
    srand(seed);
    std::vector<int> draws(count);
    for (int &d : draws) d = rand();
    return draws;
}

// Pattern 2 takes one draw per channel, in the order red, green, blue. Each channel is draw mod
// 255 passed through the contrast curve. At 100, everything below 128 becomes 0, 128 stays 128,
// and everything above becomes 255.
TEST(PatternSources, ColourDotsFollowTheContrastCurveDrawForDraw) {
    struct Case {
        double contrast;
        std::map<int, int> channelOfDraw;  // d = draw mod 255 -> channel value
    } cases[] = {
        {0, {{0, 0}, {64, 64}, {100, 100}, {127, 127}, {128, 128}, {129, 129}, {200, 200}, {254, 254}}},
        {50, {{0, 0}, {64, 0}, {100, 45}, {127, 125}, {128, 128}, {129, 130}, {200, 255}, {254, 255}}},
        {100, {{0, 0}, {64, 0}, {100, 0}, {127, 0}, {128, 128}, {129, 255}, {200, 255}, {254, 255}}},
    };
    // 30000 pixels give 90000 draws, enough for each listed residue of 255 to appear.
    const int pixels = 30000;
    for (const auto &c : cases) {
        const double factor = ContrastFactor(c.contrast);
        // One draw beyond the last pixel is recorded, so the next call can be checked to be the
        // very next value.
        const std::vector<int> draws = Draws(5, 3 * pixels + 1);
        const RandomDotSource source(2, factor);
        // Pass 0 uses the direct GetRandomPixel. Pass 1 uses the tabulated RandomDotSource built
        // once for the same pattern and factor. Both must give identical pixels.
        for (int pass = 0; pass < 2; ++pass) {
            srand(5);
            std::set<int> seen;
            for (int i = 0; i < pixels; ++i) {
                const PF_Pixel8 p = pass == 0 ? GetRandomPixel(2, factor) : source.Next();
                ASSERT_EQ(p.alpha, 255);
                const uint8_t channels[3] = {p.red, p.green, p.blue};
                for (int k = 0; k < 3; ++k) {
                    // Draw 3i + k belongs to pixel i, channel k.
                    const int d = draws[3 * i + k] % 255;
                    auto it = c.channelOfDraw.find(d);
                    // Only the residues listed in the case are checked. Other draws are skipped.
                    if (it == c.channelOfDraw.end()) continue;
                    seen.insert(d);
                    ASSERT_EQ(channels[k], it->second)
                        << (pass ? "tabulated" : "direct") << " contrast " << c.contrast << " draw " << d;
                }
            }
            // Each listed residue must have appeared at least once, or its expected value was
            // never checked.
            EXPECT_EQ(seen.size(), c.channelOfDraw.size()) << "contrast " << c.contrast << ": not every draw hit";
            // The next rand() must be draw 90000. That proves each pixel took exactly three draws,
            // no more.
            EXPECT_EQ(rand(), draws[3 * pixels]) << "three draws per pixel, contrast " << c.contrast;
        }
    }
}

// Pattern 1, and choices that are not patterns, use one draw per pixel. Its parity picks black or
// white whatever the contrast.
TEST(PatternSources, RandomDotsAreOpaqueBlackOrWhite) {
    const std::vector<int> draws = Draws(9, 20001);
    for (int pattern : {1, 0, 7, -3}) {  // 1, and unknown choices, which render as random dots
        for (double contrast : {0.0, 50.0, 100.0}) {
            const RandomDotSource source(pattern, ContrastFactor(contrast));
            for (int pass = 0; pass < 2; ++pass) {
                srand(9);
                int white = 0;
                // 20000 pixels, compared with 20000 recorded draws.
                for (int i = 0; i < 20000; ++i) {
                    const PF_Pixel8 p = pass == 0 ? GetRandomPixel(pattern, ContrastFactor(contrast)) : source.Next();
                    // An odd draw gives white and an even draw gives black.
                    const int v = (draws[i] % 2) * 255;
                    ASSERT_TRUE(Same(p, PF_Pixel8{255, uint8_t(v), uint8_t(v), uint8_t(v)}))
                        << "pattern " << pattern << " contrast " << contrast << " pixel " << i << " got " << Str(p);
                    white += p.red == 255;
                }
                // The loose bounds check only that both parities occur in roughly even numbers.
                EXPECT_GT(white, 9000) << "pattern " << pattern;
                EXPECT_LT(white, 11000) << "pattern " << pattern;
                // Exactly one draw per pixel: the next value must be draw 20000.
                EXPECT_EQ(rand(), draws[20000]) << "one draw per pixel, pattern " << pattern;
            }
        }
    }
}

// A texture whose pixel at (tx, ty) says where it is: red = column, green = row, alpha = 200 + (column % 2).
struct CoordTexture {
    // The tags are stored in bytes, so columns and rows above 255 wrap. Wider textures are useful
    // only for comparing two samplers, not for reading back coordinates.
    int32_t w, h;
    std::vector<PF_Pixel8> pixels;
    PixelView8 view;
    CoordTexture(int32_t width, int32_t height, int32_t padding = 3) : w(width), h(height) {
        // Padding makes the row stride wider than the texture, so a sampler that uses width where
        // it should use rowbytes lands on the wrong pixels.
        const int32_t stride = width + padding;
        // Padding pixels are filled with 9 in every channel, which no real tag of a narrow texture
        // produces.
        pixels.assign(size_t(stride) * height, PF_Pixel8{9, 9, 9, 9});
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                pixels[size_t(y) * stride + x] = PF_Pixel8{uint8_t(200 + x % 2), uint8_t(x), uint8_t(y), 7};
        // The view sees the texture as raw bytes. Each pixel is 4 one-byte channels.
        view.base = reinterpret_cast<const uint8_t *>(pixels.data());
        // rowbytes is the padded stride in bytes, for example (50 + 3)·4 = 212.
        view.rowbytes = int64_t(stride) * 4;
        view.width = width;
        view.height = height;
    }
};

// Each strip is V = 109 working columns wide, starting at c0 = 146. Moving one strip right or left
// shifts the texture row by dy = 8.
TEST(Texture, StripsRestartAtStartColumnAndShiftRows) {
    const StereogramGeometry g = ComputeGeometry(400, 100, 1, kDivergence);  // c0 146, V 109, dy 8
    const TextureGeometry tg = TextureGeometryOf(g);
    CoordTexture tex(50, 40);
    // Every case samples row 5. ty is 5 in the strip at c0, and 5 plus 8 for each strip away from
    // it.
    const int32_t y = 5;
    struct Case {
        const char *name;
        int32_t x, tx, ty;
    } cases[] = {
        {"start column", 146, 0, 5},
        {"columns wrap at the texture width", 146 + 50, 0, 5},
        {"last column of the first strip", 146 + 108, 108 % 50, 5},
        {"second strip to the right", 146 + 109, 0, 13},
        {"third strip to the right", 146 + 218 + 3, 3, 21},
        {"first pixel left of c0", 145, 108 % 50, 13},
        {"left strip interior", 146 - 108, 1, 13},
        {"pixel at c0 - V counts with the next strip", 146 - 109, 0, 21},
        {"column 0 of the row", 0, (72 % 109) % 50, 21},
    };
    // The sampler is built once and then used for every sample. Each of its results must equal the
    // standalone SampleTexture for the same pixel.
    const TextureSampler sampler(tex.view, tg);
    for (const auto &c : cases) {
        const PF_Pixel8 p = SampleTexture(tex.view, tg, c.x, y);
        EXPECT_EQ(p.red, c.tx) << c.name;
        EXPECT_EQ(p.green, c.ty) << c.name;
        EXPECT_EQ(p.alpha, 200 + c.tx % 2) << c.name << ": alpha comes from the texture";
        EXPECT_TRUE(Same(sampler.Sample(c.x, y), p)) << c.name;
    }
    // Across each strip a 50-wide texture repeats columns 0..49, 0..49, 0..8.
    for (int32_t j = 0; j < 109; ++j) {
        // Columns wrap at the texture width within a strip, but restart at 0 at each strip
        // boundary rather than continuing.
        EXPECT_EQ(SampleTexture(tex.view, tg, 146 + j, 0).red, j % 50) << "strip column " << j;
    }
}

// With N = 4, four working columns share each texture column. Strip column j reads texture column
// j/4, for example j = 7 → 1.
TEST(Texture, OversampledColumnsAdvanceOncePerOutputPixel) {
    const StereogramGeometry g = ComputeGeometry(1920, 100, 4, kDivergence);  // c0 3622, V 436, phase 302
    const TextureGeometry tg = TextureGeometryOf(g);
    CoordTexture tex(200, 30);
    for (int32_t j = 0; j < 436; ++j) {
        // The strip to the left of c0 restarts at texture column 0 in the same way, one strip
        // width (436) earlier.
        EXPECT_EQ(SampleTexture(tex.view, tg, g.c0 + j, 0).red, j / 4) << "working column " << j;
        EXPECT_EQ(SampleTexture(tex.view, tg, g.c0 - 436 + j, 0).red, j / 4) << "left strip column " << j;
    }
}

// The settings cover oversampling from 1 to 10 and both types. The textures include single pixels,
// single rows and columns, and one as wide as a strip (109). Rows up to 1079 force the row index
// to wrap.
TEST(Texture, FastSamplerAgreesEverywhere) {
    struct Setting {
        int32_t w;
        double period;
        int32_t oversampling, type;
    } settings[] = {{400, 100, 1, kDivergence}, {1920, 100, 4, kDivergence}, {300, 10, 10, kConvergence},
                    {640, 37, 3, kConvergence}, {5000, 400, 6, kDivergence}};
    // The 1×1, 3×1 and 1×7 sizes cover wrapping by 1 in one or both directions.
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {50, 40}, {3, 1}, {1, 7}, {300, 200}, {109, 109}};
    for (const auto &s : settings) {
        const StereogramGeometry g = ComputeGeometry(s.w, s.period, s.oversampling, s.type);
        const TextureGeometry tg = TextureGeometryOf(g);
        for (auto [tw, th] : sizes) {
            CoordTexture tex(tw, th);
            const TextureSampler sampler(tex.view, tg);
            // Row 1079 lies far below every texture's height here, so the vertical wrap is
            // exercised.
            for (int32_t y : {0, 1, 13, 199, 1079}) {
                for (int32_t x = 0; x < g.W; ++x) {
                    ASSERT_TRUE(Same(sampler.Sample(x, y), SampleTexture(tex.view, tg, x, y)))
                        << "width " << s.w << " texture " << tw << "x" << th << " at " << x << "," << y;
                }
            }
        }
    }
}

// Transform 2 resizes the texture to the period's width, keeping the aspect ratio with truncation:
// 300×7 at period 100 gives a height of 700/300 = 2.33, so 2. Any other value crops, keeping the
// texture's own size.
TEST(Texture, WorkingTextureSizes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        int32_t transform, w, h;
        double period;
        int32_t Wt, Ht;
    } cases[] = {
        {"resizing halves", 2, 200, 100, 100, 100, 50},
        {"cropping keeps the size", 1, 200, 100, 100, 200, 100},
        {"resizing a flat texture keeps one row", 2, 1000, 1, 100, 100, 1},
        {"resizing truncates", 2, 300, 7, 100, 100, 2},
        {"resizing a non-whole period", 2, 100, 100, 25.9, 25, 25},
        {"resizing a thin tall texture is capped", 2, 1, 1000, 400, 400, PF_MAX_WORLD_HEIGHT},
        {"resizing with a NaN period works at 10", 2, 20, 20, nan, 10, 10},
        {"resizing a texture of width 0", 2, 0, 5, 100, 100, 1},
        {"unknown choice crops", 0, 64, 48, 100, 64, 48},
        {"another unknown choice crops", 9, 64, 48, 100, 64, 48},
    };
    // Height is never below 1, even for a flat texture or a texture of width 0. A NaN period is
    // treated as 10, like the geometry's clamp.
    for (const auto &c : cases) {
        const TextureSize size = PrepareTextureSize(c.transform, c.w, c.h, c.period);
        EXPECT_EQ(size.width, c.Wt) << c.name;
        EXPECT_EQ(size.height, c.Ht) << c.name;
    }
}

TEST(Texture, OneRowTextureIsNeverReadOutside) {
    const StereogramGeometry g = ComputeGeometry(400, 100, 2, kDivergence);
    CoordTexture tex(100, 1, 0);  // no padding: a read past row 0 would leave the buffer
    const TextureSampler sampler(tex.view, TextureGeometryOf(g));
    // With one row, every y must map to row 0. Green is then 0 and red is a real column below 100.
    for (int32_t y : {0, 1, 57}) {
        for (int32_t x = 0; x < g.W; ++x) {
            const PF_Pixel8 p = sampler.Sample(x, y);
            ASSERT_EQ(p.green, 0) << x << "," << y;
            ASSERT_LT(p.red, 100) << x << "," << y;
        }
    }
    // A default view has no pixels. Sampling it must give transparent black and must not read
    // anything.
    PixelView8 empty;
    EXPECT_TRUE(Same(SampleTexture(empty, TextureGeometryOf(g), 3, 3), PF_Pixel8{0, 0, 0, 0}));
}

// ---------------------------------------------------------------- fast against reference

struct DepthMap {
    // Luminance of the depth pixel at (x, y). It is spread unevenly over the channels before use.
    const char *name;
    int w, h;
    std::function<int(int, int)> lum;
};

// Every combination of map, setting and pattern runs the fast path and the reference from the same
// seed. Links, output pixels and the number of rand() draws must all match.
TEST(RowSynthesis, FastMatchesReferenceOnVariedMapsAndSeeds) {
    std::mt19937 gen(3);
    // The noise map reads these values. Generating them once keeps the map the same across
    // settings.
    std::vector<int> noise(640 * 6);
    for (int &v : noise) v = int(gen() % 256);
    // The narrow map is 109 wide, which is drawable only at some settings. The rest are skipped.
    const DepthMap maps[] = {
        {"flat white", 200, 3, [](int, int) { return 255; }},
        {"flat black", 200, 3, [](int, int) { return 0; }},
        {"horizontal ramp", 300, 4, [](int x, int) { return x * 255 / 299; }},
        {"descending ramp", 300, 4, [](int x, int) { return 255 - x * 255 / 299; }},
        {"steps", 640, 4, [](int x, int y) { return ((x / 40 + y) % 4) * 85; }},
        {"sphere-like bump", 320, 6,
         [](int x, int y) { return std::max(0, 255 - ((x - 160) * (x - 160)) / 40 - (y - 3) * (y - 3) * 10); }},
        {"noise", 640, 6, [&](int x, int y) { return noise[y * 640 + x]; }},
        {"coloured depth", 240, 3, [](int x, int y) { return (x * 7 + y * 31) % 256; }},
        {"narrow", 109, 2, [](int x, int) { return x % 2 ? 255 : 0; }},
    };
    struct Setting {
        double period;
        int32_t oversampling, type;
    } settings[] = {{100, 1, kDivergence}, {100, 4, kConvergence}, {10, 10, kDivergence}, {37, 3, kConvergence},
                    {25.9, 2, kDivergence}, {60, 7, kDivergence}};
    struct Pattern {
        int32_t pattern;
        double contrast;
        int tw, th;  // texture size when pattern 3
    } patterns[] = {{1, 50, 0, 0}, {2, 0, 0, 0}, {2, 73, 0, 0}, {3, 0, 50, 40}, {3, 0, 1, 1}, {3, 0, 100, 3},
                    {3, 0, 700, 90}};
    // The seed changes for every combination, so each one draws a different random sequence.
    unsigned seed = 1;
    for (const auto &map : maps) {
        // Colour depth pixels unevenly so the luminance is a real mean, not one channel.
        std::vector<PF_Pixel8> depth(size_t(map.w) * map.h);
        for (int y = 0; y < map.h; ++y)
            for (int x = 0; x < map.w; ++x) {
                const int v = map.lum(x, y);
                // Alpha follows the column, and green and blue drift from red by up to 2 or 1. The
                // luminance is therefore a mean over channels rather than any single channel.
                depth[size_t(y) * map.w + x] = PF_Pixel8{uint8_t(x), uint8_t(v), uint8_t(std::min(255, v + (x % 3))),
                                                         uint8_t(std::max(0, v - (y % 2)))};
            }
        for (const auto &s : settings) {
            const StereogramGeometry g = ComputeGeometry(map.w, s.period, s.oversampling, s.type);
            // Undrawable geometries, such as 109 wide with oversampling, are skipped rather than
            // compared.
            if (!g.drawable()) continue;
            SeparationTable table;
            BuildSeparationTable(g, &table);
            for (const auto &p : patterns) {
                CoordTexture tex(std::max(p.tw, 1), std::max(p.th, 1));
                // Only pattern 3 gets a texture. The others get an empty view and must not touch
                // it.
                const PixelView8 view = p.pattern == 3 ? tex.view : PixelView8{};
                const double factor = ContrastFactor(p.contrast);
                // Built once per combination and shared by all rows. The reference takes the same
                // pattern, factor and view as separate arguments.
                const PatternSource source(g, p.pattern, factor, view);
                ++seed;
                std::ostringstream where;
                where << map.name << ", period " << s.period << " N " << g.N << " type " << s.type << ", pattern "
                      << p.pattern << " contrast " << p.contrast << " texture " << p.tw << "x" << p.th << ", seed "
                      << seed;

                // Separate buffers for each path, so neither can read the other's results.
                Rows fast(g.W), ref(g.W);
                std::vector<PF_Pixel8> refOut(map.w);
                std::vector<std::vector<PF_Pixel8>> fastRows;
                std::vector<std::vector<int32_t>> fastLinks;
                srand(seed);
                for (int y = 0; y < map.h; ++y) {
                    // The output pointer is the working colour buffer itself. The fast path
                    // averages in place, and the first w pixels are the output row.
                    SynthesizeRow(g, table, &depth[size_t(y) * map.w], y, source, fast.arrays, fast.arrays.rowColors);
                    fastRows.emplace_back(fast.colors.begin(), fast.colors.begin() + map.w);
                    // Links are copied per row because the next row overwrites the same buffers.
                    fastLinks.push_back(fast.left);
                    fastLinks.push_back(fast.right);
                }
                // Records where the fast path left the random sequence, for comparison after the
                // reference has run.
                const int nextAfterFast = rand();
                // Reseeding makes the reference draw from the same sequence as the fast path.
                srand(seed);
                for (int y = 0; y < map.h; ++y) {
                    ReferenceSynthesizeRow(g, &depth[size_t(y) * map.w], y, p.pattern, factor, view,
                                           ref.left.data(), ref.right.data(), ref.colors.data(), refOut.data());
                    ASSERT_EQ(fastLinks[2 * y], ref.left) << where.str() << " row " << y << ": left links";
                    ASSERT_EQ(fastLinks[2 * y + 1], ref.right) << where.str() << " row " << y << ": right links";
                    for (int x = 0; x < map.w; ++x) {
                        ASSERT_TRUE(Same(fastRows[y][x], refOut[x]))
                            << where.str() << " row " << y << " pixel " << x << ": fast " << Str(fastRows[y][x])
                            << " reference " << Str(refOut[x]);
                    }
                }
                // Equal next values mean both paths consumed exactly the same number of draws.
                EXPECT_EQ(nextAfterFast, rand()) << where.str() << ": the two drew different numbers of values";
            }
        }
    }
}

// With no oversampling, no working pixels are averaged together, so the black and white dots reach
// the output without mixing into grey.
TEST(RowSynthesis, RandomDotRowsAreOpaqueBlackOrWhiteAtOneSample) {
    const StereogramGeometry g = ComputeGeometry(300, 50, 1, kDivergence);
    SeparationTable table;
    BuildSeparationTable(g, &table);
    // Pattern 1 at full contrast. The random-dot tests show contrast does not change pattern 1.
    const PatternSource source(g, 1, ContrastFactor(100), PixelView8{});
    Rows rows(g.W);
    std::vector<PF_Pixel8> depth(300);
    for (int x = 0; x < 300; ++x) depth[x] = Grey((x * 13) % 256);
    srand(21);
    for (int y = 0; y < 5; ++y) {
        SynthesizeRow(g, table, depth.data(), y, source, rows.arrays, rows.arrays.rowColors);
        // Only the first 300 colours are checked, which at N = 1 is the whole working row.
        for (int x = 0; x < 300; ++x) {
            const PF_Pixel8 p = rows.colors[x];
            ASSERT_TRUE(Same(p, Grey(0)) || Same(p, Grey(255))) << "row " << y << " pixel " << x << " " << Str(p);
        }
    }
}

}  // namespace
