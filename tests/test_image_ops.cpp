// The stand-in host's pixel operations on padded worlds: copy between depths, fast blur, convolution, transform.
#include "host/image_ops.h"
#include "render/pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using vbhost::Depth;

// Label used only in failure messages; any depth that is neither k8 nor k16 is labelled "32".
const char *Name(Depth d) { return d == Depth::k8 ? "8" : d == Depth::k16 ? "16" : "32"; }
// Bytes per pixel for four channels: one byte each at 8-bit, two at 16-bit, a four-byte float at
// 32-bit, giving 4, 8 and 16.
int PixelSize(Depth d) { return d == Depth::k8 ? 4 : d == Depth::k16 ? 8 : 16; }
// Top of each depth's scale: 255, then 32768 rather than 65535 for 16-bit, then 1.0 for float; the
// cases below expect 16-bit values above 32768 to narrow to 255.
double RangeMax(Depth d) { return d == Depth::k8 ? 255.0 : d == Depth::k16 ? 32768.0 : 1.0; }

// A world over memory of the test's own, with spare bytes (0xEE) at the end of every row.
struct TestWorld {
    // Decides how at, get and set read the bytes and how large each pixel is.
    Depth depth;
    // at, get and set read this vector directly rather than world.data, so a copied TestWorld
    // reads its own copy even though its world still points at the original's storage.
    std::vector<unsigned char> bytes;
    // Value-initialised so that fields the constructor does not set start at zero.
    PF_EffectWorld world{};

    // rowbytes is the packed row plus padding; for example a 4-wide 8-bit world with the default
    // 12 bytes of padding has 28 bytes per row.
    TestWorld(int w, int h, Depth d, int padding = 12) : depth(d) {
        world.width = w;
        world.height = h;
        world.rowbytes = w * PixelSize(d) + padding;
        // Pixel and padding bytes all start as 0xEE, so padding_intact can later tell whether
        // anything wrote past the end of a row.
        bytes.assign(std::size_t(world.rowbytes) * h + 1, 0xEE);  // +1 so that a zero-sized world has an address
        world.data = bytes.data();
    }
    // Byte address of pixel (x, y), found from the vector's start and rowbytes, with no bounds
    // check.
    unsigned char *at(int x, int y) { return bytes.data() + std::size_t(y) * world.rowbytes + x * PixelSize(depth); }
    // Channel c (0 alpha, 1 red, 2 green, 3 blue) as a number in the depth's own scale.
    double get(int x, int y, int c) {
        unsigned char *p = at(x, y);
        switch (depth) {
            case Depth::k8: return p[c];
            // These casts need each pixel aligned for uint16_t or float; every padding used in
            // this file is a multiple of 4, so rows keep that alignment.
            case Depth::k16: return reinterpret_cast<std::uint16_t *>(p)[c];
            case Depth::k32: return reinterpret_cast<float *>(p)[c];
        }
        // Reached only for a value outside the three enumerators.
        return 0;
    }
    // Stores v with plain casts, so integer depths truncate toward zero; callers pass values
    // already in the depth's range.
    void set(int x, int y, int c, double v) {
        unsigned char *p = at(x, y);
        switch (depth) {
            case Depth::k8: p[c] = std::uint8_t(v); break;
            case Depth::k16: reinterpret_cast<std::uint16_t *>(p)[c] = std::uint16_t(v); break;
            case Depth::k32: reinterpret_cast<float *>(p)[c] = float(v); break;
        }
    }
    // Writes all four channels of every pixel and leaves the padding bytes at 0xEE.
    void fill(double a, double r, double g, double b) {
        for (int y = 0; y < world.height; ++y)
            for (int x = 0; x < world.width; ++x) {
                set(x, y, 0, a);
                set(x, y, 1, r);
                set(x, y, 2, g);
                set(x, y, 3, b);
            }
    }
    // Checks only the bytes past width * PixelSize in each row; pixel bytes are not examined, and
    // a world with no rows passes.
    bool padding_intact() const {
        const int row = world.width * PixelSize(depth);
        for (int y = 0; y < world.height; ++y)
            for (int i = row; i < world.rowbytes; ++i)
                if (bytes[std::size_t(y) * world.rowbytes + i] != 0xEE) return false;
        return true;
    }
};

// Deterministic pseudo-random channel values in a depth's range.
struct Lcg {
    // Generator state; multiplication and addition wrap modulo 2^32 because the type is uint32_t.
    std::uint32_t s;
    explicit Lcg(std::uint32_t seed) : s(seed) {}
    // Advances the state and returns the new value, so one seed always yields the same sequence.
    std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
    double value(Depth d) {
        // Drops the low 8 bits, which in a power-of-two-modulus congruential generator repeat with
        // short periods.
        const std::uint32_t v = next() >> 8;
        switch (d) {
            // Ranges: 0..255 at 8-bit, 0..32768 inclusive at 16-bit, and 0.000..1.000 in steps of
            // 0.001 for float.
            case Depth::k8: return v % 256;
            case Depth::k16: return v % 32769;
            case Depth::k32: return (v % 1001) / 1000.0;
        }
        return 0;
    }
};

// Visits rows, then columns, then channels, so a seed fixes the whole image for a given size and
// depth.
void FillRandom(TestWorld &w, std::uint32_t seed) {
    Lcg rng(seed);
    for (int y = 0; y < w.world.height; ++y)
        for (int x = 0; x < w.world.width; ++x)
            for (int c = 0; c < 4; ++c) w.set(x, y, c, rng.value(w.depth));
}

// ---------------------------------------------------------------------------------------------------------------
// CopyPixels

TEST(CopyPixels, EightBitValuesSurviveEveryWideningAndNarrowing) {
    // For each wider depth, every 8-bit value must come back unchanged after widening and
    // narrowing again.
    for (Depth deep : {Depth::k16, Depth::k32}) {
        // Each world gets a different padding, so a copy that used one world's rowbytes for the
        // other would misplace rows.
        TestWorld src(16, 16, Depth::k8, 8), mid(16, 16, deep, 20), back(16, 16, Depth::k8, 4);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c) src.set(v % 16, v / 16, c, (v + 85 * c) % 256);
        ASSERT_EQ(vbhost::CopyPixels(src.world, Depth::k8, nullptr, mid.world, deep, nullptr), PF_Err_NONE);
        ASSERT_EQ(vbhost::CopyPixels(mid.world, deep, nullptr, back.world, Depth::k8, nullptr), PF_Err_NONE);
        for (int v = 0; v < 256; ++v) {
            const int x = v % 16, y = v / 16;
            for (int c = 0; c < 4; ++c) {
                const double expected = src.get(x, y, c);
                EXPECT_EQ(back.get(x, y, c), expected) << "host round trip via " << Name(deep) << " of " << expected;
                // The effect narrows with its own truncating rules; the host's widening must survive those too.
                const double wide = mid.get(x, y, c);
                // The 16-bit value is handed over as an unsigned short and the float value as a
                // float, matching the types of the two narrowing helpers' arguments.
                const int narrowed = deep == Depth::k16 ? Narrow16To8(A_u_short(wide)) : NarrowFloatTo8(float(wide));
                EXPECT_EQ(narrowed, expected) << "effect narrowing via " << Name(deep) << " of " << expected;
            }
        }
        // Neither conversion may write past the pixel part of any row.
        EXPECT_TRUE(mid.padding_intact()) << Name(deep);
        EXPECT_TRUE(back.padding_intact()) << Name(deep);
    }
}

// Each case fills a 3x2 world with one value in every channel and checks pixel (2,1), the last
// pixel in memory, so a conversion that stopped early would show.
TEST(CopyPixels, NarrowingAndDeepConversionsRoundAndClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked values: 64 of 32768 is 0.498 of an 8-bit level and rounds to 0, while 65 is 0.506 and
    // rounds to 1. NaN and negatives become 0, and anything above the range becomes the top. In
    // the last float case, 0.6/32768 scales back to 0.6 and rounds to 1.
    struct Case { Depth from, to; double in, out; } cases[] = {
        {Depth::k16, Depth::k8, 0, 0},          {Depth::k16, Depth::k8, 64, 0},
        {Depth::k16, Depth::k8, 65, 1},         {Depth::k16, Depth::k8, 16384, 128},  // 127.5 rounds up
        {Depth::k16, Depth::k8, 32768, 255},    {Depth::k16, Depth::k8, 65535, 255},
        {Depth::k32, Depth::k8, 0.5, 128},      {Depth::k32, Depth::k8, 1.0 / 255, 1},
        {Depth::k32, Depth::k8, 1.5, 255},      {Depth::k32, Depth::k8, -0.1, 0},
        {Depth::k32, Depth::k8, nan, 0},        {Depth::k16, Depth::k32, 16384, 0.5},
        {Depth::k16, Depth::k32, 32768, 1.0},   {Depth::k32, Depth::k16, 0.5, 16384},
        {Depth::k32, Depth::k16, 2.0, 32768},   {Depth::k32, Depth::k16, -1.0, 0},
        {Depth::k32, Depth::k16, nan, 0},       {Depth::k32, Depth::k16, 0.6 / 32768, 1},
        {Depth::k16, Depth::k16, 65535, 65535},  // same depth copies bytes, even out-of-range ones
    };
    for (const auto &k : cases) {
        // Both worlds use the default 12 bytes of padding.
        TestWorld src(3, 2, k.from), dst(3, 2, k.to);
        src.fill(k.in, k.in, k.in, k.in);
        ASSERT_EQ(vbhost::CopyPixels(src.world, k.from, nullptr, dst.world, k.to, nullptr), PF_Err_NONE);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(dst.get(2, 1, c), k.out) << Name(k.from) << "->" << Name(k.to) << " of " << k.in;
        EXPECT_TRUE(dst.padding_intact()) << Name(k.from) << "->" << Name(k.to);
    }
}

// Rects are read as {left, top, right, bottom} with right and bottom exclusive, as the
// expectations below show.
TEST(CopyPixels, RectsCopyOnlyTheirRegionIncludingWithinOneWorld) {
    TestWorld src(5, 4, Depth::k8), dst(4, 5, Depth::k16);
    FillRandom(src, 7);
    dst.fill(1, 2, 3, 4);
    // sr covers source columns 1-3 and rows 1-2, and dr covers destination columns 0-2 and rows
    // 2-3; both are 3x2, so their sizes agree.
    const PF_Rect sr{1, 1, 4, 3}, dr{0, 2, 3, 4};
    ASSERT_EQ(vbhost::CopyPixels(src.world, Depth::k8, &sr, dst.world, Depth::k16, &dr), PF_Err_NONE);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 4; ++x) {
            // Destination (x, y) inside dr pairs with source (x + 1, y - 1) because dr's corner
            // (0,2) matches sr's corner (1,1).
            const bool inside = x < 3 && y >= 2 && y < 4;
            for (int c = 0; c < 4; ++c) {
                // Inside, the expected value is the source byte widened by the host's own helper;
                // outside, the fill values 1, 2, 3 and 4 must remain.
                const double expected = inside ? vbhost::Widen8(std::uint8_t(src.get(x + 1, y - 1, c)), Depth::k16)
                                               : double(c + 1);
                EXPECT_EQ(dst.get(x, y, c), expected) << "at " << x << "," << y << " channel " << c;
            }
        }

    // Overlapping regions of one world behave as if the source were read first.
    TestWorld one(6, 1, Depth::k8);
    // Red holds 10..15 across the row and the other channels are zero.
    one.fill(0, 0, 0, 0);
    for (int x = 0; x < 6; ++x) one.set(x, 0, 1, x + 10);
    // Source columns 0-3 land on columns 2-5. A left-to-right pixel copy would reread the already
    // overwritten columns 2 and 3 and give 10, 11, 10, 11, 10, 11, whereas the expected values
    // keep 12 and 13.
    const PF_Rect from{0, 0, 4, 1}, to{2, 0, 6, 1};
    ASSERT_EQ(vbhost::CopyPixels(one.world, Depth::k8, &from, one.world, Depth::k8, &to), PF_Err_NONE);
    const double expected[6] = {10, 11, 10, 11, 12, 13};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(one.get(x, 0, 1), expected[x]) << "overlapping copy at " << x;

    // Vertical overlap: rows 0-2 move onto rows 1-3, so each row must be read before it is
    // overwritten, and row 0 keeps its own pixels.
    TestWorld tall(3, 4, Depth::k8);
    FillRandom(tall, 12);
    TestWorld original = tall;  // read through its own bytes
    const PF_Rect upper{0, 0, 3, 3}, lower{0, 1, 3, 4};
    ASSERT_EQ(vbhost::CopyPixels(tall.world, Depth::k8, &upper, tall.world, Depth::k8, &lower), PF_Err_NONE);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(tall.get(x, y, 2), original.get(x, y == 0 ? 0 : y - 1, 2))
                << "rows moved down, at " << x << "," << y;
}

// Each case must return PF_Err_BAD_CALLBACK_PARAM and leave every byte of b, padding included, as
// it was.
TEST(CopyPixels, RejectsBadWorldsAndRects) {
    TestWorld a(4, 3, Depth::k8), b(4, 3, Depth::k8), small(3, 3, Depth::k8);
    // big reaches column 5 of a 4-wide world, neg starts at column -1, two and three differ in
    // width, and inverted has left 2 greater than right 1.
    const PF_Rect big{0, 0, 5, 3}, neg{-1, 0, 2, 2}, two{0, 0, 2, 2}, three{0, 0, 3, 2}, inverted{2, 0, 1, 2};
    PF_EffectWorld null_data = a.world;
    null_data.data = nullptr;
    PF_EffectWorld negative = a.world;
    negative.width = -4;
    PF_EffectWorld narrow_stride = a.world;
    // 15 bytes is one short of a 4-pixel 8-bit row.
    narrow_stride.rowbytes = 4 * 4 - 1;
    struct Case { const char *name; const PF_EffectWorld *src; const PF_Rect *sr; PF_EffectWorld *dst; const PF_Rect *dr; } cases[] = {
        {"whole worlds of different sizes", &a.world, nullptr, &small.world, nullptr},
        {"rect beyond the source", &a.world, &big, &b.world, nullptr},
        {"rect at negative position", &a.world, &neg, &b.world, &two},
        {"rects of different sizes", &a.world, &two, &b.world, &three},
        {"inverted rect", &a.world, &inverted, &b.world, &inverted},
        {"null source pixels", &null_data, nullptr, &b.world, nullptr},
        {"null destination pixels", &a.world, nullptr, &null_data, nullptr},
        {"negative width", &negative, nullptr, &b.world, nullptr},
        {"stride shorter than a row", &narrow_stride, nullptr, &b.world, nullptr},
    };
    for (const auto &k : cases) {
        // Taken before each call so that any write into b shows, even when the call fails.
        const auto before = b.bytes;
        EXPECT_EQ(vbhost::CopyPixels(*k.src, Depth::k8, k.sr, *k.dst, Depth::k8, k.dr), PF_Err_BAD_CALLBACK_PARAM)
            << k.name;
        EXPECT_EQ(b.bytes, before) << k.name;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Convolve

// The obvious convolution: weights row by row over the neighbourhood, borders replicated, unity gain, rounding
// halves away from zero, clamped.
double OracleConvolve(TestWorld &src, int x, int y, int c, int ks, const A_long *k) {
    // h is the kernel's half-width, 1 for 3x3, so offsets run from -h to +h about the pixel.
    const int h = ks / 2;
    long double num = 0, den = 0;
    for (int j = 0; j < ks; ++j)
        for (int i = 0; i < ks; ++i) {
            // Clamping the coordinates to the edges replicates border pixels for neighbours
            // outside the world.
            const int sx = std::min(std::max(x + i - h, 0), src.world.width - 1);
            const int sy = std::min(std::max(y + j - h, 0), src.world.height - 1);
            // Weights are indexed row-major with k[0] at the top-left, up and to the left of the
            // pixel. long double keeps large weight-times-value sums from losing precision.
            num += (long double)k[j * ks + i] * src.get(sx, sy, c);
            den += k[j * ks + i];
        }
    // A zero-sum kernel such as the edge detector is not normalised: with den 1 the output is the
    // raw weighted sum, then clamped.
    if (den == 0) den = 1;
    long double v = num / den;
    // std::round sends halves away from zero; float output stays unrounded.
    if (src.depth != Depth::k32) v = std::round(v);
    // Clamps to 0..RangeMax, for example 0..255 at 8-bit.
    return double(std::min<long double>(std::max<long double>(v, 0), RangeMax(src.depth)));
}

TEST(Convolve, MatchesOracleOnFourByFourWorlds) {
    // The effect's sharpen kernels (Sharpen 0.1 and 100) and some whose faults would show: a lone off-centre
    // weight (orientation), a zero-sum edge detector, a blur, and a 5x5 reaching past every border.
    const A_long sharpen01[9] = {0, -2366, 0, -2366, 11761, -2366, 0, -2366, 0};
    const A_long sharpen100[9] = {0, -2350080, 0, -2350080, 9402615, -2350080, 0, -2350080, 0};
    // The only weight is at the top-left, so each output must equal the pixel up and to the left,
    // which is clamped at borders; a kernel applied flipped would take the pixel down and to the
    // right instead.
    const A_long top_left[9] = {7, 0, 0, 0, 0, 0, 0, 0, 0};
    const A_long edges[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};
    const A_long box[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    A_long wide[25], wide_positive[25];
    for (int i = 0; i < 25; ++i) {
        // Values run from -1 to 3, and the 25 weights sum to 25.
        wide[i] = (i * 7) % 5 - 1;
        // Weights 1, 2 and 3 repeating, all positive.
        wide_positive[i] = 1 + i % 3;
    }
    // A single weight of 3 divided by itself makes an identity kernel.
    const A_long identity1[1] = {3};
    struct Kernels { const char *name; int size; const A_long *a, *r, *g, *b; } kernels[] = {
        {"sharpen 0.1", 3, sharpen01, sharpen01, sharpen01, sharpen01},
        {"sharpen 100", 3, sharpen100, sharpen100, sharpen100, sharpen100},
        {"top-left weight", 3, top_left, top_left, top_left, top_left},
        {"zero-sum edges", 3, edges, edges, edges, edges},
        {"different kernel per channel", 3, box, sharpen01, top_left, edges},
        {"5x5", 5, wide, wide, wide_positive, wide},
        {"1x1", 1, identity1, identity1, identity1, identity1},
    };
    // "beyond the world" reaches past every side and must still fill the whole 4x4 world; "empty"
    // has left equal to right, so nothing may be written; "inner" covers columns 1-2 and rows 1-3.
    struct Area { const char *name; PF_LRect r; } areas[] = {
        {"whole", {0, 0, 4, 4}}, {"inner", {1, 1, 3, 4}}, {"beyond the world", {-3, 2, 10, 9}}, {"empty", {2, 2, 2, 4}},
    };
    for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
        TestWorld src(4, 4, d);
        FillRandom(src, 11);
        // Hard contrast so that sharpening overshoots both ends of the range.
        src.set(1, 1, 1, 0);
        src.set(2, 1, 1, RangeMax(d));
        src.set(1, 2, 0, RangeMax(d));
        for (const auto &k : kernels)
            for (const auto &area : areas) {
                TestWorld dst(4, 4, d, 20);
                // Pixels outside the area must keep this value: 63 at 8-bit (floor of 63.75), 8192
                // at 16-bit, and 0.25 for float.
                const double untouched = d == Depth::k32 ? 0.25 : std::floor(RangeMax(d) / 4);
                dst.fill(untouched, untouched, untouched, untouched);
                const std::string label = std::string(Name(d)) + "-bit, " + k.name + ", area " + area.name;
                ASSERT_EQ(vbhost::Convolve(src.world, d, area.r, k.size, k.a, k.r, k.g, k.b, dst.world), PF_Err_NONE)
                    << label;
                const A_long *per_channel[4] = {k.a, k.r, k.g, k.b};
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x) {
                        // Uses the area as given, so with "beyond the world" every pixel counts as
                        // inside.
                        const bool inside = x >= area.r.left && x < area.r.right && y >= area.r.top && y < area.r.bottom;
                        for (int c = 0; c < 4; ++c) {
                            const double expected =
                                inside ? OracleConvolve(src, x, y, c, k.size, per_channel[c]) : untouched;
                            // Float results are compared within 1e-6; integer depths must match
                            // the oracle exactly.
                            if (d == Depth::k32)
                                EXPECT_NEAR(dst.get(x, y, c), expected, 1e-6)
                                    << label << " at " << x << "," << y << " channel " << c;
                            else
                                EXPECT_EQ(dst.get(x, y, c), expected)
                                    << label << " at " << x << "," << y << " channel " << c;
                        }
                    }
                EXPECT_TRUE(dst.padding_intact()) << label;
            }
    }
}

TEST(Convolve, SharpenOfFlatAreaKeepsItAndEdgesClamp) {
    // With unity gain a flat world stays flat even for the strongest sharpen; a hard edge saturates.
    const A_long k[9] = {0, -2350080, 0, -2350080, 9402615, -2350080, 0, -2350080, 0};
    TestWorld src(6, 3, Depth::k8), dst(6, 3, Depth::k8);
    src.fill(255, 200, 200, 200);
    // Column 3 is a dark red line of 40 through all rows on a field of 200.
    for (int y = 0; y < 3; ++y) src.set(3, y, 1, 40);
    const PF_LRect area{0, 0, 6, 3};
    ASSERT_EQ(vbhost::Convolve(src.world, Depth::k8, area, 3, k, k, k, k, dst.world), PF_Err_NONE);
    EXPECT_EQ(dst.get(0, 1, 1), 200);
    EXPECT_EQ(dst.get(0, 1, 0), 255);
    // At (2,1) the weighted sum is 9402615*200 - 2350080*(200+40+200+200) = 376471800, which
    // divided by 2295 gives 164040, clamped to 255.
    EXPECT_EQ(dst.get(2, 1, 1), 255);  // bright side of the edge overshoots
    // At (3,1) the centre is 40 with 200 on both sides, so the sum is negative and clamps to 0.
    EXPECT_EQ(dst.get(3, 1, 1), 0);    // dark line undershoots
}

// With the same world as source and destination, the result must match a convolution into a
// separate world; the all-ones kernel mixes every neighbour, so reading pixels already overwritten
// would change the result.
TEST(Convolve, InPlaceReadsTheOriginalPixels) {
    const A_long k[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    TestWorld w(5, 5, Depth::k8), copy(5, 5, Depth::k8), expected(5, 5, Depth::k8);
    FillRandom(w, 3);
    // Both worlds start with identical bytes.
    copy.bytes = w.bytes;
    const PF_LRect area{0, 0, 5, 5};
    ASSERT_EQ(vbhost::Convolve(copy.world, Depth::k8, area, 3, k, k, k, k, expected.world), PF_Err_NONE);
    ASSERT_EQ(vbhost::Convolve(w.world, Depth::k8, area, 3, k, k, k, k, w.world), PF_Err_NONE);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 4; ++c) EXPECT_EQ(w.get(x, y, c), expected.get(x, y, c)) << x << "," << y;
}

TEST(Convolve, RejectsBadArguments) {
    TestWorld src(4, 4, Depth::k8), dst(4, 4, Depth::k8), small(2, 2, Depth::k8);
    // 289 entries, the first 1 and the rest zero, so no size case can read past the array.
    const A_long k[17 * 17] = {1};
    PF_EffectWorld null_data = src.world;
    null_data.data = nullptr;
    PF_EffectWorld empty = src.world;
    empty.width = 0;
    const PF_LRect area{0, 0, 4, 4};
    struct Case { const char *name; const PF_EffectWorld *src; int size; const A_long *kern; PF_EffectWorld *dst; } cases[] = {
        {"even size", &src.world, 4, k, &dst.world},
        {"size 0", &src.world, 0, k, &dst.world},
        {"size 17", &src.world, 17, k, &dst.world},
        {"size -3", &src.world, -3, k, &dst.world},
        {"null kernel", &src.world, 3, nullptr, &dst.world},
        {"null source pixels", &null_data, 3, k, &dst.world},
        {"null destination pixels", &src.world, 3, k, &null_data},
        {"empty source with an area to fill", &empty, 3, k, &dst.world},
    };
    for (const auto &c : cases) {
        const auto before = dst.bytes;
        // Only the red kernel comes from the case; the other three channels always get k.
        EXPECT_EQ(vbhost::Convolve(*c.src, Depth::k8, area, c.size, k, c.kern, k, k, *c.dst), PF_Err_BAD_CALLBACK_PARAM)
            << c.name;
        // A rejected call must leave dst's bytes unchanged.
        EXPECT_EQ(dst.bytes, before) << c.name;
    }
    // A destination smaller than the source is written only within its own bounds.
    EXPECT_EQ(vbhost::Convolve(src.world, Depth::k8, area, 3, k, k, k, k, small.world), PF_Err_NONE);
    EXPECT_TRUE(small.padding_intact());
}

// ---------------------------------------------------------------------------------------------------------------
// FastBlur8

TEST(FastBlur8, ConstantWorldStaysConstantAtAnyRadius) {
    // A constant image must blur to itself at any radius, including enormous and infinite ones.
    for (double radius : {0.3, 1.0, 2.5, 10.0, 100.0, 1e9, std::numeric_limits<double>::infinity()}) {
        TestWorld w(7, 5, Depth::k8, 20);
        // Channel values spread across the range, up to 255.
        w.fill(201, 13, 128, 255);
        vbhost::FastBlur8(w.world, radius);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) {
                ASSERT_EQ(w.get(x, y, 0), 201) << "radius " << radius << " at " << x << "," << y;
                ASSERT_EQ(w.get(x, y, 1), 13) << "radius " << radius;
                ASSERT_EQ(w.get(x, y, 2), 128) << "radius " << radius;
                ASSERT_EQ(w.get(x, y, 3), 255) << "radius " << radius;
            }
        EXPECT_TRUE(w.padding_intact()) << "radius " << radius;
    }
}

TEST(FastBlur8, NoRadiusMeansNoChange) {
    // Zero, negative and NaN radii must leave every byte as it was.
    for (double radius : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        TestWorld w(6, 4, Depth::k8);
        FillRandom(w, 5);
        const auto before = w.bytes;
        vbhost::FastBlur8(w.world, radius);
        EXPECT_EQ(w.bytes, before) << "radius " << radius;
    }
}

TEST(FastBlur8, SpreadsSymmetricallyAndKeepsEnergy) {
    // A bright dot, alpha included, on a transparent black world.
    TestWorld w(41, 41, Depth::k8);
    w.fill(0, 0, 0, 0);
    // The four set pixels form a 2x2 dot centred at (20.5, 20.5).
    for (int c = 0; c < 4; ++c) w.set(20, 20, c, 255);
    for (int c = 0; c < 4; ++c) w.set(21, 20, c, 255);
    for (int c = 0; c < 4; ++c) w.set(20, 21, c, 255);
    for (int c = 0; c < 4; ++c) w.set(21, 21, c, 255);
    vbhost::FastBlur8(w.world, 3.0);
    for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 41; ++x) sum += w.get(x, y, c);
        // The sum of each channel must stay within 10% of the dot's 4 * 255.
        EXPECT_NEAR(sum, 4 * 255.0, 4 * 255.0 * 0.1) << "energy of channel " << c;
        EXPECT_LT(w.get(20, 20, c), 255) << "centre lowered, channel " << c;
        EXPECT_GT(w.get(24, 20, c), 0) << "neighbourhood raised, channel " << c;
        // (40,40) lies about 28 pixels from the dot, far beyond a radius of 3.
        EXPECT_EQ(w.get(40, 40, c), 0) << "far corner untouched, channel " << c;
        // Mirror symmetry about the 2x2 dot's centre.
        EXPECT_EQ(w.get(17, 20, c), w.get(24, 20, c)) << "left/right, channel " << c;
        EXPECT_EQ(w.get(20, 17, c), w.get(20, 24, c)) << "up/down, channel " << c;
    }
}

// How far a blur spreads a bright bar, measured as the standard deviation it adds: blurring adds its own
// variance to that of what it blurs, so sqrt(variance after - variance before) is the blur's sigma.
struct Spread {
    // Standard deviation that the blur added, in pixels.
    double added_sigma;  // the spread measured
    // Largest absolute change of any pixel, truncated to whole levels.
    int largest_change;  // the most any pixel changed, in levels
};

// A 41-pixel bar of 255 in the green channel of a 1401x1 row, centred at 700, leaves 680 black
// pixels on each side, so the spread is not cut off at the row's ends.
Spread BarSpread(double radius) {
    constexpr int kWidth = 1401, kCentre = 700, kHalfBar = 20;
    TestWorld w(kWidth, 1, Depth::k8);
    w.fill(0, 0, 0, 0);
    for (int x = kCentre - kHalfBar; x <= kCentre + kHalfBar; ++x) w.set(x, 0, 2, 255);
    // Mass-weighted second moment of green about kCentre; the bar keeps the mass nonzero.
    auto variance = [&] {
        double mass = 0, moment = 0;
        for (int x = 0; x < kWidth; ++x) {
            mass += w.get(x, 0, 2);
            moment += w.get(x, 0, 2) * double(x - kCentre) * double(x - kCentre);
        }
        return moment / mass;
    };
    // For the bare bar at offsets -20..20 this is 5740 / 41 = 140.
    const double before = variance();
    std::vector<double> old(kWidth);
    for (int x = 0; x < kWidth; ++x) old[x] = w.get(x, 0, 2);
    vbhost::FastBlur8(w.world, radius);
    // The difference is clamped at 0 so that a slight drop from rounding cannot give the square
    // root of a negative.
    Spread spread{std::sqrt(std::max(0.0, variance() - before)), 0};
    for (int x = 0; x < kWidth; ++x)
        spread.largest_change = std::max(spread.largest_change, int(std::fabs(w.get(x, 0, 2) - old[x])));
    return spread;
}

TEST(FastBlur8, SpreadGrowsContinuouslyWithTheRadius) {
    // The radii start at zero and include several sub-pixel values.
    const double radii[] = {0.0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1.0, 1.2, 1.4, 1.5, 2.0, 2.5, 3.0, 4.0,
                            5.0, 7.5, 10.0, 15.0, 20.0, 30.0, 40.0, 50.0, 60.0, 75.0, 90.0, 100.0};
    double previous = -1.0;
    for (double radius : radii) {
        const Spread s = BarSpread(radius);
        // Radius 0 must change nothing; radii up to 0.1 may move a pixel by at most 2 levels.
        if (radius == 0.0) {
            EXPECT_EQ(s.largest_change, 0) << "radius 0 changes nothing";
        } else if (radius <= 0.1) {
            EXPECT_LE(s.largest_change, 2) << "radius " << radius << " changes little";
        }
        // Tolerance grows with the radius; for example radius 10 allows 0.15 pixels either way.
        if (radius >= 0.1) {
            // Whole levels hide the faintest blurs (a twentieth of a pixel moves less than half a level) and
            // round the tails of the widest a little.
            EXPECT_NEAR(s.added_sigma, radius, 0.05 + 0.01 * radius) << "radius " << radius;
            // From 0.1 on the spread must rise strictly; below that it may only stay level or
            // rise.
            EXPECT_GT(s.added_sigma, previous) << "radius " << radius << " spreads no further";
        } else {
            EXPECT_GE(s.added_sigma, previous) << "radius " << radius;
        }
        previous = s.added_sigma;
    }
    // Radii that the old three-pixel-box floor blurred alike now blur apart.
    EXPECT_LT(BarSpread(0.1).largest_change, BarSpread(1.5).largest_change);
}

TEST(FastBlur8, RadiusActsLikeGaussianSigma) {
    // A Gaussian's step response rises from 10% to 90% over 2.563 sigma.
    for (double radius : {4.0, 10.0, 25.0}) {
        TestWorld w(300, 2, Depth::k8);
        w.fill(255, 0, 0, 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 150; x < 300; ++x) w.set(x, y, 1, 255);
        vbhost::FastBlur8(w.world, radius);
        int x10 = -1, x90 = -1;
        for (int x = 0; x < 300; ++x) {
            // 25.5 and 229.5 are 10% and 90% of 255; each records the first column of row 1 to
            // reach its level.
            if (x10 < 0 && w.get(x, 1, 1) >= 25.5) x10 = x;
            if (x90 < 0 && w.get(x, 1, 1) >= 229.5) x90 = x;
        }
        // The tolerance is 20% plus one pixel; for example radius 10 expects about 25.6 pixels and
        // accepts plus or minus about 6.1.
        EXPECT_NEAR(x90 - x10, 2.563 * radius, 0.2 * 2.563 * radius + 1) << "radius " << radius;
        // The step lies between columns 149 and 150, and the midpoint of the two crossings must
        // stay within 1.5 of 150.
        EXPECT_NEAR((x10 + x90) / 2.0, 150, 1.5) << "edge stays put at radius " << radius;
    }
}

TEST(FastBlur8, HugeRadiusOnTinyWorldStaysInRange) {
    for (double radius : {100.0, 5000.0}) {
        TestWorld w(3, 2, Depth::k8, 8);
        FillRandom(w, 9);
        // Per-channel minimum and maximum before the blur; afterwards every value must lie between
        // them, as any weighted average would.
        double lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 4; ++c) {
                    lo[c] = std::min(lo[c], w.get(x, y, c));
                    hi[c] = std::max(hi[c], w.get(x, y, c));
                }
        vbhost::FastBlur8(w.world, radius);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 4; ++c) {
                    EXPECT_GE(w.get(x, y, c), lo[c]) << "radius " << radius;
                    EXPECT_LE(w.get(x, y, c), hi[c]) << "radius " << radius;
                }
        EXPECT_TRUE(w.padding_intact()) << "radius " << radius;
    }
    // A 1x1 world must keep its values under a large radius.
    TestWorld line(1, 1, Depth::k8);
    line.fill(1, 2, 3, 4);
    vbhost::FastBlur8(line.world, 100.0);
    EXPECT_EQ(line.get(0, 0, 3), 4);
}

// ---------------------------------------------------------------------------------------------------------------
// TransformWorld

PF_FloatMatrix Scale(double sx, double sy, double tx = 0, double ty = 0) {
    // Scale goes on the diagonal and translation in the third row, with mat[2][2] set to 1; the
    // tests below expect tx to move the source right.
    PF_FloatMatrix m{};
    m.mat[0][0] = sx;
    m.mat[1][1] = sy;
    m.mat[2][0] = tx;
    m.mat[2][1] = ty;
    m.mat[2][2] = 1.0;
    return m;
}

// Halving must keep a flat image exact, average a checkerboard to half the top at HI quality, and
// pick one of the two squares at LO quality.
TEST(TransformWorld, HalvingKeepsConstantsAndAveragesCheckerboardAtHighQuality) {
    for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
        const double top = RangeMax(d);
        TestWorld flat(200, 100, d), board(200, 100, d);
        flat.fill(top * 0.8, top * 0.2, top * 0.6, top);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x) {
                // Board alpha is always the top, and colour alternates between 0 and the top with
                // x + y.
                const double v = (x + y) % 2 ? top : 0;
                board.set(x, y, 0, top);
                for (int c = 1; c < 4; ++c) board.set(x, y, c, v);
            }
        const PF_FloatMatrix half = Scale(0.5, 0.5);
        for (PF_Quality q : {PF_Quality_HI, PF_Quality_LO}) {
            const std::string label = std::string(Name(d)) + "-bit, quality " + (q == PF_Quality_HI ? "HI" : "LO");
            TestWorld out(100, 50, d, 16), grey(100, 50, d, 16);
            ASSERT_EQ(vbhost::TransformWorld(flat.world, d, half, true, nullptr, out.world, d, q), PF_Err_NONE);
            ASSERT_EQ(vbhost::TransformWorld(board.world, d, half, true, nullptr, grey.world, d, q), PF_Err_NONE);
            for (int y = 0; y < 50; ++y)
                for (int x = 0; x < 100; ++x) {
                    for (int c = 0; c < 4; ++c)
                        ASSERT_EQ(out.get(x, y, c), flat.get(0, 0, c)) << label << " at " << x << "," << y;
                    ASSERT_EQ(grey.get(x, y, 0), top) << label;
                    const double v = grey.get(x, y, 1);
                    if (q == PF_Quality_HI)
                        ASSERT_NEAR(v, top / 2, d == Depth::k32 ? 1e-6 : 0.5) << label << " at " << x << "," << y;
                    else
                        ASSERT_TRUE(v == 0 || v == top) << label << ": nearest picks one square, got " << v;
                }
            EXPECT_TRUE(out.padding_intact()) << label;
        }
    }
}

TEST(TransformWorld, IdentityCopiesExactlyInBothDirections) {
    PF_FloatMatrix doubled = Scale(2, 2);
    // With w = 2, scaling by 2 and dividing by w gives back the identity.
    doubled.mat[2][2] = 2.0;  // the same map in homogeneous coordinates
    for (const PF_FloatMatrix &id : {Scale(1, 1), doubled}) {
        for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
            for (bool src2dst : {true, false}) {
                // Source and destination have different paddings.
                TestWorld src(9, 7, d, 4), dst(9, 7, d, 24);
                FillRandom(src, 21);
                ASSERT_EQ(vbhost::TransformWorld(src.world, d, id, src2dst, nullptr, dst.world, d, PF_Quality_HI),
                          PF_Err_NONE);
                for (int y = 0; y < 7; ++y)
                    for (int x = 0; x < 9; ++x)
                        for (int c = 0; c < 4; ++c)
                            ASSERT_EQ(dst.get(x, y, c), src.get(x, y, c))
                                << Name(d) << "-bit src2dst " << src2dst << " w " << id.mat[2][2] << " at " << x << ","
                                << y << " channel " << c;
                EXPECT_TRUE(dst.padding_intact());
            }
    }
}

// An identity transform between any of the nine depth pairs must convert values exactly as
// CopyPixels does.
TEST(TransformWorld, IdentityAcrossDepthsConvertsLikeCopy) {
    const PF_FloatMatrix id = Scale(1, 1);
    for (Depth sd : {Depth::k8, Depth::k16, Depth::k32})
        for (Depth dd : {Depth::k8, Depth::k16, Depth::k32}) {
            TestWorld src(5, 3, sd), viaCopy(5, 3, dd), viaTransform(5, 3, dd);
            FillRandom(src, 4);
            ASSERT_EQ(vbhost::CopyPixels(src.world, sd, nullptr, viaCopy.world, dd, nullptr), PF_Err_NONE);
            ASSERT_EQ(vbhost::TransformWorld(src.world, sd, id, true, nullptr, viaTransform.world, dd, PF_Quality_HI),
                      PF_Err_NONE);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 5; ++x)
                    for (int c = 0; c < 4; ++c)
                        ASSERT_EQ(viaTransform.get(x, y, c), viaCopy.get(x, y, c))
                            << Name(sd) << "->" << Name(dd) << " at " << x << "," << y;
        }
}

TEST(TransformWorld, FilteringGeometry) {
    // Doubling a two-pixel row interpolates between pixel centres, edges held.
    {
        TestWorld src(2, 1, Depth::k8), dst(4, 1, Depth::k8);
        src.fill(255, 0, 0, 0);
        src.set(1, 0, 1, 255);
        ASSERT_EQ(vbhost::TransformWorld(src.world, Depth::k8, Scale(2, 1), true, nullptr, dst.world, Depth::k8,
                                         PF_Quality_HI),
                  PF_Err_NONE);
        // Destination centres 0.5, 1.5, 2.5 and 3.5 map to source positions 0.25, 0.75, 1.25 and
        // 1.75. Between the source centres 0.5 and 1.5 these give 0 (held at the edge), 63.75
        // rounded to 64, 191.25 rounded to 191, and 255 (held).
        const double expected[4] = {0, 64, 191, 255};
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.get(x, 0, 1), expected[x]) << "doubling at " << x;
    }
    // Quartering averages each 4x4 block.
    {
        TestWorld src(8, 8, Depth::k8), dst(2, 2, Depth::k8);
        FillRandom(src, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) src.set(x, y, 0, 255);
        ASSERT_EQ(vbhost::TransformWorld(src.world, Depth::k8, Scale(0.25, 0.25), true, nullptr, dst.world,
                                         Depth::k8, PF_Quality_HI),
                  PF_Err_NONE);
        for (int by = 0; by < 2; ++by)
            for (int bx = 0; bx < 2; ++bx) {
                double sum = 0;
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x) sum += src.get(bx * 4 + x, by * 4 + y, 2);
                // The expected average rounds halves up.
                EXPECT_EQ(dst.get(bx, by, 2), std::floor(sum / 16 + 0.5)) << "block " << bx << "," << by;
            }
    }
    // Straight alpha: a transparent neighbour lowers alpha but lends no colour.
    {
        TestWorld src(2, 1, Depth::k8), dst(1, 1, Depth::k8);
        src.fill(0, 0, 0, 0);
        // Pixel 0 is opaque white and pixel 1 is transparent black; halving averages alpha to
        // 127.5, expected as 128, while red stays 255 because the transparent pixel's colour gets
        // no weight.
        for (int c = 0; c < 4; ++c) src.set(0, 0, c, 255);
        ASSERT_EQ(vbhost::TransformWorld(src.world, Depth::k8, Scale(0.5, 1), true, nullptr, dst.world, Depth::k8,
                                         PF_Quality_HI),
                  PF_Err_NONE);
        EXPECT_EQ(dst.get(0, 0, 0), 128);
        EXPECT_EQ(dst.get(0, 0, 1), 255);
    }
}

TEST(TransformWorld, OutsideSourceIsTransparentAndOutsideRectUntouched) {
    TestWorld src(6, 4, Depth::k8), dst(10, 6, Depth::k8);
    src.fill(255, 10, 20, 30);
    dst.fill(7, 7, 7, 7);
    // Source shifted right by 3 and down by 1; only columns 2..8 and rows 0..4 are drawn.
    const PF_Rect rect{2, 0, 9, 5};
    ASSERT_EQ(vbhost::TransformWorld(src.world, Depth::k8, Scale(1, 1, 3, 1), true, &rect, dst.world, Depth::k8,
                                     PF_Quality_HI),
              PF_Err_NONE);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool in_rect = x >= 2 && x < 9 && y < 5;
            const bool on_source = x >= 3 && y >= 1;  // source reaches x 3..8, y 1..4 within the rect
            // Outside the rect the fill value 7 must remain; inside, green is the source's 20
            // where the source lands and 0 elsewhere.
            const double expected = !in_rect ? 7 : on_source ? 20 : 0;
            EXPECT_EQ(dst.get(x, y, 2), expected) << "at " << x << "," << y;
            if (in_rect && !on_source) {
                EXPECT_EQ(dst.get(x, y, 0), 0) << "alpha at " << x << "," << y;
            }
        }
    EXPECT_TRUE(dst.padding_intact());
}

TEST(TransformWorld, RejectsBadArguments) {
    TestWorld src(4, 4, Depth::k8), dst(4, 4, Depth::k8);
    // A zero y scale makes the matrix singular.
    PF_FloatMatrix singular = Scale(1, 0);
    PF_FloatMatrix nan = Scale(1, 1);
    // One NaN entry must be enough for rejection.
    nan.mat[0][1] = std::numeric_limits<double>::quiet_NaN();
    PF_EffectWorld null_data = src.world;
    null_data.data = nullptr;
    PF_EffectWorld negative = src.world;
    negative.height = -1;
    struct Case { const char *name; const PF_EffectWorld *src; PF_FloatMatrix m; PF_EffectWorld *dst; } cases[] = {
        {"singular matrix", &src.world, singular, &dst.world},
        {"matrix with NaN", &src.world, nan, &dst.world},
        {"null source pixels", &null_data, Scale(1, 1), &dst.world},
        {"null destination pixels", &src.world, Scale(1, 1), &null_data},
        {"negative height", &negative, Scale(1, 1), &dst.world},
    };
    for (const auto &c : cases) {
        // A rejected call must leave every byte of dst unchanged.
        const auto before = dst.bytes;
        EXPECT_EQ(vbhost::TransformWorld(*c.src, Depth::k8, c.m, true, nullptr, *c.dst, Depth::k8, PF_Quality_HI),
                  PF_Err_BAD_CALLBACK_PARAM)
            << c.name;
        EXPECT_EQ(dst.bytes, before) << c.name;
    }
    // A destination with no rows (a texture resized below one pixel high) is simply left empty.
    TestWorld none(5, 0, Depth::k8);
    // Returns PF_Err_NONE even though there are no rows to write.
    EXPECT_EQ(vbhost::TransformWorld(src.world, Depth::k8, Scale(0.1, 0.1), true, nullptr, none.world, Depth::k8,
                                     PF_Quality_HI),
              PF_Err_NONE);
}

}  // namespace
