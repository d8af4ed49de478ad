// Pictures on their way into the host: a file's channels spread to alpha, red, green and blue and scaled to the
// project's depth (the way back out is host_outputs.cpp).
#include "cli/job/host_pictures.h"

#include "host/huge_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vbcli {

namespace {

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

// A grey picture packed as packArgb packs it through `wide`, each pixel looked up whole: the 256 values' pixels
// (the grey in red, green and blue, alpha at full scale) made once and copied one move each, where the deep depth
// maps of a project are mostly grey and a channel at a time took four stores per pixel.
template <typename T>
vbhost::PackedImage packGreyWhole(const Picture8 &pic, vbhost::Depth depth, const T *wide) {
    struct Pixel {
        T argb[4];
    };
    Pixel table[256];
    for (int v = 0; v < 256; ++v) table[v] = Pixel{{wide[255], wide[v], wide[v], wide[v]}};
    vbhost::PackedImage img;
    img.width = pic.width;
    img.height = pic.height;
    img.depth = depth;
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    vbhost::ReserveFresh(img.bytes, n * sizeof(Pixel));
    constexpr std::size_t kBlock = 256;
    Pixel block[kBlock];
    const std::uint8_t *s = pic.data.data();
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = n - start < kBlock ? n - start : kBlock;
        for (std::size_t i = 0; i < m; ++i) block[i] = table[s[start + i]];
        const unsigned char *b = reinterpret_cast<const unsigned char *>(block);
        img.bytes.insert(img.bytes.end(), b, b + m * sizeof(Pixel));
    }
    return img;
}

}  // namespace

vbhost::Image ToHostImage(const Picture &pic) {
    vbhost::Depth depth = DepthOfBits(pic.bits);
    vbhost::Image img(pic.width, pic.height, depth);
    float scale = FullScale(depth);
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
    const float full = FullScale(img.depth), inv = 1.0f / full;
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
        if (pic.channels == 1) return packGreyWhole<std::uint16_t>(pic, depth, narrow);
        return packArgb<std::uint16_t>(pic.width, pic.height, pic.channels, s, depth, narrow[255],
                                       [&narrow](std::uint8_t v) { return narrow[v]; });
    }
    if (pic.channels == 1) return packGreyWhole<float>(pic, depth, wide);
    return packArgb<float>(pic.width, pic.height, pic.channels, s, depth, wide[255],
                           [&wide](std::uint8_t v) { return wide[v]; });
}

float FullScale(vbhost::Depth d) { return d == vbhost::Depth::k8 ? 255.0f : d == vbhost::Depth::k16 ? 32768.0f : 1.0f; }

vbhost::Depth DepthOfBits(int bits) {
    return bits == 32 ? vbhost::Depth::k32 : bits == 16 ? vbhost::Depth::k16 : vbhost::Depth::k8;
}

}  // namespace vbcli
