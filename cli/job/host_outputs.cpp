// Output worlds on their way out of the host: a world of any depth made the picture a file stores, in the world's
// own bytes where the file keeps 8 or 16-bit samples as they are, channels gathered back from alpha, red, green and
// blue.
#include "cli/job/host_pictures.h"

#include "host/huge_pages.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vbcli {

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

// True on a machine that stores the lowest byte of a word first; the test folds to a constant.
inline bool littleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The 8-bit picture of `channels` (1 grey, 3 RGB, 4 RGBA) made of 8-bit ARGB pixels in the host picture's own
// bytes, which it takes over: each pixel is written at or before where it is read, so a 4K frame needs no second
// copy of itself on its way to the file. RGB on a little-endian machine two pixels to a 64-bit word; otherwise a
// block of pixels at a time through a buffer of its own: the loop over distinct arrays vectorises, where one over
// the same bytes could not. Block k is read whole before it is written, and its writes end where block k + 1
// starts being read at the earliest.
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
    } else if (channels == 3 && littleEndian()) {
        // Two pixels, A R G B A R G B from the lowest byte up in one 64-bit word, become R G B R G B in its low six
        // bytes; stored whole, its top two bytes are overwritten by the next pair. Pair k is read from bytes
        // 8k to 8k + 8 and written to bytes 6k to 6k + 8: at or before where it was read, and after where the
        // pairs before it were.
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            std::uint64_t pair;
            std::memcpy(&pair, bytes + 4 * i, 8);
            const std::uint64_t rgb = (pair >> 8 & 0xFFFFFF) | (pair >> 40 & 0xFFFFFF) << 24;
            std::memcpy(bytes + 3 * i, &rgb, 8);
        }
        if (i < n) std::memmove(bytes + 3 * i, bytes + 4 * i + 1, 3);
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
    const float inv = 1.0f / FullScale(vbhost::Depth::k16);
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

// A float world narrowed as narrowInPlace<float> does, in the same pass telling whether it is opaque as
// opaqueWorld<float> would (one pass over the world's memory instead of two). Where SSE2 is at hand, four pixels
// at a time with quantize8's own steps: maxps(v, 0) gives 0 for negatives and NaN (it returns its second operand
// when either is NaN), minps caps at 1, the product and the half are rounded as the scalar code rounds them, and
// the truncated integers, already within 0..255, pass the saturating packs unchanged. The compiler's own
// vectorisation of the scalar loop spends most of its time narrowing 32-bit lanes to bytes one shuffle at a time.
bool narrowFloatInPlace(std::uint8_t *bytes, std::size_t n, float inv, float full) {
    std::size_t i = 0;
    bool opaque = true;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(inv), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 levels = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f), whole = _mm_set1_ps(full);
    __m128 alphas = _mm_castsi128_ps(_mm_set1_epi32(-1));
    auto quad = [&](const std::uint8_t *p) {
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float *>(p));
        alphas = _mm_and_ps(alphas, _mm_cmpge_ps(v, whole));  // lane 0 is the pixel's alpha; NaN is not opaque
        const __m128 held = _mm_min_ps(_mm_max_ps(_mm_mul_ps(v, scale), zero), one);
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(held, levels), half));
    };
    // Four pixels (64 bytes) are read before their 16 bytes are written, at or before where they were read.
    for (; i + 4 <= n; i += 4) {
        const std::uint8_t *from = bytes + 16 * i;
        const __m128i a = quad(from), b = quad(from + 16), c = quad(from + 32), d = quad(from + 48);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + 4 * i),
                         _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
    opaque = (_mm_movemask_ps(alphas) & 1) != 0;
#endif
    opaque = opaque && opaqueWorld<float>(bytes + 16 * i, n - i, full);
    narrowInPlace<float>(bytes + 16 * i, n - i, inv);
    // The rest was narrowed in its own bytes; it moves down to follow the pixels before it.
    if (i > 0) std::memmove(bytes + 4 * i, bytes + 16 * i, 4 * (n - i));
    return opaque;
}

// QuantizeUnit(v, 65535) in one expression, as quantize8.
inline std::uint16_t quantize16(float v) {
    const float held = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    const float c = held * 65535.0f + 0.5f;
    return std::uint16_t(std::int32_t(c));
}

// A 16-bit sample's bytes swapped on a little-endian machine, so that stored through memcpy it reads back most
// significant byte first.
inline std::uint16_t bigEndian(std::uint16_t v) { return littleEndian() ? std::uint16_t(v << 8 | v >> 8) : v; }

// The bigEndian(quantize16) of every sample a 16-bit world can hold, looked up as bytesOf16BitSamples.
const std::uint16_t *bigEndian16Of16BitSamples() {
    static const std::vector<std::uint16_t> table =
        tableOf16BitSamples<std::uint16_t>([](float v) { return bigEndian(quantize16(v)); });
    return table.data();
}

// The first pixels of a 16-bit world, two at a time, as narrowInPlace16<std::uint16_t, kOpaque> narrows them;
// returns how many it did (none without SSE2); with kOpaque it stops before a pair with a pixel that is not
// opaque. Each sample takes the table's own steps in single precision: the scale by a power of two is exact, min
// caps at 1 (samples are not negative), the product and the half are rounded as the scalar code rounds them and
// truncated; a bias of 32768 lets the signed pack carry 0..65535, and the bytes are swapped to most significant
// first. Opaque pairs are stored as two 8-byte halves, the second over
// the first's alpha; the two bytes a pair writes beyond its own six samples are the next pixel's, written after.
// A pair's writes end at 2 c (i + 2) + 2 bytes, before where the next pair is read, 8 (i + 2).
template <bool kOpaque>
std::size_t narrowPairs16(std::uint8_t *bytes, std::size_t n) {
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f), one = _mm_set1_ps(1.0f);
    const __m128 levels = _mm_set1_ps(65535.0f), half = _mm_set1_ps(0.5f);
    const __m128i bias32 = _mm_set1_epi32(32768), bias16 = _mm_set1_epi16(-32768), zero = _mm_setzero_si128();
    auto quantize = [&](__m128i wide) {
        const __m128 held = _mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(wide), scale), one);
        return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(held, levels), half)), bias32);
    };
    constexpr std::size_t c = kOpaque ? 3 : 4;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 8 * i));
        // Both alphas at 32768 or more: the top bits of bytes 1 and 9.
        if (kOpaque && (_mm_movemask_epi8(v) & 0x202) != 0x202) break;
        __m128i q = _mm_add_epi16(_mm_packs_epi32(quantize(_mm_unpacklo_epi16(v, zero)),
                                                  quantize(_mm_unpackhi_epi16(v, zero))),
                                  bias16);
        q = _mm_or_si128(_mm_slli_epi16(q, 8), _mm_srli_epi16(q, 8));
        // Alpha, red, green, blue to red, green, blue, alpha in each pixel.
        q = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, _MM_SHUFFLE(0, 3, 2, 1)), _MM_SHUFFLE(0, 3, 2, 1));
        std::uint8_t *to = bytes + 2 * c * i;
        if constexpr (kOpaque) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to), q);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 6), _mm_unpackhi_epi64(q, q));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), q);
        }
    }
    return i;
#else
    (void)bytes;
    (void)n;
    return 0;
#endif
}

// A deep world's pixels made, in their own bytes, the 16-bit samples (most significant byte first) of RGB, or
// RGBA unless `kOpaque`, each as FromPacked normalises it and a 16-bit file quantises it; returns how many. A
// float world is narrowed whole; a 16-bit one with kOpaque only up to its first pixel that is not opaque, which
// the caller need not have looked for. Pixel i's writes end at 2 c (i + 1) bytes, at or before where pixel i + 1
// starts being read, 4 sizeof(T) (i + 1); a block's writes likewise end before the next block starts being read.
template <typename T, bool kOpaque>
std::size_t narrowInPlace16(std::uint8_t *bytes, std::size_t n, float inv) {
    constexpr std::size_t c = kOpaque ? 3 : 4;
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        (void)inv;
        const std::uint16_t *table = bigEndian16Of16BitSamples();
        for (std::size_t i = narrowPairs16<kOpaque>(bytes, n); i < n; ++i) {
            std::uint16_t argb[4], out[c];
            std::memcpy(argb, bytes + 8 * i, 8);
            if (kOpaque && argb[0] < 32768) return i;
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
    return n;
}

// The first k pixels narrowed to RGB moved back to where RGBA puts them, each with the alpha every opaque pixel
// narrows to; the last first, so that none is overwritten before it moves.
void spreadWithFullAlpha(std::uint8_t *bytes, std::size_t k) {
    for (std::size_t j = k; j-- > 0;) {
        std::memmove(bytes + 8 * j, bytes + 6 * j, 6);
        bytes[8 * j + 6] = bytes[8 * j + 7] = 0xFF;
    }
}

template <typename T>
Picture16 fromPacked16(vbhost::PackedImage &&img) {
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    const float full = FullScale(img.depth), inv = 1.0f / full;
    bool opaque = false;
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        // One pass over the world where it is opaque, the common case: narrowed as opaque until a pixel is not;
        // from there, the pixels before get their alpha back and the rest keep theirs. A 16-bit pixel narrows
        // where it lies, so the rest can be narrowed from where it is.
        const std::size_t k = narrowInPlace16<T, true>(img.bytes.data(), n, inv);
        opaque = k == n;
        if (!opaque) {
            spreadWithFullAlpha(img.bytes.data(), k);
            narrowInPlace16<T, false>(img.bytes.data() + 8 * k, n - k, inv);
        }
    } else {
        opaque = opaqueWorld<T>(img.bytes.data(), n, full);
        if (opaque) narrowInPlace16<T, true>(img.bytes.data(), n, inv);
        else narrowInPlace16<T, false>(img.bytes.data(), n, inv);
    }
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
    const float full = FullScale(img.depth);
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
    const float full = FullScale(img.depth), inv = 1.0f / full;
    // Opacity as FromPacked judges it, on the deep values: an alpha just short of full scale rounds to 255 but
    // keeps the picture's alpha channel, as the normalised picture would.
    bool opaque = false;
    if (img.depth == vbhost::Depth::k16) {
        opaque = opaqueWorld<std::uint16_t>(img.bytes.data(), n, full);
        narrowInPlace<std::uint16_t>(img.bytes.data(), n, inv);
    } else {
        opaque = narrowFloatInPlace(img.bytes.data(), n, inv, full);
    }
    const bool grey = grey_as_one_channel && opaque && grey8(img.bytes.data(), n);
    return gather8(std::move(img), grey ? 1 : opaque ? 3 : 4);
}

Picture8 FromPacked8(const vbhost::PackedImage &img, bool grey_as_one_channel) {
    vbhost::PackedImage copy = img;
    return FromPacked8(std::move(copy), grey_as_one_channel);
}

}  // namespace vbcli
