// Reading PNG files: the common kinds decoded here with libdeflate, anything else (and every damaged file) by libpng.
// Over 500 lines with its header probe: both decoders feed the same row sinks, and the fast one hands a file over
// to libpng part-way, so the two stay in one file.
#include "cli/pictures/codecs.h"

#include <libdeflate.h>
#include <png.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <memory>
#include <string>
#include <vector>

namespace vbcli::codec {

namespace {

// The largest width and height read, as libpng is told (png_set_user_limits).
constexpr std::uint32_t kMaxSide = 1000000;

// A PNG's samples as the readers deliver them: 8 bits (palette and low-bit grey expanded, tRNS made alpha) or 16
// in host order. They go to a `Sink`: sink.start(shape) once the size is known, then sink.row(y, samples) for
// each row in turn (rowBytes() bytes); a sink may be started again, when the fast path hands over to libpng.
struct PngShape {
    int width = 0, height = 0, channels = 0, bits = 8;
    std::size_t rowBytes() const { return std::size_t(width) * std::size_t(channels) * std::size_t(bits / 8); }
};

// ---- libpng, for everything -------------------------------------------------------------------------------

struct PngError {
    char message[256] = {0};
};

void pngErrorFn(png_structp png, png_const_charp msg) {
    auto *e = static_cast<PngError *>(png_get_error_ptr(png));
    std::snprintf(e->message, sizeof e->message, "%s", msg);
    png_longjmp(png, 1);
}
void pngWarningFn(png_structp, png_const_charp) {}

struct MemoryStream {
    const std::uint8_t *data;
    std::size_t size, at;
};

// libpng's own reader of a FILE *, reading from the bytes already in memory instead, with its message.
void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto *s = static_cast<MemoryStream *>(png_get_io_ptr(png));
    if (n > s->size - s->at) png_error(png, "the file ends before the picture does (cut off?)");
    std::memcpy(out, s->data + s->at, n);
    s->at += n;
}

// Once libpng has read the header (png_read_info): asks for the samples as the readers deliver them and returns
// their shape. What the reader and the header probe both go by.
PngShape readShape(png_structp png, png_infop info) {
    int bit_depth = png_get_bit_depth(png, info);
    int color_type = png_get_color_type(png, info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_swap(png);  // to host order (little-endian machines)
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    PngShape shape;
    shape.width = int(png_get_image_width(png, info)), shape.height = int(png_get_image_height(png, info));
    shape.channels = png_get_channels(png, info);
    shape.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
    return shape;
}

template <typename Sink>
void decodeWithLibpng(const std::string &path, const std::vector<std::uint8_t> &file, Sink &sink) {
    PngError err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarningFn);
    if (!png) throw ImageError("cannot read '" + path + "': out of memory");
    png_infop info = png_create_info_struct(png);
    MemoryStream stream{file.data(), file.size(), 0};
    // Made before the jump point, so that a longjmp back from libpng's errors leaves nothing behind.
    std::vector<png_bytep> rows;
    std::unique_ptr<std::uint8_t[]> samples;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw ImageError("cannot read '" + path + "': " + err.message);
    }
    png_set_read_fn(png, &stream, readFromMemory);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    const PngShape shape = readShape(png, info);
    png_uint_32 w = png_uint_32(shape.width), h = png_uint_32(shape.height);
    std::size_t rowbytes = png_get_rowbytes(png, info);
    if (std::int64_t(w) * h > kMaxPixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        CheckSize(path, w, h);
    }
    samples = UntouchedBytes(rowbytes * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = samples.get() + rowbytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    sink.start(shape);
    for (png_uint_32 y = 0; y < h; ++y) sink.row(int(y), rows[y]);
}

// ---- the fast path: non-interlaced files of the usual kinds ----------------------------------------------

std::uint32_t get32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor *threadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    return d.get();
}

// What the chunks before the image data said, as far as the fast path takes it.
struct Header {
    std::uint32_t width = 0, height = 0;
    int bits = 0, colour = 0;
    int samples = 0;  // per pixel in the file
    std::uint8_t palette[256][4] = {};
    int palette_size = 0;
    bool has_trns = false;
    std::uint16_t trns[3] = {};  // the transparent grey or RGB
    std::size_t rowBytes() const { return (std::size_t(width) * std::size_t(samples) * std::size_t(bits) + 7) / 8; }
};

inline std::uint8_t paethPredict(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Undoes the left-neighbour filter of pixels of S bytes (1, 2, 4 or 8) sixteen bytes at a time: each block's
// running sums in four shifted additions, plus the last pixel of the block before. Returns the bytes done.
template <int S>
std::size_t unfilterSubBlocks(std::uint8_t *row, std::size_t n) {
    __m128i carry = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        if (S <= 1) x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        if (S <= 2) x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        if (S <= 4) x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i), x);
        // The block's last pixel, repeated across the register.
        if (S == 1) {
            const __m128i t = _mm_srli_si128(x, 15);
            carry = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_unpacklo_epi8(t, t), 0), 0);
        } else if (S == 2) {
            carry = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_srli_si128(x, 14), 0), 0);
        } else if (S == 4) {
            carry = _mm_shuffle_epi32(x, 0xff);
        } else {
            carry = _mm_unpackhi_epi64(x, x);
        }
    }
    return i;
}
#endif

// Undoes the left-neighbour filter, in blocks where the processor allows.
void unfilterSub(std::uint8_t *row, std::size_t n, std::size_t step) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (step == 1) i = unfilterSubBlocks<1>(row, n);
    else if (step == 2) i = unfilterSubBlocks<2>(row, n);
    else if (step == 4) i = unfilterSubBlocks<4>(row, n);
    else if (step == 8) i = unfilterSubBlocks<8>(row, n);
#endif
    for (i = std::max(i, step); i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - step]);
}

// Undoes a row's filter in place; `prev` is the row above, already undone, or null for the first. False for a
// filter type that does not exist. One-byte pixels (8-bit grey, packed samples) keep the left neighbour in a
// register: each byte depends on the one before, and going through memory would cost several times as much.
bool unfilter(int type, std::uint8_t *__restrict row, const std::uint8_t *__restrict prev, std::size_t n, std::size_t step) {
    if (type == 2 && !prev) return true;  // up, with nothing above
    if (type == 4 && !prev) type = 1;     // Paeth with nothing above is the left neighbour
    if (step == 1) {
        unsigned left = 0, upleft = 0;
        switch (type) {
        case 0: return true;
        case 1: unfilterSub(row, n, 1); return true;
        case 2: break;
        case 3:
            for (std::size_t i = 0; i < n; ++i)
                row[i] = std::uint8_t(left = (row[i] + ((left + (prev ? prev[i] : 0u)) >> 1)) & 0xff);
            return true;
        case 4:
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned up = prev[i];
                row[i] = std::uint8_t(left = (row[i] + paethPredict(int(left), int(up), int(upleft))) & 0xff);
                upleft = up;
            }
            return true;
        default: return false;
        }
    }
    switch (type) {
    case 0: return true;
    case 1: unfilterSub(row, n, step); return true;
    case 2:
        for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned left = i >= step ? row[i - step] : 0, up = prev ? prev[i] : 0;
            row[i] = std::uint8_t(row[i] + ((left + up) >> 1));
        }
        return true;
    case 4:
        for (std::size_t i = 0; i < step && i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
        for (std::size_t i = step; i < n; ++i) row[i] = std::uint8_t(row[i] + paethPredict(row[i - step], prev[i], prev[i - step]));
        return true;
    default: return false;
    }
}

// The samples of one unfiltered row as the readers deliver them. False where the fast path stops (a palette
// index past the palette's end, which libpng handles its own way).
bool expandRow(const Header &h, const std::uint8_t *in, std::uint8_t *out) {
    const std::size_t w = h.width;
    if (h.colour == 3) {
        const int per_byte = 8 / h.bits, mask = (1 << h.bits) - 1;
        const int channels = h.has_trns ? 4 : 3;
        for (std::size_t x = 0; x < w; ++x) {
            const int shift = 8 - h.bits * (1 + int(x % std::size_t(per_byte)));
            const int index = (in[x / std::size_t(per_byte)] >> shift) & mask;
            if (index >= h.palette_size) return false;
            std::memcpy(out, h.palette[index], std::size_t(channels));
            out += channels;
        }
        return true;
    }
    if (h.bits < 8) {  // grey, scaled to 8 bits as libpng does
        const int per_byte = 8 / h.bits, mask = (1 << h.bits) - 1, scale = 255 / mask;
        for (std::size_t x = 0; x < w; ++x) {
            const int shift = 8 - h.bits * (1 + int(x % std::size_t(per_byte)));
            const int v = (in[x / std::size_t(per_byte)] >> shift) & mask;
            *out++ = std::uint8_t(v * scale);
            if (h.has_trns) *out++ = v == h.trns[0] ? 0 : 255;
        }
        return true;
    }
    const int s = h.samples;
    if (h.bits == 8) {
        if (!h.has_trns) {
            std::memcpy(out, in, w * std::size_t(s));
            return true;
        }
        for (std::size_t x = 0; x < w; ++x, in += s) {
            bool key = true;
            for (int c = 0; c < s; ++c) key = key && in[c] == h.trns[c], *out++ = in[c];
            *out++ = key ? 0 : 255;
        }
        return true;
    }
    for (std::size_t x = 0; x < w; ++x) {  // 16 bits, big-endian in the file, host order out
        bool key = h.has_trns;
        for (int c = 0; c < s; ++c, in += 2) {
            const std::uint16_t v = std::uint16_t(in[0] << 8 | in[1]);
            key = key && v == h.trns[c];
            std::memcpy(out, &v, 2);
            out += 2;
        }
        if (h.has_trns) {
            const std::uint16_t a = key ? 0 : 65535;
            std::memcpy(out, &a, 2);
            out += 2;
        }
    }
    return true;
}

bool validDepth(int colour, int bits) {
    switch (colour) {
    case 0: return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    case 3: return bits == 1 || bits == 2 || bits == 4 || bits == 8;
    case 2:
    case 4:
    case 6: return bits == 8 || bits == 16;
    default: return false;
    }
}

// Decodes the file into the sink, or returns false, having started the sink or not, for libpng to do it
// instead: anything unusual (interlacing, unknown critical chunks, chunks out of order or too long for libpng,
// damage of any kind) is left to libpng, so that what it accepts, and how it fails, stay as they were. Ancillary
// chunks (gAMA, sRGB, iCCP, sBIT, text, ...) change no samples when libpng is asked for no transformation of
// them, so they are passed over once their CRC is checked.
template <typename Sink>
bool decodeFast(const std::vector<std::uint8_t> &file, Sink &sink) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint8_t *p = file.data();
    const std::size_t size = file.size();
    if (size < 8 || std::memcmp(p, kSignature, 8) != 0) return false;
    Header h;
    std::vector<std::pair<std::size_t, std::size_t>> idat;  // offset and length of each IDAT's data
    bool seen_ihdr = false, seen_plte = false, seen_idat = false, idat_ended = false, seen_iend = false;
    std::size_t idat_limit = 0, idat_total = 0;
    for (std::size_t at = 8; !seen_iend;) {
        if (size - at < 12) return false;
        const std::uint32_t length = get32(p + at);
        if (length > 0x7fffffffu || size - at - 12 < length) return false;
        const std::uint8_t *type = p + at + 4, *data = p + at + 8;
        for (int k = 0; k < 4; ++k)
            if (!((type[k] >= 'A' && type[k] <= 'Z') || (type[k] >= 'a' && type[k] <= 'z'))) return false;
        if (type[2] & 0x20) return false;  // reserved bit
        if (std::uint32_t(libdeflate_crc32(0, type, length + 4)) != get32(data + length)) return false;
        at += 12 + std::size_t(length);
        const bool critical = !(type[0] & 0x20);
        const bool is_idat = std::memcmp(type, "IDAT", 4) == 0;
        if (!seen_ihdr) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return false;
            h.width = get32(data), h.height = get32(data + 4), h.bits = data[8], h.colour = data[9];
            if (h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide) return false;
            if (std::uint64_t(h.width) * h.height > std::uint64_t(kMaxPixels)) return false;
            if (!validDepth(h.colour, h.bits) || data[10] != 0 || data[11] != 0 || data[12] != 0) return false;
            static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
            h.samples = kSamples[h.colour];
            // libpng's own bound on one IDAT chunk: the image's bytes and zlib's overhead.
            const std::size_t row = std::size_t(h.width) * std::size_t(h.samples) * std::size_t(h.bits > 8 ? 2 : 1) + 1;
            idat_limit = std::size_t(h.height) * row;
            idat_limit += 6 + 5 * (idat_limit / std::min<std::size_t>(row, 32566) + 1);
            idat_limit = std::min<std::size_t>(idat_limit, 0x7fffffffu);
            seen_ihdr = true;
        } else if (is_idat) {
            if (idat_ended || (h.colour == 3 && !seen_plte) || length > idat_limit) return false;
            if (length) idat.emplace_back(std::size_t(data - p), std::size_t(length));
            idat_total += length;
            seen_idat = true;
        } else {
            if (seen_idat) idat_ended = true;
            if (length > 8000000) return false;  // libpng refuses such chunks
            if (std::memcmp(type, "IEND", 4) == 0) {
                if (length != 0 || !idat_ended) return false;
                seen_iend = true;
            } else if (std::memcmp(type, "PLTE", 4) == 0) {
                if (seen_plte || idat_ended || h.colour == 0 || h.colour == 4 || length % 3 != 0) return false;
                const std::uint32_t n = length / 3;
                if (n == 0 || n > 256 || (h.colour == 3 && n > (1u << h.bits))) return false;
                if (h.colour == 3) {
                    for (std::uint32_t i = 0; i < n; ++i) {
                        std::memcpy(h.palette[i], data + 3 * i, 3);
                        h.palette[i][3] = 255;
                    }
                    h.palette_size = int(n);
                }
                seen_plte = true;
            } else if (std::memcmp(type, "tRNS", 4) == 0) {
                if (h.has_trns || idat_ended || h.colour == 4 || h.colour == 6) return false;
                if (h.colour == 3) {
                    if (!seen_plte || length == 0 || int(length) > h.palette_size) return false;
                    for (std::uint32_t i = 0; i < length; ++i) h.palette[i][3] = data[i];
                } else {
                    if (length != std::uint32_t(2 * h.samples)) return false;
                    for (int c = 0; c < h.samples; ++c) {
                        h.trns[c] = std::uint16_t(data[2 * c] << 8 | data[2 * c + 1]);
                        if (h.trns[c] >= (1u << h.bits)) return false;
                    }
                }
                h.has_trns = true;
            } else if (critical) {
                return false;
            }
        }
    }
    if (idat.empty()) return false;

    // All the image data inflated at once into its known size.
    const std::size_t n = h.rowBytes(), total = (n + 1) * std::size_t(h.height);
    std::vector<std::uint8_t> joined;
    const std::uint8_t *zdata = p + idat[0].first;
    std::size_t zsize = idat[0].second;
    if (idat.size() > 1) {
        joined.reserve(idat_total);
        for (const auto &span : idat) joined.insert(joined.end(), p + span.first, p + span.first + span.second);
        zdata = joined.data(), zsize = joined.size();
    }
    libdeflate_decompressor *d = threadDecompressor();
    if (!d) return false;
    const std::unique_ptr<std::uint8_t[]> raw = UntouchedBytes(total);
    std::size_t used = 0;
    if (libdeflate_zlib_decompress_ex(d, zdata, zsize, raw.get(), total, &used, nullptr) != LIBDEFLATE_SUCCESS ||
        used != zsize)
        return false;

    PngShape shape;
    shape.width = int(h.width), shape.height = int(h.height), shape.bits = h.bits == 16 ? 16 : 8;
    shape.channels = h.colour == 3 ? (h.has_trns ? 4 : 3) : h.samples + (h.has_trns ? 1 : 0);
    const std::size_t step = std::max<std::size_t>(1, std::size_t(h.samples) * std::size_t(h.bits) / 8);
    // Rows of 8-bit samples go as they are once unfiltered (in place); the others are expanded into a row first.
    const bool as_stored = h.bits == 8 && h.colour != 3 && !h.has_trns;
    std::vector<std::uint8_t> expanded(as_stored ? 0 : shape.rowBytes());
    sink.start(shape);
    const std::uint8_t *prev = nullptr;
    for (std::uint32_t y = 0; y < h.height; ++y) {
        std::uint8_t *row = raw.get() + std::size_t(y) * (n + 1);
        if (!unfilter(row[0], row + 1, prev, n, step)) return false;
        prev = row + 1;
        if (as_stored) {
            sink.row(int(y), row + 1);
        } else {
            if (!expandRow(h, row + 1, expanded.data())) return false;
            sink.row(int(y), expanded.data());
        }
    }
    return true;
}

// The whole of a stream, from where it stands.
std::vector<std::uint8_t> readAll(const std::string &path, std::FILE *f) {
    std::vector<std::uint8_t> bytes;
    std::size_t got = 0;
    for (std::size_t chunk = std::size_t(1) << 16;; chunk = std::min(chunk * 2, std::size_t(1) << 26)) {
        bytes.resize(got + chunk);
        const std::size_t n = std::fread(bytes.data() + got, 1, chunk, f);
        got += n;
        if (n < chunk) break;
    }
    if (std::ferror(f)) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    bytes.resize(got);
    return bytes;
}

template <typename Sink>
void decodePng(const std::string &path, std::FILE *f, Sink &sink) {
    const std::vector<std::uint8_t> file = readAll(path, f);
    if (!decodeFast(file, sink)) decodeWithLibpng(path, file, sink);
}

// Rows made normalised floats, each sample divided by its full scale.
class FloatRows {
public:
    explicit FloatRows(Picture &pic) : pic_(pic) {
        for (int v = 0; v < 256; ++v) eight_[v] = float(v) / 255.0f;  // the same quotients, looked up
    }
    void start(const PngShape &s) { pic_ = Picture(s.width, s.height, s.channels, s.bits); }
    void row(int y, const std::uint8_t *samples) {
        float *out = pic_.at(0, y);
        const std::size_t n = std::size_t(pic_.width) * std::size_t(pic_.channels);
        if (pic_.bits == 16) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t v;
                std::memcpy(&v, samples + 2 * i, 2);
                out[i] = float(v) / 65535.0f;
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = eight_[samples[i]];
        }
    }

private:
    Picture &pic_;
    float eight_[256];
};

// Rows kept as bytes when 8-bit, made floats when 16.
class LoadedRows {
public:
    explicit LoadedRows(LoadedPicture &loaded) : loaded_(loaded), floats_(loaded.picture) {}
    void start(const PngShape &s) {
        loaded_.eight = s.bits == 8;
        if (!loaded_.eight) return floats_.start(s);
        Picture8 &pic = loaded_.picture8;
        pic.width = s.width, pic.height = s.height, pic.channels = s.channels;
        row_bytes_ = s.rowBytes();
        pic.data.resize(row_bytes_ * std::size_t(s.height));
    }
    void row(int y, const std::uint8_t *samples) {
        if (!loaded_.eight) return floats_.row(y, samples);
        std::memcpy(loaded_.picture8.data.data() + row_bytes_ * std::size_t(y), samples, row_bytes_);
    }

private:
    LoadedPicture &loaded_;
    FloatRows floats_;
    std::size_t row_bytes_ = 0;
};

}  // namespace

Picture ReadPng(const std::string &path, std::FILE *f) {
    Picture pic;
    FloatRows sink(pic);
    decodePng(path, f, sink);
    return pic;
}

LoadedPicture ReadPngLoaded(const std::string &path, std::FILE *f) {
    LoadedPicture loaded;
    LoadedRows sink(loaded);
    decodePng(path, f, sink);
    return loaded;
}

bool IsPng(const unsigned char *head, std::size_t got) {
    return got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

bool ProbePng(const std::string &, std::FILE *f, PictureShape *shape) {
    PngError err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarningFn);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;  // the reader says what is wrong
    }
    png_init_io(png, f);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);  // the chunks up to the image data, not the samples
    const PngShape s = readShape(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    shape->width = s.width, shape->height = s.height, shape->channels = s.channels, shape->bits = s.bits;
    return true;
}

}  // namespace vbcli::codec
