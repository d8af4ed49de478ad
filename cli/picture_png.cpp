// PNG pictures through libpng: reading any PNG, writing with only the channels a picture needs.
#include "cli/codecs.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <csetjmp>
#include <memory>
#include <string>
#include <vector>

namespace vbcli::codec {

namespace {

struct PngError {
    char message[256] = {0};
};

void pngErrorFn(png_structp png, png_const_charp msg) {
    auto *e = static_cast<PngError *>(png_get_error_ptr(png));
    std::snprintf(e->message, sizeof e->message, "%s", msg);
    png_longjmp(png, 1);
}
void pngWarningFn(png_structp, png_const_charp) {}

}  // namespace

namespace {

// A PNG's samples as libpng hands them over: 8 bits (palette and low-bit grey expanded) or 16 in host order,
// rows one after another.
struct DecodedPng {
    int width = 0, height = 0, channels = 0, bits = 8;
    std::unique_ptr<std::uint8_t[]> samples;
};

DecodedPng decodePng(const std::string &path, std::FILE *f) {
    PngError err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarningFn);
    if (!png) throw ImageError("cannot read '" + path + "': out of memory");
    png_infop info = png_create_info_struct(png);
    DecodedPng out;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw ImageError("cannot read '" + path + "': " + err.message);
    }
    png_init_io(png, f);
    png_set_user_limits(png, 1000000, 1000000);
    png_read_info(png, info);
    int bit_depth = png_get_bit_depth(png, info);
    int color_type = png_get_color_type(png, info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_swap(png);  // to host order (little-endian machines)
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    int channels = png_get_channels(png, info);
    int depth = png_get_bit_depth(png, info);
    std::size_t rowbytes = png_get_rowbytes(png, info);
    if (std::int64_t(w) * h > kMaxPixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        checkSize(path, w, h);
    }
    out.samples = untouchedBytes(rowbytes * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.samples.get() + rowbytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    out.width = int(w), out.height = int(h), out.channels = channels, out.bits = depth == 16 ? 16 : 8;
    return out;
}

}  // namespace

Picture readPng(const std::string &path, std::FILE *f) {
    const DecodedPng raw = decodePng(path, f);
    Picture pic(raw.width, raw.height, raw.channels, raw.bits);
    const std::size_t n = std::size_t(raw.width) * std::size_t(raw.height) * std::size_t(raw.channels);
    // Rows are contiguous only when rowbytes has no padding, which libpng guarantees for unpacked rows.
    if (raw.bits == 16) {
        const std::uint16_t *src = reinterpret_cast<const std::uint16_t *>(raw.samples.get());
        for (std::size_t i = 0; i < n; ++i) pic.data[i] = float(src[i]) / 65535.0f;
    } else {
        for (std::size_t i = 0; i < n; ++i) pic.data[i] = float(raw.samples[i]) / 255.0f;
    }
    return pic;
}

LoadedPicture readPngLoaded(const std::string &path, std::FILE *f) {
    LoadedPicture loaded;
    DecodedPng raw = decodePng(path, f);
    if (raw.bits == 16) {
        loaded.picture = Picture(raw.width, raw.height, raw.channels, 16);
        const std::size_t n = loaded.picture.data.size();
        const std::uint16_t *src = reinterpret_cast<const std::uint16_t *>(raw.samples.get());
        for (std::size_t i = 0; i < n; ++i) loaded.picture.data[i] = float(src[i]) / 65535.0f;
        return loaded;
    }
    loaded.eight = true;
    Picture8 &pic = loaded.picture8;
    pic.width = raw.width, pic.height = raw.height, pic.channels = raw.channels;
    const std::size_t n = std::size_t(raw.width) * std::size_t(raw.height) * std::size_t(raw.channels);
    pic.data.assign(raw.samples.get(), raw.samples.get() + n);
    return loaded;
}

namespace {

// The zlib level PNG files are written at; see SetPngCompression.
std::atomic<int> g_png_compression{kDefaultPngCompression};

// Writes a PNG of `channels` channels at `bits` (8 or 16) whose rows fill(y, row) puts into a buffer of
// width * channels samples, big-endian when 16-bit.
template <typename FillRow>
void writePngRows(const std::string &path, std::FILE *f, int width, int height, int channels, int bits, FillRow fill) {
    PngError err;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarningFn);
    if (!png) throw ImageError("cannot write '" + path + "': out of memory");
    png_infop info = png_create_info_struct(png);
    static const int kColorTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    int bytes = bits == 16 ? 2 : 1;
    std::size_t rowbytes = std::size_t(width) * channels * bytes;
    std::vector<std::uint8_t> row(rowbytes);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw ImageError("cannot write '" + path + "': " + err.message);
    }
    png_init_io(png, f);
    // Deflate dominates the time of a PNG, and a stereogram's random dots hardly compress: the fast levels
    // give files about as small as the slow ones in a fraction of the time. Their filter is the plain
    // difference from the left neighbour, which suits the smooth pictures (depth maps, textures) as well;
    // level 0 stores the rows as they are, and from level 4 on libpng picks a filter for each row.
    const int level = g_png_compression.load(std::memory_order_relaxed);
    png_set_compression_level(png, level);
    if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    else if (level <= 3) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, bits == 16 ? 16 : 8, kColorTypes[channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        fill(y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

// Which of a picture's channels a PNG needs to hold it exactly: colour only where some pixel is not grey, alpha
// only where some pixel is not opaque. sample(i, c) gives channel c of pixel i as the file stores it.
template <typename Sample>
int pngChannels(std::size_t pixels, int channels, unsigned full_scale, Sample sample) {
    const bool colour = channels >= 3, alpha = channels == 2 || channels == 4;
    bool grey = true, opaque = true;
    for (std::size_t i = 0; i < pixels && (grey || opaque); ++i) {
        if (colour && grey) grey = sample(i, 0) == sample(i, 1) && sample(i, 1) == sample(i, 2);
        if (alpha && opaque) opaque = sample(i, channels - 1) == full_scale;
    }
    const int kept = (colour && !grey) ? 3 : 1;
    return kept + (alpha && !opaque ? 1 : 0);
}

// Channel c of the file's `out` channels taken from a pixel of `in` channels: the grey of a grey file is the
// red (all three are equal), its alpha the pixel's last channel.
inline int sourceChannel(int c, int out, int in) {
    if ((out == 2 || out == 4) && c == out - 1) return in - 1;
    return c;
}

}  // namespace

void writePng(const std::string &path, std::FILE *f, const Picture &pic, int bits) {
    const unsigned full = bits == 16 ? 65535u : 255u;
    const int in = pic.channels;
    const std::size_t pixels = std::size_t(pic.width) * std::size_t(pic.height);
    const int out = pngChannels(pixels, in, full, [&](std::size_t i, int c) {
        return QuantizeUnit(pic.data[i * std::size_t(in) + std::size_t(c)], full);
    });
    writePngRows(path, f, pic.width, pic.height, out, bits, [&](int y, std::uint8_t *row) {
        const float *src = pic.at(0, y);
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

void writePng8(const std::string &path, std::FILE *f, const Picture8 &picture) {
    // The same channels as the normalised picture would get, taken straight from the samples.
    const int c = picture.channels;
    const std::size_t pixels = std::size_t(picture.width) * std::size_t(picture.height);
    const unsigned char *data = picture.data.data();
    const int png_c = pngChannels(pixels, c, 255u, [&](std::size_t i, int ch) {
        return unsigned(data[i * std::size_t(c) + std::size_t(ch)]);
    });
    writePngRows(path, f, picture.width, picture.height, png_c, 8, [&](int y, std::uint8_t *row) {
        const unsigned char *src = data + std::size_t(y) * std::size_t(picture.width) * std::size_t(c);
        if (png_c == c) {
            std::memcpy(row, src, std::size_t(picture.width) * std::size_t(c));
            return;
        }
        for (int x = 0; x < picture.width; ++x, src += c)
            for (int ch = 0; ch < png_c; ++ch) *row++ = src[sourceChannel(ch, png_c, c)];
    });
}

void SetPngCompressionLevel(int level) { g_png_compression.store(level, std::memory_order_relaxed); }

}  // namespace vbcli::codec
