// Pictures between the files' layout and the host's: channels spread to alpha, red, green and blue and scaled to
// the project's depth on the way in, gathered back on the way out.
#include "cli/job/host_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vbcli {

namespace {

float fullScale(vbhost::Depth d) { return d == vbhost::Depth::k8 ? 255.0f : d == vbhost::Depth::k16 ? 32768.0f : 1.0f; }

// Spreads a picture's samples into alpha, red, green and blue per pixel through conv: grey to all three colours,
// no alpha channel to `opaque`. One loop per channel layout, so that the common grey depth map does not test the
// layout per pixel.
template <typename T, typename Conv>
void spreadArgb(const Picture &pic, T *d, T opaque, Conv conv) {
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    const int c = pic.channels;
    const float *s = pic.data.data();
    switch (c) {
    case 1:
        for (std::size_t i = 0; i < n; ++i, d += 4) d[0] = opaque, d[1] = d[2] = d[3] = conv(s[i]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i, d += 4, s += 2) d[0] = conv(s[1]), d[1] = d[2] = d[3] = conv(s[0]);
        break;
    case 3:
        for (std::size_t i = 0; i < n; ++i, d += 4, s += 3)
            d[0] = opaque, d[1] = conv(s[0]), d[2] = conv(s[1]), d[3] = conv(s[2]);
        break;
    default:
        for (std::size_t i = 0; i < n; ++i, d += 4, s += c)
            d[0] = conv(s[3]), d[1] = conv(s[0]), d[2] = conv(s[1]), d[3] = conv(s[2]);
        break;
    }
}


// spreadArgb into bytes, each channel stored through memcpy as a T: the packed layout of a world.
template <typename T, typename Conv>
void spreadArgbBytes(const Picture &pic, unsigned char *out, T opaque, Conv conv) {
    constexpr std::size_t kBlock = 256;
    T block[kBlock * 4];
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    const int c = pic.channels;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = n - start < kBlock ? n - start : kBlock;
        const float *s = pic.data.data() + start * std::size_t(c);
        T *d = block;
        for (std::size_t i = 0; i < m; ++i, d += 4, s += c) {
            switch (c) {
            case 1: d[0] = opaque, d[1] = d[2] = d[3] = conv(s[0]); break;
            case 2: d[0] = conv(s[1]), d[1] = d[2] = d[3] = conv(s[0]); break;
            case 3: d[0] = opaque, d[1] = conv(s[0]), d[2] = conv(s[1]), d[3] = conv(s[2]); break;
            default: d[0] = conv(s[3]), d[1] = conv(s[0]), d[2] = conv(s[1]), d[3] = conv(s[2]); break;
            }
        }
        std::memcpy(out + start * 4 * sizeof(T), block, m * 4 * sizeof(T));
    }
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
    // Written with selects rather than branches (NaN fails both comparisons and gives 0) so that the loops over
    // a picture vectorise; the same values.
    auto conv = [](float v) -> std::uint8_t {
        const float held = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        return std::uint8_t(std::int32_t(double(held * 255.0f) + 0.5));
    };
    vbhost::PackedImage img;
    img.width = pic.width;
    img.height = pic.height;
    img.depth = vbhost::Depth::k8;
    img.bytes.resize(std::size_t(pic.width) * std::size_t(pic.height) * 4);
    spreadArgb(pic, img.bytes.data(), std::uint8_t(255), conv);
    return img;
}

vbhost::PackedImage ToPackedAtOwnDepth(const Picture &pic) {
    if (pic.bits == 8) return ToPacked8(pic);
    const vbhost::Depth depth = DepthOfBits(pic.bits);
    vbhost::PackedImage img;
    img.width = pic.width;
    img.height = pic.height;
    img.depth = depth;
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    if (depth == vbhost::Depth::k32) {
        // ToHostImage keeps float values as they are, and the host lends them so.
        img.bytes.resize(n * 16);
        spreadArgbBytes<float>(pic, img.bytes.data(), 1.0f, [](float v) { return v; });
        return img;
    }
    // ToHostImage's rounding at full scale 32768, then the host's clamping to the world's range, NaN to 0.
    img.bytes.resize(n * 8);
    spreadArgbBytes<std::uint16_t>(pic, img.bytes.data(), std::uint16_t(32768), [](float v) -> std::uint16_t {
        const float c = std::clamp(v, 0.0f, 1.0f) * 32768.0f;
        if (!(c >= 0.0f)) return 0;
        return std::uint16_t(std::int32_t(double(c) + 0.5));
    });
    return img;
}

vbhost::PackedImage ToPacked8(const Picture8 &pic) {
    vbhost::PackedImage img;
    img.width = pic.width;
    img.height = pic.height;
    img.depth = vbhost::Depth::k8;
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    img.bytes.resize(n * 4);
    std::uint8_t *d = img.bytes.data();
    const std::uint8_t *s = pic.data.data();
    switch (pic.channels) {
    case 1:
        for (std::size_t i = 0; i < n; ++i, d += 4) d[0] = 255, d[1] = d[2] = d[3] = s[i];
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i, d += 4, s += 2) d[0] = s[1], d[1] = d[2] = d[3] = s[0];
        break;
    case 3:
        for (std::size_t i = 0; i < n; ++i, d += 4, s += 3) d[0] = 255, d[1] = s[0], d[2] = s[1], d[3] = s[2];
        break;
    default:
        for (std::size_t i = 0; i < n; ++i, d += 4, s += 4) d[0] = s[3], d[1] = s[0], d[2] = s[1], d[3] = s[2];
        break;
    }
    return img;
}

namespace {

// FromPacked for a world whose channels are of type T.
template <typename T>
Picture fromPackedChannels(const vbhost::PackedImage &img, float full, int bits) {
    const float inv = 1.0f / full;
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    const unsigned char *bytes = img.bytes.data();
    auto channel = [bytes](std::size_t i) {
        T v;
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        return float(v);
    };
    bool opaque = true;
    for (std::size_t i = 0; i < n && opaque; ++i) opaque = channel(4 * i) >= full;
    Picture pic(img.width, img.height, opaque ? 3 : 4, bits);
    for (std::size_t i = 0; i < n; ++i) {
        float *d = &pic.data[i * std::size_t(pic.channels)];
        d[0] = channel(4 * i + 1) * inv, d[1] = channel(4 * i + 2) * inv, d[2] = channel(4 * i + 3) * inv;
        if (!opaque) d[3] = channel(4 * i) * inv;
    }
    return pic;
}

}  // namespace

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
    std::uint8_t *bytes = img.bytes.data();
    // Whole pixels ANDed together a block at a time (a loop that vectorises), stopping at the first block with
    // a pixel not opaque; the first byte of the result is the AND of the alphas.
    bool opaque = true;
    for (std::size_t start = 0; start < n && opaque; start += 1024) {
        const std::size_t m = n - start < 1024 ? n - start : 1024;
        std::uint32_t all = ~std::uint32_t(0);
        for (std::size_t i = 0; i < m; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, bytes + 4 * (start + i), 4);
            all &= pixel;
        }
        std::uint8_t first[4];
        std::memcpy(first, &all, 4);
        opaque = first[0] == 255;
    }
    // Grey everywhere: red, green and blue equal in every pixel, checked a block at a time.
    bool grey = grey_as_one_channel && opaque;
    for (std::size_t start = 0; start < n && grey; start += 1024) {
        const std::size_t m = n - start < 1024 ? n - start : 1024;
        const std::uint8_t *p = bytes + 4 * start;
        unsigned differ = 0;
        for (std::size_t i = 0; i < m; ++i, p += 4) differ |= unsigned(p[1] ^ p[2]) | unsigned(p[2] ^ p[3]);
        grey = differ == 0;
    }
    // Rearranged in the host picture's own bytes: each pixel is written at or before where it is read, so a 4K
    // frame needs no second copy of itself on its way to the file. A block of pixels at a time through a buffer
    // of its own: the loop over distinct arrays vectorises, where one over the same bytes could not. Block k is
    // read whole before it is written, and its writes end where block k + 1 starts being read at the earliest.
    constexpr std::size_t kBlock = 256;
    std::uint8_t argb[kBlock * 4];
    if (grey) {
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = n - start < kBlock ? n - start : kBlock;
            std::memcpy(argb, bytes + 4 * start, 4 * m);
            std::uint8_t *d = bytes + start;
            for (std::size_t i = 0; i < m; ++i) d[i] = argb[4 * i + 1];
        }
    } else if (opaque) {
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
    pic.channels = grey ? 1 : opaque ? 3 : 4;
    pic.data = std::move(img.bytes);
    pic.data.resize(n * std::size_t(pic.channels));
    return pic;
}

Picture8 FromPacked8(const vbhost::PackedImage &img, bool grey_as_one_channel) {
    vbhost::PackedImage copy = img;
    return FromPacked8(std::move(copy), grey_as_one_channel);
}

vbhost::Depth DepthOfBits(int bits) {
    return bits == 32 ? vbhost::Depth::k32 : bits == 16 ? vbhost::Depth::k16 : vbhost::Depth::k8;
}

}  // namespace vbcli
