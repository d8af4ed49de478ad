// Writing PNG files: rows filtered here, the whole image deflated at once by libdeflate, chunks written directly.
#include "cli/pictures/codecs.h"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vbcli::codec {

namespace {

// The deflate level PNG files are written at; see SetPngCompression.
std::atomic<int> g_png_compression{kDefaultPngCompression};

// A whole image is deflated at once while its filtered rows take at most a byte a pixel, or this many bytes
// (a 1080p RGBA frame): beyond that, as for a 4K colour frame, the rows go to zlib a band at a time, so that
// writing a frame never needs much more memory than the frame itself.
constexpr std::size_t kWholeImageBytes = std::size_t(8) << 20;

enum PngColour : std::uint8_t { kGrey = 0, kRgb = 2, kGreyAlpha = 4, kRgba = 6 };

// What the file stores: its size, colour type and bit depth (1, 2 or 4 for greys packed in fewer bits).
struct Layout {
    int width = 0, height = 0;
    int channels = 1;  // samples a pixel in the file
    int bits = 8;      // 1, 2, 4, 8 or 16
    PngColour colour = kGrey;
    std::size_t rowBytes() const { return (std::size_t(width) * channels * bits + 7) / 8; }
    // Bytes of a whole pixel, at least one: the distance the filters look back.
    int filterStep() const { return std::max(1, channels * bits / 8); }
};

// Which of a picture's channels a PNG needs to hold it exactly (colour only where some pixel is not grey, alpha
// only where some pixel is not opaque), and for a grey opaque picture which depths its 8-bit greys fit: a grey
// fits 2^k bits (k = 0, 1, 2: 1, 2 or 4 bits) when it is a whole step of 255 / (2^(2^k) - 1), that is when its
// bits are one group of 2^k bits repeated (0x55 = 01 01 01 01, 0x11 = 0001 0001); `misfit` has bit k set when
// some grey does not fit.
struct Analysis {
    int channels = 1;
    unsigned misfit = 0;
};

inline unsigned greyMisfit(unsigned v) {
    return ((((v >> 1) ^ v) & 0x7f) ? 1u : 0u) | ((((v >> 2) ^ v) & 0x3f) ? 2u : 0u) | ((((v >> 4) ^ v) & 0x0f) ? 4u : 0u);
}

// sample(i, c) gives channel c of pixel i as the file stores it.
template <typename Sample>
Analysis analyse(std::size_t pixels, int channels, unsigned full_scale, bool track_greys, Sample sample) {
    Analysis a;
    const bool colour = channels >= 3, alpha = channels == 2 || channels == 4;
    bool grey = true, opaque = true;
    for (std::size_t i = 0; i < pixels && (grey || opaque); ++i) {
        const unsigned v = sample(i, 0);
        if (colour && grey) grey = v == sample(i, 1) && v == sample(i, 2);
        if (alpha && opaque) opaque = sample(i, channels - 1) == full_scale;
        if (track_greys && grey && opaque) a.misfit |= greyMisfit(v);
    }
    a.channels = ((colour && !grey) ? 3 : 1) + (alpha && !opaque ? 1 : 0);
    return a;
}

#if defined(__SSE2__)
// For grey pixels of one or three bytes: whether the `n` bytes (a multiple of 48) hold only grey pixels (each
// byte of a pixel equal to the next, compared through a load one byte on; `next_ok` says the byte after the last
// may be read), and the depths their bytes do not fit, added to *misfit. A grey RGB pixel's bytes are all its
// grey, so every byte can be tested alike, sixteen at a time.
bool greyBlockSse2(const std::uint8_t *p, std::size_t n, bool rgb, unsigned *misfit) {
    const __m128i m7 = _mm_set1_epi8(0x7f), m3 = _mm_set1_epi8(0x3f), m1 = _mm_set1_epi8(0x0f);
    // Byte j of a block at offset o is compared with the next when (o + j) % 3 != 2.
    const __m128i same0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0, -1);
    const __m128i same1 = _mm_setr_epi8(-1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1);
    const __m128i same2 = _mm_setr_epi8(0, -1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0);
    __m128i differ = _mm_setzero_si128(), f1 = differ, f2 = differ, f4 = differ;
    for (std::size_t j = 0; j < n; j += 48) {
        for (int k = 0; k < 3; ++k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j + 16 * std::size_t(k)));
            f1 = _mm_or_si128(f1, _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(x, 1), x), m7));
            f2 = _mm_or_si128(f2, _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(x, 2), x), m3));
            f4 = _mm_or_si128(f4, _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(x, 4), x), m1));
            if (rgb) {
                const __m128i same = k == 0 ? same0 : k == 1 ? same1 : same2;
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j + 16 * std::size_t(k) + 1));
                differ = _mm_or_si128(differ, _mm_and_si128(_mm_xor_si128(x, y), same));
            }
        }
    }
    const __m128i zero = _mm_setzero_si128();
    auto any = [&](__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) != 0xffff; };
    *misfit |= (any(f1) ? 1u : 0u) | (any(f2) ? 2u : 0u) | (any(f4) ? 4u : 0u);
    return !any(differ);
}
#endif

// The same for 8-bit samples, a block of pixels at a time: the renderer's frames are mostly grey opaque RGB, every
// pixel of which must be looked at.
template <int C>
Analysis analyseBytes(const std::uint8_t *data, std::size_t pixels) {
    Analysis a;
    constexpr bool colour = C >= 3, alpha = C == 2 || C == 4;
    bool grey = true, opaque = true;
    constexpr std::size_t kBlock = 4800;  // pixels, a multiple of 48
    // Still something to learn: whether colour or alpha are needed, or which depths the greys fit.
    auto looking = [&] { return (colour && grey) || (alpha && opaque) || (grey && opaque && a.misfit != 7); };
    for (std::size_t i0 = 0; i0 < pixels && looking(); i0 += kBlock) {
        const std::size_t n = std::min(pixels - i0, kBlock);
        const std::uint8_t *p = data + i0 * C;
        std::size_t i = 0;
        unsigned differ = 0, alpha_and = 255;
#if defined(__SSE2__)
        if (C == 1 || C == 3) {
            // Whole groups of 48 bytes; for RGB not the picture's very last (the byte after it is not ours to read).
            constexpr std::size_t kGroup = 48 / C;
            std::size_t groups = n / kGroup * kGroup;
            if (C == 3 && i0 + n == pixels && groups == n && groups > 0) groups -= kGroup;
            unsigned misfit = 0;
            if (!greyBlockSse2(p, groups * C, C == 3, &misfit)) differ = 1;
            if (differ == 0) a.misfit |= misfit;
            i = groups;
        }
#endif
        for (std::size_t k = i; k < n; ++k) {
            if (colour) differ |= unsigned(p[k * C] ^ p[k * C + 1]) | unsigned(p[k * C + 1] ^ p[k * C + 2]);
            if (alpha) alpha_and &= p[k * C + C - 1];
        }
        grey = grey && differ == 0;
        opaque = opaque && alpha_and == 255;
        if (grey && opaque && a.misfit != 7)
            for (std::size_t k = i; k < n; ++k) a.misfit |= greyMisfit(p[k * C]);
    }
    a.channels = ((colour && !grey) ? 3 : 1) + (alpha && !opaque ? 1 : 0);
    return a;
}

// The fewest bits of grey that hold every grey exactly, else 8.
int greyBits(unsigned misfit) {
    for (int k = 0; k < 3; ++k)
        if (!(misfit & (1u << k))) return 1 << k;
    return 8;
}

// Channel c of the file's `out` channels taken from a pixel of `in` channels: the grey of a grey file is the
// red (all three are equal), its alpha the pixel's last channel.
inline int sourceChannel(int c, int out, int in) {
    if ((out == 2 || out == 4) && c == out - 1) return in - 1;
    return c;
}

// Packs a row of 8-bit greys, each an exact step of a `bits`-bit grey, into samples of that many bits.
void packGreys(const std::uint8_t *grey, int width, int bits, std::uint8_t *out) {
    const int shift = 8 - bits;  // 255 / (2^bits - 1) * k >> (8 - bits) == k for every k that fits
    const int per_byte = 8 / bits;
    int x = 0;
    if (bits == 1) {
        // Eight pixels a byte at once: their top bits (0 or 1, as all are 0 or 255) gathered by one multiplication
        // from the eight greys read as a big-endian number, the first pixel's bit landing highest.
        for (; x + 8 <= width; x += 8) {
            std::uint64_t eight = 0;
            for (int k = 0; k < 8; ++k) eight = eight << 8 | grey[x + k];
            *out++ = std::uint8_t(((eight & 0x8080808080808080u) * 0x0002040810204081u) >> 56);
        }
    }
    for (; x < width; x += per_byte) {
        unsigned byte = 0;
        const int n = std::min(per_byte, width - x);
        for (int k = 0; k < per_byte; ++k) byte = (byte << bits) | (k < n ? unsigned(grey[x + k]) >> shift : 0u);
        *out++ = std::uint8_t(byte);
    }
}

inline std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row (`n` bytes, `prev` the row above as stored, unfiltered, or null for the first) with filter
// type `type` into out.
void filterRow(int type, const std::uint8_t *row, const std::uint8_t *prev, std::size_t n, int step, std::uint8_t *out) {
    switch (type) {
    case 0: std::memcpy(out, row, n); return;
    case 1:
        for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - (i >= std::size_t(step) ? row[i - step] : 0));
        return;
    case 2:
        if (!prev) return std::memcpy(out, row, n), void();
        for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - prev[i]);
        return;
    case 3:
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned left = i >= std::size_t(step) ? row[i - step] : 0, up = prev ? prev[i] : 0;
            out[i] = std::uint8_t(row[i] - ((left + up) >> 1));
        }
        return;
    default:
        for (std::size_t i = 0; i < n; ++i) {
            const bool l = i >= std::size_t(step);
            const int a = l ? row[i - step] : 0, b = prev ? prev[i] : 0, c = (l && prev) ? prev[i - step] : 0;
            out[i] = std::uint8_t(row[i] - paeth(a, b, c));
        }
        return;
    }
}

struct CompressorFree {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

// This thread's compressor at the given level, made once per thread and level: frames are written on several
// threads at once, and a compressor holds some hundreds of KiB of tables.
libdeflate_compressor *threadCompressor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    thread_local int compressor_level = -1;
    if (!compressor || compressor_level != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressor_level = compressor ? level : -1;
    }
    return compressor.get();
}

// How the rows are stored: the depth of a grey picture that fits fewer than 8 bits, and the one filter every row
// gets. Both are chosen on a sample band of rows from the middle of the picture, by what deflates it smallest at
// the file's level. Stored files and packed greys (whose bytes mix pixels) are not filtered; otherwise the
// candidates are none or the difference from the left neighbour at the fast levels 1 to 3 (a stereogram's dots
// repeat best unfiltered, smooth pictures shrink by differences), all five from level 4 on. Packed greys are taken
// at level 1 as they are (fewer bytes to deflate: smaller and faster); from level 2 on they must also deflate
// smaller than the 8-bit greys, which can win there (a row's repeats need not fall on whole bytes when packed).
struct Storage {
    int bits = 8;
    int filter = 0;
};

template <typename FillRow>
Storage chooseStorage(Layout &layout, int level, libdeflate_compressor *compressor, FillRow &fill) {
    Storage chosen{layout.bits, 0};
    if (level == 0 || (layout.bits < 8 && level == 1)) return chosen;
    // The same rows at every depth: as many as make some 64 KiB at 8 bits.
    const std::size_t n8 = std::size_t(layout.width) * std::size_t(layout.channels) * std::size_t(layout.bits > 8 ? 2 : 1);
    const int rows = int(std::clamp<std::size_t>((std::size_t(64) << 10) / (n8 + 1), 4, std::size_t(layout.height)));
    const int first = (layout.height - rows) / 2;
    std::size_t best_size = ~std::size_t(0);
    // Tries the layout's depth with the given filters; keeps what beats the best so far.
    auto trial = [&](int first_filter, int last_filter) {
        const std::size_t n = layout.rowBytes();
        std::vector<std::uint8_t> raw(n * std::size_t(rows)), band((n + 1) * std::size_t(rows));
        for (int k = 0; k < rows; ++k) fill(first + k, raw.data() + n * std::size_t(k));
        std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor, band.size()));
        for (int type = first_filter; type <= last_filter; ++type) {
            for (int k = 0; k < rows; ++k) {
                std::uint8_t *row = band.data() + (n + 1) * std::size_t(k);
                row[0] = std::uint8_t(type);
                filterRow(type, raw.data() + n * std::size_t(k), k > 0 ? raw.data() + n * std::size_t(k - 1) : nullptr,
                          n, layout.filterStep(), row + 1);
            }
            const std::size_t size = libdeflate_zlib_compress(compressor, band.data(), band.size(), out.data(), out.size());
            if (size != 0 && size < best_size) chosen = Storage{layout.bits, type}, best_size = size;
        }
    };
    const int packed = layout.bits < 8 ? layout.bits : 0;
    if (packed) trial(0, 0);
    layout.bits = std::max(layout.bits, 8);
    trial(0, level <= 3 ? 1 : 4);
    layout.bits = chosen.bits;
    return chosen;
}

void put32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

class ChunkWriter {
public:
    ChunkWriter(const std::string &path, std::FILE *f) : path_(path), f_(f) {}
    void raw(const void *data, std::size_t n) {
        if (n && std::fwrite(data, 1, n, f_) != n)
            throw ImageError("cannot write '" + path_ + "': " + std::strerror(errno));
    }
    // A chunk of up to 2^31 - 1 bytes: length, type, data, and the CRC of type and data.
    void chunk(const char *type, const std::uint8_t *data, std::size_t n) {
        std::uint8_t head[8];
        put32(head, std::uint32_t(n));
        std::memcpy(head + 4, type, 4);
        std::uint8_t crc[4];
        std::uint32_t sum = libdeflate_crc32(0, head + 4, 4);
        if (n) sum = libdeflate_crc32(sum, data, n);  // (a null buffer would restart the sum)
        put32(crc, sum);
        raw(head, 8);
        raw(data, n);
        raw(crc, 4);
    }
    // Data of any length as IDAT chunks of at most 1 MiB.
    void idat(const std::uint8_t *data, std::size_t n) {
        constexpr std::size_t kMax = std::size_t(1) << 20;
        for (std::size_t at = 0; at < n; at += kMax) chunk("IDAT", data + at, std::min(kMax, n - at));
    }

private:
    const std::string &path_;
    std::FILE *f_;
};

void writeHeader(ChunkWriter &out, const Layout &layout) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.raw(kSignature, 8);
    std::uint8_t ihdr[13];
    put32(ihdr, std::uint32_t(layout.width));
    put32(ihdr + 4, std::uint32_t(layout.height));
    ihdr[8] = std::uint8_t(layout.bits);
    ihdr[9] = layout.colour;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, not interlaced
    out.chunk("IHDR", ihdr, 13);
}

// Deflates the filtered rows a band at a time with zlib, into IDAT chunks as the compressed bytes come.
template <typename FillRow>
void deflateInBands(const std::string &path, ChunkWriter &out, const Layout &layout, int level, int type, FillRow &fill) {
    const std::size_t n = layout.rowBytes();
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) throw ImageError("cannot write '" + path + "': out of memory");
    struct End {
        z_stream *z;
        ~End() { deflateEnd(z); }
    } end{&z};
    constexpr int kBandRows = 16;
    constexpr std::size_t kOut = std::size_t(1) << 18;
    std::vector<std::uint8_t> rows(n * 2), band((n + 1) * kBandRows), compressed(kOut);
    std::uint8_t *cur = rows.data(), *prev = rows.data() + n;
    for (int y0 = 0; y0 < layout.height; y0 += kBandRows) {
        const int count = std::min(kBandRows, layout.height - y0);
        for (int k = 0; k < count; ++k) {
            fill(y0 + k, cur);
            std::uint8_t *filtered = band.data() + std::size_t(k) * (n + 1);
            filtered[0] = std::uint8_t(type);
            filterRow(type, cur, y0 + k > 0 ? prev : nullptr, n, layout.filterStep(), filtered + 1);
            std::swap(cur, prev);
        }
        z.next_in = band.data();
        z.avail_in = uInt(std::size_t(count) * (n + 1));
        const int flush = y0 + count == layout.height ? Z_FINISH : Z_NO_FLUSH;
        int status;
        do {
            z.next_out = compressed.data();
            z.avail_out = uInt(kOut);
            status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) throw ImageError("cannot write '" + path + "': deflate failed");
            out.idat(compressed.data(), kOut - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
}

// Writes a PNG of the layout whose rows fill(y, row) puts, unfiltered, into a buffer of layout.rowBytes() bytes
// (16-bit samples big-endian, greys of fewer bits packed); a grey layout of fewer bits may become 8-bit.
template <typename FillRow>
void writePngRows(const std::string &path, std::FILE *f, Layout &layout, FillRow fill) {
    const int level = g_png_compression.load(std::memory_order_relaxed);
    libdeflate_compressor *compressor = threadCompressor(level);
    if (!compressor) throw ImageError("cannot write '" + path + "': out of memory");
    const int type = chooseStorage(layout, level, compressor, fill).filter;
    ChunkWriter out(path, f);
    writeHeader(out, layout);
    const std::size_t n = layout.rowBytes(), total = (n + 1) * std::size_t(layout.height);
    const std::size_t pixels = std::size_t(layout.width) * std::size_t(layout.height);
    if (total > std::max(pixels + std::size_t(layout.height), kWholeImageBytes)) {
        deflateInBands(path, out, layout, level, type, fill);
    } else {
        // Unfiltered rows are made where they go; the others in a scratch row, with the row above kept beside it
        // for the filters that look at it.
        const std::unique_ptr<std::uint8_t[]> filtered(new std::uint8_t[total]);
        std::vector<std::uint8_t> rows(type >= 2 ? n * 2 : n);
        std::uint8_t *cur = rows.data(), *prev = type >= 2 ? rows.data() + n : nullptr;
        for (int y = 0; y < layout.height; ++y) {
            std::uint8_t *row = filtered.get() + std::size_t(y) * (n + 1);
            row[0] = std::uint8_t(type);
            if (type == 0) {
                fill(y, row + 1);
                continue;
            }
            fill(y, cur);
            filterRow(type, cur, y > 0 ? prev : nullptr, n, layout.filterStep(), row + 1);
            if (prev) std::swap(cur, prev);
        }
        // The bound is generous; the pages of the buffer that the compressed data does not reach are never used.
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor, total);
        const std::unique_ptr<std::uint8_t[]> compressed = UntouchedBytes(bound);
        const std::size_t size = libdeflate_zlib_compress(compressor, filtered.get(), total, compressed.get(), bound);
        if (size == 0) throw ImageError("cannot write '" + path + "': deflate failed");
        out.idat(compressed.get(), size);
    }
    out.chunk("IEND", nullptr, 0);
}

// The layout of a picture at `bits` bits: the channels it needs, and for a grey opaque 8-bit picture, the fewest
// bits that hold its greys.
Layout layoutOf(int width, int height, int bits, const Analysis &a) {
    Layout layout;
    layout.width = width, layout.height = height;
    static const PngColour kColours[5] = {kGrey, kGrey, kGreyAlpha, kRgb, kRgba};
    layout.channels = a.channels;
    layout.colour = kColours[a.channels];
    layout.bits = bits;
    if (bits == 8 && a.channels == 1) layout.bits = greyBits(a.misfit);
    return layout;
}

}  // namespace

void WritePng(const std::string &path, std::FILE *f, const Picture &pic, int bits) {
    const unsigned full = bits == 16 ? 65535u : 255u;
    const int in = pic.channels;
    const std::size_t pixels = std::size_t(pic.width) * std::size_t(pic.height);
    const Analysis a = analyse(pixels, in, full, bits == 8, [&](std::size_t i, int c) {
        return QuantizeUnit(pic.data[i * std::size_t(in) + std::size_t(c)], full);
    });
    Layout layout = layoutOf(pic.width, pic.height, bits, a);
    const int out = layout.channels;
    std::vector<std::uint8_t> greys(layout.bits < 8 ? std::size_t(pic.width) : 0);
    writePngRows(path, f, layout, [&](int y, std::uint8_t *row) {
        const float *src = pic.at(0, y);
        if (layout.bits < 8) {
            for (int x = 0; x < pic.width; ++x) greys[std::size_t(x)] = std::uint8_t(QuantizeUnit(src[std::size_t(x) * in], full));
            packGreys(greys.data(), pic.width, layout.bits, row);
            return;
        }
        for (int x = 0; x < pic.width; ++x, src += in) {
            for (int c = 0; c < out; ++c) {
                const unsigned v = QuantizeUnit(src[sourceChannel(c, out, in)], full);
                if (bits == 16) {
                    *row++ = std::uint8_t(v >> 8);  // PNG is big-endian
                    *row++ = std::uint8_t(v & 0xff);
                } else {
                    *row++ = std::uint8_t(v);
                }
            }
        }
    });
}

void WritePng16(const std::string &path, std::FILE *f, const Picture16 &picture) {
    // The same layout as the normalised picture would get, taken straight from the samples (most significant
    // byte first, as the file stores them).
    const int in = picture.channels;
    const unsigned char *data = picture.data.data();
    const std::size_t pixels = std::size_t(picture.width) * std::size_t(picture.height);
    auto sample = [data, in](std::size_t i, int c) {
        const unsigned char *s = data + 2 * (i * std::size_t(in) + std::size_t(c));
        return unsigned(s[0]) << 8 | s[1];
    };
    const Analysis a = analyse(pixels, in, 65535u, false, sample);
    Layout layout = layoutOf(picture.width, picture.height, 16, a);
    const int out = layout.channels;
    writePngRows(path, f, layout, [&](int y, std::uint8_t *row) {
        const unsigned char *src = data + 2 * std::size_t(y) * std::size_t(picture.width) * std::size_t(in);
        if (out == in) {
            std::memcpy(row, src, 2 * std::size_t(picture.width) * std::size_t(in));
            return;
        }
        for (int x = 0; x < picture.width; ++x, src += 2 * in)
            for (int c = 0; c < out; ++c) {
                const unsigned char *s = src + 2 * sourceChannel(c, out, in);
                *row++ = s[0], *row++ = s[1];
            }
    });
}

void WritePng8(const std::string &path, std::FILE *f, const Picture8 &picture) {
    // The same layout as the normalised picture would get, taken straight from the samples.
    const int c = picture.channels;
    const unsigned char *data = picture.data.data();
    const std::size_t pixels = std::size_t(picture.width) * std::size_t(picture.height);
    const Analysis a = c == 1   ? analyseBytes<1>(data, pixels)
                       : c == 2 ? analyseBytes<2>(data, pixels)
                       : c == 3 ? analyseBytes<3>(data, pixels)
                                : analyseBytes<4>(data, pixels);
    Layout layout = layoutOf(picture.width, picture.height, 8, a);
    const int out = layout.channels;
    std::vector<std::uint8_t> greys(layout.bits < 8 ? std::size_t(picture.width) : 0);
    writePngRows(path, f, layout, [&](int y, std::uint8_t *row) {
        const unsigned char *src = data + std::size_t(y) * std::size_t(picture.width) * std::size_t(c);
        if (out == c && layout.bits == 8) {
            std::memcpy(row, src, std::size_t(picture.width) * std::size_t(c));
            return;
        }
        if (out == 1) {  // the first channel of each pixel, packed when fewer than 8 bits
            const std::uint8_t *grey = src;
            if (c > 1) {
                std::uint8_t *to = layout.bits < 8 ? greys.data() : row;
                if (c == 3)
                    for (int x = 0; x < picture.width; ++x) to[x] = src[3 * x];
                else
                    for (int x = 0; x < picture.width; ++x) to[x] = src[std::size_t(x) * std::size_t(c)];
                grey = to;
            }
            if (layout.bits < 8) packGreys(grey, picture.width, layout.bits, row);
            return;
        }
        for (int x = 0; x < picture.width; ++x, src += c)
            for (int ch = 0; ch < out; ++ch) *row++ = src[sourceChannel(ch, out, c)];
    });
}

void SetPngCompressionLevel(int level) { g_png_compression.store(level, std::memory_order_relaxed); }

}  // namespace vbcli::codec
