// Pictures between the files' layout and the host's: channels spread to alpha, red, green and blue and scaled to
// the project's depth on the way in, gathered back on the way out.
#include "cli/job/host_pictures.h"

#include "host/huge_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vbcli {

namespace {

float fullScale(vbhost::Depth d) { return d == vbhost::Depth::k8 ? 255.0f : d == vbhost::Depth::k16 ? 32768.0f : 1.0f; }

// One pixel of C interleaved samples (1 to 4) as the alpha, red, green and blue of a world, through conv: grey to
// all three colours, no alpha channel to `opaque`.
template <int C, typename S, typename T, typename Conv>
inline void argbOf(const S *q, T opaque, Conv conv, T *d) {
    if constexpr (C == 1) {
        d[0] = opaque, d[1] = d[2] = d[3] = conv(q[0]);
    } else if constexpr (C == 2) {
        d[0] = conv(q[1]), d[1] = d[2] = d[3] = conv(q[0]);
    } else if constexpr (C == 3) {
        d[0] = opaque, d[1] = conv(q[0]), d[2] = conv(q[1]), d[3] = conv(q[2]);
    } else {
        d[0] = conv(q[3]), d[1] = conv(q[0]), d[2] = conv(q[1]), d[3] = conv(q[2]);
    }
}

// Spreads a picture's samples into ARGB per pixel, argbOf's layout. One loop per channel layout, so that the
// common grey depth map does not test the layout per pixel.
template <typename T, typename Conv>
void spreadArgb(const Picture &pic, T *d, T opaque, Conv conv) {
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    const std::size_t c = std::size_t(pic.channels);
    const float *s = pic.data.data();
    switch (c) {
    case 1: for (std::size_t i = 0; i < n; ++i) argbOf<1>(s + i, opaque, conv, d + 4 * i); break;
    case 2: for (std::size_t i = 0; i < n; ++i) argbOf<2>(s + 2 * i, opaque, conv, d + 4 * i); break;
    case 3: for (std::size_t i = 0; i < n; ++i) argbOf<3>(s + 3 * i, opaque, conv, d + 4 * i); break;
    default: for (std::size_t i = 0; i < n; ++i) argbOf<4>(s + c * i, opaque, conv, d + 4 * i); break;
    }
}

// Packs n pixels of interleaved samples (C channels a pixel, 1 to 4; Stride samples apart, or `stride` when
// Stride is 0) as the ARGB of T a world holds, through conv, in argbOf's layout; appended to `out` a block at a
// time through a buffer of its own, so that the loop over distinct arrays vectorises and the picture's memory is
// written once, without zeros first.
template <int C, int Stride, typename S, typename T, typename Conv>
void appendArgb(const S *s, std::size_t n, int stride, T opaque, Conv conv, std::vector<unsigned char> &out) {
    constexpr std::size_t kBlock = 256;
    const std::size_t step = Stride > 0 ? std::size_t(Stride) : std::size_t(stride);
    T block[kBlock * 4];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = n - start < kBlock ? n - start : kBlock;
        const S *p = s + start * step;
        for (std::size_t i = 0; i < m; ++i) argbOf<C>(p + i * step, opaque, conv, block + 4 * i);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(block);
        out.insert(out.end(), b, b + m * 4 * sizeof(T));
    }
}

// The packed world bytes of a picture's samples: the loop for its channel layout is chosen once for the picture.
template <typename T, typename S, typename Conv>
vbhost::PackedImage packArgb(int width, int height, int channels, const S *s, vbhost::Depth depth, T opaque,
                             Conv conv) {
    vbhost::PackedImage img;
    img.width = width;
    img.height = height;
    img.depth = depth;
    const std::size_t n = std::size_t(width) * std::size_t(height);
    vbhost::ReserveFresh(img.bytes, n * 4 * sizeof(T));
    switch (channels) {
    case 1: appendArgb<1, 1>(s, n, 1, opaque, conv, img.bytes); break;
    case 2: appendArgb<2, 2>(s, n, 2, opaque, conv, img.bytes); break;
    case 3: appendArgb<3, 3>(s, n, 3, opaque, conv, img.bytes); break;
    case 4: appendArgb<4, 4>(s, n, 4, opaque, conv, img.bytes); break;
    default: appendArgb<4, 0>(s, n, channels, opaque, conv, img.bytes); break;
    }
    return img;
}

}  // namespace

vbhost::Image ToHostImage(const Picture &pic) {
    vbhost::Depth depth = DepthOfBits(pic.bits);
    vbhost::Image img(pic.width, pic.height, depth);
    float scale = fullScale(depth);
    bool integral = depth != vbhost::Depth::k32;
    // Rounds half away from zero as std::round does, without a library call per channel: the clamped value lies
    // in 0..32768, so adding 0.5 in double is exact and truncation is the floor. NaN keeps its own path.
    auto conv = [integral, scale](float v) {
        if (!integral) return v;
        const float c = std::clamp(v, 0.0f, 1.0f) * scale;
        if (!(c >= 0.0f)) return std::round(c);
        return float(std::int32_t(double(c) + 0.5));
    };
    spreadArgb(pic, img.argb.data(), conv(1.0f), conv);
    return img;
}

Picture FromHostImage(const vbhost::Image &img) {
    const float full = fullScale(img.depth), inv = 1.0f / full;
    std::size_t n = std::size_t(img.width) * img.height;
    bool opaque = true;
    for (std::size_t i = 0; i < n && opaque; ++i) opaque = img.argb[i * 4] >= full;
    int bits = img.depth == vbhost::Depth::k32 ? 32 : img.depth == vbhost::Depth::k16 ? 16 : 8;
    Picture pic(img.width, img.height, opaque ? 3 : 4, bits);
    for (std::size_t i = 0; i < n; ++i) {
        const float *s = &img.argb[i * 4];
        float *d = &pic.data[i * pic.channels];
        d[0] = s[1] * inv, d[1] = s[2] * inv, d[2] = s[3] * inv;
        if (!opaque) d[3] = s[0] * inv;
    }
    return pic;
}

vbhost::PackedImage ToPacked8(const Picture &pic) {
    // ToHostImage's rounding at full scale 255, then the host's: NaN, which ToHostImage keeps, becomes 0.
    // Written with selects rather than branches (NaN fails both comparisons and gives 0); the same values.
    auto conv = [](float v) -> std::uint8_t {
        const float held = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        return std::uint8_t(std::int32_t(double(held * 255.0f) + 0.5));
    };
    return packArgb<std::uint8_t>(pic.width, pic.height, pic.channels, pic.data.data(), vbhost::Depth::k8,
                                  std::uint8_t(255), conv);
}

vbhost::PackedImage ToPackedAtOwnDepth(const Picture &pic) {
    if (pic.bits == 8) return ToPacked8(pic);
    const vbhost::Depth depth = DepthOfBits(pic.bits);
    const float *s = pic.data.data();
    if (depth == vbhost::Depth::k32) {
        // ToHostImage keeps float values as they are, and the host lends them so.
        return packArgb<float>(pic.width, pic.height, pic.channels, s, depth, 1.0f, [](float v) { return v; });
    }
    // ToHostImage's rounding at full scale 32768, then the host's clamping to the world's range, NaN to 0, with
    // selects as ToPacked8's (NaN fails both comparisons).
    return packArgb<std::uint16_t>(pic.width, pic.height, pic.channels, s, depth, std::uint16_t(32768),
                                   [](float v) -> std::uint16_t {
                                       const float held = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
                                       return std::uint16_t(std::int32_t(double(held * 32768.0f) + 0.5));
                                   });
}

vbhost::PackedImage ToPacked8(const Picture8 &pic) {
    return packArgb<std::uint8_t>(pic.width, pic.height, pic.channels, pic.data.data(), vbhost::Depth::k8,
                                  std::uint8_t(255), [](std::uint8_t v) { return v; });
}

vbhost::PackedImage ToPackedWidened(const Picture8 &pic, vbhost::Depth depth) {
    if (depth == vbhost::Depth::k8) return ToPacked8(pic);
    const std::uint8_t *s = pic.data.data();
    // 256 values say it all: the host's own widening of each, looked up.
    float wide[256];
    for (int v = 0; v < 256; ++v) wide[v] = vbhost::Widen8(std::uint8_t(v), depth);
    if (depth == vbhost::Depth::k16) {
        std::uint16_t narrow[256];
        for (int v = 0; v < 256; ++v) narrow[v] = std::uint16_t(wide[v]);
        return packArgb<std::uint16_t>(pic.width, pic.height, pic.channels, s, depth, narrow[255],
                                       [&narrow](std::uint8_t v) { return narrow[v]; });
    }
    return packArgb<float>(pic.width, pic.height, pic.channels, s, depth, wide[255],
                           [&wide](std::uint8_t v) { return wide[v]; });
}

namespace {

constexpr std::size_t kBlock = 256;

// A world's channel k of type T at `bytes`, as the host reads it: its value as a float.
template <typename T>
float channelAt(const unsigned char *bytes, std::size_t k) {
    T v;
    std::memcpy(&v, bytes + k * sizeof(T), sizeof(T));
    return float(v);
}

// Whether every pixel of a world of channels T is opaque (alpha at full scale or more), as FromHostImage judges
// it; a block at a time, stopping at the first block with a pixel that is not.
template <typename T>
bool opaqueWorld(const unsigned char *bytes, std::size_t n, float full) {
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = n - start < kBlock ? n - start : kBlock;
        bool all = true;
        for (std::size_t i = 0; i < m; ++i) all &= channelAt<T>(bytes, 4 * (start + i)) >= full;
        if (!all) return false;
    }
    return true;
}

// The normalised RGB (or RGBA) samples FromHostImage makes of n pixels of a world of channels T, appended to
// `out` a block at a time; the loop is chosen once per picture by the template arguments.
template <typename T, bool kOpaque>
void appendNormalised(const unsigned char *bytes, std::size_t n, float inv, std::vector<float> &out) {
    constexpr std::size_t c = kOpaque ? 3 : 4;
    T argb[kBlock * 4];
    float block[kBlock * c];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = n - start < kBlock ? n - start : kBlock;
        std::memcpy(argb, bytes + 4 * start * sizeof(T), 4 * m * sizeof(T));
        for (std::size_t i = 0; i < m; ++i) {
            float *d = block + c * i;
            d[0] = float(argb[4 * i + 1]) * inv, d[1] = float(argb[4 * i + 2]) * inv;
            d[2] = float(argb[4 * i + 3]) * inv;
            if constexpr (!kOpaque) d[3] = float(argb[4 * i]) * inv;
        }
        out.insert(out.end(), block, block + c * m);
    }
}

// FromPacked for a world whose channels are of type T.
template <typename T>
Picture fromPackedChannels(const vbhost::PackedImage &img, float full, int bits) {
    const float inv = 1.0f / full;
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    const bool opaque = opaqueWorld<T>(img.bytes.data(), n, full);
    // Made empty and filled once, without the zeros a sized picture would be written with first.
    Picture pic;
    pic.width = img.width;
    pic.height = img.height;
    pic.channels = opaque ? 3 : 4;
    pic.bits = bits;
    vbhost::ReserveFresh(pic.data, n * std::size_t(pic.channels));
    if (opaque) appendNormalised<T, true>(img.bytes.data(), n, inv, pic.data);
    else appendNormalised<T, false>(img.bytes.data(), n, inv, pic.data);
    return pic;
}

// Whether every pixel of 8-bit ARGB bytes is opaque: whole pixels ANDed together a block at a time (a loop that
// vectorises), stopping at the first block with a pixel not opaque; the first byte of the result is the AND of
// the alphas.
bool opaque8(const std::uint8_t *bytes, std::size_t n) {
    for (std::size_t start = 0; start < n; start += 1024) {
        const std::size_t m = n - start < 1024 ? n - start : 1024;
        std::uint32_t all = ~std::uint32_t(0);
        for (std::size_t i = 0; i < m; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, bytes + 4 * (start + i), 4);
            all &= pixel;
        }
        std::uint8_t first[4];
        std::memcpy(first, &all, 4);
        if (first[0] != 255) return false;
    }
    return true;
}

// Whether red, green and blue are equal in every pixel of 8-bit ARGB bytes, checked a block at a time.
bool grey8(const std::uint8_t *bytes, std::size_t n) {
    for (std::size_t start = 0; start < n; start += 1024) {
        const std::size_t m = n - start < 1024 ? n - start : 1024;
        const std::uint8_t *p = bytes + 4 * start;
        unsigned differ = 0;
        for (std::size_t i = 0; i < m; ++i, p += 4) differ |= unsigned(p[1] ^ p[2]) | unsigned(p[2] ^ p[3]);
        if (differ != 0) return false;
    }
    return true;
}

// The 8-bit picture of `channels` (1 grey, 3 RGB, 4 RGBA) made of 8-bit ARGB pixels in the host picture's own
// bytes, which it takes over: each pixel is written at or before where it is read, so a 4K frame needs no second
// copy of itself on its way to the file. A block of pixels at a time through a buffer of its own: the loop over
// distinct arrays vectorises, where one over the same bytes could not. Block k is read whole before it is
// written, and its writes end where block k + 1 starts being read at the earliest.
Picture8 gather8(vbhost::PackedImage &&img, int channels) {
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    std::uint8_t *bytes = img.bytes.data();
    std::uint8_t argb[kBlock * 4];
    if (channels == 1) {
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = n - start < kBlock ? n - start : kBlock;
            std::memcpy(argb, bytes + 4 * start, 4 * m);
            std::uint8_t *d = bytes + start;
            for (std::size_t i = 0; i < m; ++i) d[i] = argb[4 * i + 1];
        }
    } else if (channels == 3) {
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = n - start < kBlock ? n - start : kBlock;
            std::memcpy(argb, bytes + 4 * start, 4 * m);
            std::uint8_t *d = bytes + 3 * start;
            for (std::size_t i = 0; i < m; ++i)
                d[3 * i] = argb[4 * i + 1], d[3 * i + 1] = argb[4 * i + 2], d[3 * i + 2] = argb[4 * i + 3];
        }
    } else {
        for (std::uint8_t *p = bytes, *end = bytes + 4 * n; p != end; p += 4) {
            const std::uint8_t alpha = p[0];
            p[0] = p[1], p[1] = p[2], p[2] = p[3], p[3] = alpha;
        }
    }
    Picture8 pic;
    pic.width = img.width;
    pic.height = img.height;
    pic.channels = channels;
    pic.data = std::move(img.bytes);
    pic.data.resize(n * std::size_t(channels));
    return pic;
}

// QuantizeUnit(v, 255) in one expression for every value (NaN fails both comparisons and gives 0): values at or
// beyond either end are held to it first, where 1 gives 255.5 and 0 gives 0.5, truncated to the same results.
// (The loops that use it run on vectors because this file is built with -fno-trapping-math: otherwise the
// compiler keeps the comparisons, which might trap, as branches.)
inline std::uint8_t quantize8(float v) {
    const float held = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    const float c = held * 255.0f + 0.5f;
    return std::uint8_t(std::int32_t(c));
}

// `count` samples of type T read where they lie from `from` (in a world's own bytes, which the caller then
// overwrites), each scaled by inv and quantised into out; one plain loop, which runs on vectors.
template <typename T, typename Q, typename Quantize>
void quantizeSamples(const std::uint8_t *from, std::size_t count, float inv, Q *out, Quantize quantize) {
    for (std::size_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, from + i * sizeof(T), sizeof(T));
        out[i] = quantize(float(v) * inv);
    }
}

// quantize(v / full scale) of every sample v a 16-bit world can hold, as FromPacked normalises it: a 16-bit
// world's pixels are narrowed by looking their samples up, at less than half the cost of converting each there
// and back.
template <typename Q, typename Quantize>
std::vector<Q> tableOf16BitSamples(Quantize quantize) {
    const float inv = 1.0f / fullScale(vbhost::Depth::k16);
    std::vector<Q> t(65536);
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = quantize(float(v) * inv);
    return t;
}

const std::uint8_t *bytesOf16BitSamples() {
    static const std::vector<std::uint8_t> table = tableOf16BitSamples<std::uint8_t>(quantize8);
    return table.data();
}

// A deep world's ARGB narrowed in its own bytes to 8-bit ARGB, each channel as FromPacked normalises it and an
// 8-bit file quantises it. Sample i's write is byte i, before where sample i + 1 starts being read,
// sizeof(T) (i + 1); a block's writes likewise end before the next block starts being read.
template <typename T>
void narrowInPlace(std::uint8_t *bytes, std::size_t n, float inv) {
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        (void)inv;
        const std::uint8_t *table = bytesOf16BitSamples();
        for (std::size_t i = 0; i < 4 * n; ++i) {
            std::uint16_t v;
            std::memcpy(&v, bytes + 2 * i, 2);
            bytes[i] = table[v];
        }
    } else {
        std::uint8_t narrow[kBlock * 4];
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = n - start < kBlock ? n - start : kBlock;
            quantizeSamples<T>(bytes + 4 * start * sizeof(T), 4 * m, inv, narrow,
                               [](float v) { return quantize8(v); });
            std::memcpy(bytes + 4 * start, narrow, 4 * m);
        }
    }
}

// QuantizeUnit(v, 65535) in one expression, as quantize8.
inline std::uint16_t quantize16(float v) {
    const float held = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    const float c = held * 65535.0f + 0.5f;
    return std::uint16_t(std::int32_t(c));
}

// A 16-bit sample's bytes swapped on a little-endian machine, so that stored through memcpy it reads back most
// significant byte first. The test folds to a constant.
inline std::uint16_t bigEndian(std::uint16_t v) {
    const std::uint16_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1 ? std::uint16_t(v << 8 | v >> 8) : v;
}

// The bigEndian(quantize16) of every sample a 16-bit world can hold, looked up as bytesOf16BitSamples.
const std::uint16_t *bigEndian16Of16BitSamples() {
    static const std::vector<std::uint16_t> table =
        tableOf16BitSamples<std::uint16_t>([](float v) { return bigEndian(quantize16(v)); });
    return table.data();
}

// A deep world's pixels made, in their own bytes, the 16-bit samples (most significant byte first) of RGB, or
// RGBA unless `opaque`, each as FromPacked normalises it and a 16-bit file quantises it. Pixel i's writes end at
// 2 c (i + 1) bytes, at or before where pixel i + 1 starts being read, 4 sizeof(T) (i + 1); a block's writes
// likewise end before the next block starts being read.
template <typename T, bool kOpaque>
void narrowInPlace16(std::uint8_t *bytes, std::size_t n, float inv) {
    constexpr std::size_t c = kOpaque ? 3 : 4;
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        (void)inv;
        const std::uint16_t *table = bigEndian16Of16BitSamples();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t argb[4], out[c];
            std::memcpy(argb, bytes + 8 * i, 8);
            out[0] = table[argb[1]], out[1] = table[argb[2]], out[2] = table[argb[3]];
            if constexpr (!kOpaque) out[3] = table[argb[0]];
            std::memcpy(bytes + 2 * c * i, out, 2 * c);
        }
    } else {
        std::uint16_t q[kBlock * 4];
        std::uint16_t out[kBlock * c];
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = n - start < kBlock ? n - start : kBlock;
            // Every channel in one plain loop, then RGB from channels 1 to 3 and alpha from channel 0.
            quantizeSamples<T>(bytes + 4 * start * sizeof(T), 4 * m, inv, q,
                               [](float v) { return bigEndian(quantize16(v)); });
            for (std::size_t i = 0; i < m; ++i) {
                std::uint16_t *d = out + c * i;
                d[0] = q[4 * i + 1], d[1] = q[4 * i + 2], d[2] = q[4 * i + 3];
                if constexpr (!kOpaque) d[3] = q[4 * i];
            }
            std::memcpy(bytes + 2 * c * start, out, 2 * c * m);
        }
    }
}

template <typename T>
Picture16 fromPacked16(vbhost::PackedImage &&img) {
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    const float full = fullScale(img.depth), inv = 1.0f / full;
    const bool opaque = opaqueWorld<T>(img.bytes.data(), n, full);
    if (opaque) narrowInPlace16<T, true>(img.bytes.data(), n, inv);
    else narrowInPlace16<T, false>(img.bytes.data(), n, inv);
    Picture16 pic;
    pic.width = img.width;
    pic.height = img.height;
    pic.channels = opaque ? 3 : 4;
    pic.data = std::move(img.bytes);
    pic.data.resize(n * std::size_t(pic.channels) * 2);
    return pic;
}

}  // namespace

Picture16 FromPacked16(vbhost::PackedImage &&img) {
    if (img.depth == vbhost::Depth::k8)
        throw std::invalid_argument("FromPacked16: an 8-bit world is narrower than its 16-bit samples");
    if (img.depth == vbhost::Depth::k16) return fromPacked16<std::uint16_t>(std::move(img));
    return fromPacked16<float>(std::move(img));
}

Picture FromPacked(const vbhost::PackedImage &img) {
    // As the host reads a world into a picture (each channel's value as a float) and FromHostImage scales it.
    const float full = fullScale(img.depth);
    switch (img.depth) {
    case vbhost::Depth::k8: return fromPackedChannels<std::uint8_t>(img, full, 8);
    case vbhost::Depth::k16: return fromPackedChannels<std::uint16_t>(img, full, 16);
    default: return fromPackedChannels<float>(img, full, 32);
    }
}

Picture8 FromPacked8(vbhost::PackedImage &&img, bool grey_as_one_channel) {
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    const bool opaque = opaque8(img.bytes.data(), n);
    const bool grey = grey_as_one_channel && opaque && grey8(img.bytes.data(), n);
    return gather8(std::move(img), grey ? 1 : opaque ? 3 : 4);
}

Picture8 FromPackedNarrowed8(vbhost::PackedImage &&img, bool grey_as_one_channel) {
    if (img.depth == vbhost::Depth::k8) return FromPacked8(std::move(img), grey_as_one_channel);
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    const float full = fullScale(img.depth), inv = 1.0f / full;
    // Opacity as FromPacked judges it, on the deep values: an alpha just short of full scale rounds to 255 but
    // keeps the picture's alpha channel, as the normalised picture would.
    bool opaque = false;
    if (img.depth == vbhost::Depth::k16) {
        opaque = opaqueWorld<std::uint16_t>(img.bytes.data(), n, full);
        narrowInPlace<std::uint16_t>(img.bytes.data(), n, inv);
    } else {
        opaque = opaqueWorld<float>(img.bytes.data(), n, full);
        narrowInPlace<float>(img.bytes.data(), n, inv);
    }
    const bool grey = grey_as_one_channel && opaque && grey8(img.bytes.data(), n);
    return gather8(std::move(img), grey ? 1 : opaque ? 3 : 4);
}

Picture8 FromPacked8(const vbhost::PackedImage &img, bool grey_as_one_channel) {
    vbhost::PackedImage copy = img;
    return FromPacked8(std::move(copy), grey_as_one_channel);
}

vbhost::Depth DepthOfBits(int bits) {
    return bits == 32 ? vbhost::Depth::k32 : bits == 16 ? vbhost::Depth::k16 : vbhost::Depth::k8;
}

}  // namespace vbcli
