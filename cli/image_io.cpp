// Reading and writing pictures: PNG (libpng), OpenEXR, TIFF (libtiff), JPEG (libjpeg) and our own PNM/PAM code.
#include "cli/picture.h"

#include "cli/output_file.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <half.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cctype>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {
namespace {

// Largest picture we agree to allocate: guards against hostile headers asking for terabytes.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 28;

void checkSize(const std::string &path, std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) throw ImageError("cannot read '" + path + "': empty or invalid picture size");
    if (w > 1000000 || h > 1000000 || w * h > kMaxPixels)
        throw ImageError("cannot read '" + path + "': picture too large (" + std::to_string(w) + "x" +
                         std::to_string(h) + ")");
}

// A picture whose samples are reserved, address space only, and made row by row as the file delivers them
// (GrowRows), so that a header promising more than the file holds costs no memory.
Picture growingPicture(int w, int h, int c, int bits) {
    Picture pic;
    pic.width = w, pic.height = h, pic.channels = c, pic.bits = bits;
    pic.data.reserve(std::size_t(w) * std::size_t(h) * std::size_t(c));
    return pic;
}

// Makes the first `rows` rows of a growing picture; never moves its samples (they were reserved).
void growRows(Picture &pic, std::int64_t rows) {
    pic.data.resize(std::size_t(rows) * std::size_t(pic.width) * std::size_t(pic.channels));
}

// A buffer whose bytes stay untouched, and so cost no memory, until a decoder writes them.
std::unique_ptr<std::uint8_t[]> untouchedBytes(std::size_t n) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]); }

struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openRead(const std::string &path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    return f;
}

std::string lowerExtension(const std::string &path) {
    std::size_t slash = path.find_last_of("/\\");
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// ---------------------------------------------------------------- PNG

struct PngError {
    char message[256] = {0};
};

void pngErrorFn(png_structp png, png_const_charp msg) {
    auto *e = static_cast<PngError *>(png_get_error_ptr(png));
    std::snprintf(e->message, sizeof e->message, "%s", msg);
    png_longjmp(png, 1);
}
void pngWarningFn(png_structp, png_const_charp) {}

Picture readPng(const std::string &path, std::FILE *f) {
    PngError err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarningFn);
    if (!png) throw ImageError("cannot read '" + path + "': out of memory");
    png_infop info = png_create_info_struct(png);
    Picture pic;
    std::vector<png_bytep> rows;
    std::unique_ptr<std::uint8_t[]> raw;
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
    raw = untouchedBytes(rowbytes * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = raw.get() + rowbytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    pic = Picture(int(w), int(h), channels, depth == 16 ? 16 : 8);
    std::size_t n = std::size_t(w) * h * channels;
    if (depth == 16) {
        const std::uint16_t *src = reinterpret_cast<const std::uint16_t *>(raw.get());
        // Rows are contiguous only when rowbytes has no padding, which libpng guarantees for unpacked rows.
        for (std::size_t i = 0; i < n; ++i) pic.data[i] = float(src[i]) / 65535.0f;
    } else {
        for (std::size_t i = 0; i < n; ++i) pic.data[i] = float(raw[i]) / 255.0f;
    }
    return pic;
}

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

// ---------------------------------------------------------------- JPEG

struct JpegErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {0};
    char warning[JMSG_LENGTH_MAX] = {0};  // the first warning, such as data ending before the picture does
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto *mgr = reinterpret_cast<JpegErrorMgr *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, mgr->message);
    std::longjmp(mgr->jump, 1);
}
void jpegOutputMessage(j_common_ptr) {}

// Keeps the first warning: libjpeg decodes a damaged or cut-off file to the end with grey in place of what is
// missing, and says so only in a warning.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto *mgr = reinterpret_cast<JpegErrorMgr *>(cinfo->err);
    if (mgr->warning[0] == '\0') (*cinfo->err->format_message)(cinfo, mgr->warning);
    ++cinfo->err->num_warnings;
}

Picture readJpeg(const std::string &path, std::FILE *f) {
    jpeg_decompress_struct cinfo;
    JpegErrorMgr jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpegErrorExit;
    jerr.pub.output_message = jpegOutputMessage;
    jerr.pub.emit_message = jpegEmitMessage;
    std::unique_ptr<std::uint8_t[]> raw;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw ImageError("cannot read '" + path + "': " + jerr.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.jpeg_color_space != JCS_GRAYSCALE) cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    int w = int(cinfo.output_width), h = int(cinfo.output_height), c = cinfo.output_components;
    if (std::int64_t(w) * h > kMaxPixels || (c != 1 && c != 3)) {
        jpeg_destroy_decompress(&cinfo);
        checkSize(path, w, h);
        throw ImageError("cannot read '" + path + "': unsupported JPEG colour layout");
    }
    const std::size_t samples = std::size_t(w) * h * c;
    raw = untouchedBytes(samples);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = raw.get() + std::size_t(cinfo.output_scanline) * w * c;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (jerr.warning[0] != '\0')
        throw ImageError("cannot read '" + path + "': damaged JPEG data (" + jerr.warning + ")");
    Picture pic(w, h, c, 8);
    for (std::size_t i = 0; i < samples; ++i) pic.data[i] = float(raw[i]) / 255.0f;
    return pic;
}

void writeJpeg(const std::string &path, std::FILE *f, const Picture &pic) {
    jpeg_compress_struct cinfo;
    JpegErrorMgr jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpegErrorExit;
    jerr.pub.output_message = jpegOutputMessage;
    int out_c = pic.channels <= 2 ? 1 : 3;  // JPEG has no alpha
    std::vector<std::uint8_t> row(std::size_t(pic.width) * out_c);
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        throw ImageError("cannot write '" + path + "': " + jerr.message);
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(pic.width);
    cinfo.image_height = JDIMENSION(pic.height);
    cinfo.input_components = out_c;
    cinfo.in_color_space = out_c == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const float *src = pic.at(0, int(cinfo.next_scanline));
        for (int x = 0; x < pic.width; ++x)
            for (int c = 0; c < out_c; ++c) row[std::size_t(x) * out_c + c] = std::uint8_t(QuantizeUnit(src[x * pic.channels + c], 255));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
}

// ---------------------------------------------------------------- OpenEXR

Picture readExr(const std::string &path) {
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header &header = file.header();
        Imath::Box2i dw = header.dataWindow();
        std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1, h = std::int64_t(dw.max.y) - dw.min.y + 1;
        checkSize(path, w, h);
        const Imf::ChannelList &chans = header.channels();
        bool rgb = chans.findChannel("R") && chans.findChannel("G") && chans.findChannel("B");
        bool alpha = chans.findChannel("A") != nullptr;
        std::vector<const char *> names;
        if (rgb) names = {"R", "G", "B"};
        else if (chans.findChannel("Y")) names = {"Y"};
        else if (chans.findChannel("R")) names = {"R"};  // a single-channel depth pass
        else if (chans.findChannel("Z")) names = {"Z"};
        else if (!alpha) throw ImageError("cannot read '" + path + "': no R, G, B, Y, Z or A channel");
        // An alpha-only file is read as grey+alpha with white grey, which is what such a matte shows.
        bool alpha_only = names.empty();
        if (alpha) names.push_back("A");
        Picture pic = growingPicture(int(w), int(h), alpha_only ? 2 : int(names.size()), 32);
        Imf::FrameBuffer fb;
        std::size_t xs = sizeof(float) * pic.channels, ys = xs * std::size_t(w);
        char *base = reinterpret_cast<char *>(pic.data.data()) - (std::int64_t(dw.min.x) * xs) -
                     (std::int64_t(dw.min.y) * ys);
        for (std::size_t i = 0; i < names.size(); ++i) {
            int slot = alpha_only ? 1 : int(i);
            fb.insert(names[i], Imf::Slice(Imf::FLOAT, base + slot * sizeof(float), xs, ys, 1, 1,
                                           std::strcmp(names[i], "A") == 0 ? 1.0 : 0.0));
        }
        file.setFrameBuffer(fb);
        // In strips, each made as it is read.
        for (std::int64_t y = dw.min.y; y <= dw.max.y; y += 64) {
            const std::int64_t last = std::min<std::int64_t>(y + 63, dw.max.y);
            growRows(pic, last - dw.min.y + 1);
            file.readPixels(int(y), int(last));
        }
        if (alpha_only)
            for (std::size_t i = 0; i < pic.data.size(); i += 2) pic.data[i] = 1.0f;
        return pic;
    } catch (const ImageError &) {
        throw;
    } catch (const std::exception &e) {
        throw ImageError("cannot read '" + path + "': " + e.what());
    }
}

void writeExr(const std::string &path, const std::string &tmp, const Picture &pic, int bits) {
    try {
        Imf::Header header(pic.width, pic.height);
        Imf::PixelType type = bits == 32 ? Imf::FLOAT : Imf::HALF;
        static const char *kNames[5][4] = {{}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
        for (int c = 0; c < pic.channels; ++c) header.channels().insert(kNames[pic.channels][c], Imf::Channel(type));
        Imf::OutputFile file(tmp.c_str(), header);
        Imf::FrameBuffer fb;
        std::vector<half> halves;
        if (type == Imf::HALF) {
            halves.resize(pic.data.size());
            for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = half(pic.data[i]);
        }
        for (int c = 0; c < pic.channels; ++c) {
            if (type == Imf::HALF) {
                std::size_t xs = sizeof(half) * pic.channels;
                fb.insert(kNames[pic.channels][c],
                          Imf::Slice(Imf::HALF, reinterpret_cast<char *>(halves.data() + c), xs, xs * pic.width));
            } else {
                std::size_t xs = sizeof(float) * pic.channels;
                fb.insert(kNames[pic.channels][c],
                          Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(const_cast<float *>(pic.data.data()) + c),
                                     xs, xs * pic.width));
            }
        }
        file.setFrameBuffer(fb);
        file.writePixels(pic.height);
    } catch (const std::exception &e) {
        throw ImageError("cannot write '" + path + "': " + e.what());
    }
}

// ---------------------------------------------------------------- TIFF

thread_local std::string g_tiff_error;
// The system's error at the moment libtiff reported one: a failed write says only "Write error at scanline".
thread_local int g_tiff_errno = 0;
void tiffErrorHandler(const char *module, const char *fmt, va_list ap) {
    const int system_error = errno;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    g_tiff_error = module ? std::string(module) + ": " + buf : std::string(buf);
    if (g_tiff_errno == 0) g_tiff_errno = system_error;
}

// Why a TIFF could not be written: the system's reason when the file system refused the data (a full disk, a
// file size limit), otherwise libtiff's own message.
std::string tiffWriteError() {
    if (g_tiff_errno == ENOSPC || g_tiff_errno == EFBIG || g_tiff_errno == EDQUOT || g_tiff_errno == EIO)
        return std::strerror(g_tiff_errno);
    return g_tiff_error;
}
void tiffWarningHandler(const char *, const char *, va_list) {}

struct TiffCloser {
    void operator()(TIFF *t) const {
        if (t) TIFFClose(t);
    }
};

void tiffQuiet() {
    TIFFSetErrorHandler(tiffErrorHandler);
    TIFFSetWarningHandler(tiffWarningHandler);
}

Picture readTiff(const std::string &path) {
    tiffQuiet();
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) throw ImageError("cannot read '" + path + "': " + g_tiff_error);
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 8, fmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photo = PHOTOMETRIC_RGB;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photo);
    checkSize(path, w, h);
    bool direct = planar == PLANARCONFIG_CONTIG && spp >= 1 && spp <= 4 && !TIFFIsTiled(tif.get()) &&
                  (photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_RGB) &&
                  ((fmt == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) || (fmt == SAMPLEFORMAT_IEEEFP && bps == 32));
    if (direct && photo == PHOTOMETRIC_RGB && spp < 3) direct = false;
    if (direct && photo == PHOTOMETRIC_MINISBLACK && spp > 2) direct = false;
    if (!direct) {
        // Palette, YCbCr, tiled and other layouts: let libtiff turn them into 8-bit RGBA.
        const std::size_t pixels = std::size_t(w) * h;
        const std::unique_ptr<std::uint32_t[]> rgba(new std::uint32_t[pixels]);
        if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.get(), ORIENTATION_TOPLEFT, 0))
            throw ImageError("cannot read '" + path + "': " + g_tiff_error);
        Picture pic(int(w), int(h), 4, 8);
        for (std::size_t i = 0; i < pixels; ++i) {
            pic.data[4 * i + 0] = float(TIFFGetR(rgba[i])) / 255.0f;
            pic.data[4 * i + 1] = float(TIFFGetG(rgba[i])) / 255.0f;
            pic.data[4 * i + 2] = float(TIFFGetB(rgba[i])) / 255.0f;
            pic.data[4 * i + 3] = float(TIFFGetA(rgba[i])) / 255.0f;
        }
        return pic;
    }
    Picture pic = growingPicture(int(w), int(h), spp, fmt == SAMPLEFORMAT_IEEEFP ? 32 : bps);
    tmsize_t line = TIFFScanlineSize(tif.get());
    std::vector<std::uint8_t> buf(std::size_t(line) + 16);
    std::size_t n = std::size_t(w) * spp;
    if (std::size_t(line) < n * (bps / 8)) throw ImageError("cannot read '" + path + "': inconsistent TIFF rows");
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif.get(), buf.data(), y, 0) < 0)
            throw ImageError("cannot read '" + path + "': " + g_tiff_error);
        growRows(pic, std::int64_t(y) + 1);
        float *dst = pic.at(0, int(y));
        if (bps == 8) {
            for (std::size_t i = 0; i < n; ++i) dst[i] = float(buf[i]) / 255.0f;
        } else if (bps == 16) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t v;
                std::memcpy(&v, buf.data() + 2 * i, 2);
                dst[i] = float(v) / 65535.0f;
            }
        } else {
            std::memcpy(dst, buf.data(), n * sizeof(float));
        }
    }
    return pic;
}

void writeTiff(const std::string &path, const std::string &tmp, const Picture &pic, int bits) {
    tiffQuiet();
    g_tiff_errno = 0;
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(tmp.c_str(), "w"));
    if (!tif) throw ImageError("cannot write '" + path + "': " + tiffWriteError());
    TIFF *t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(pic.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(pic.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(pic.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, std::uint16_t(bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, std::uint16_t(pic.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (pic.has_alpha()) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), &extra);
    }
    std::size_t n = std::size_t(pic.width) * pic.channels;
    std::vector<std::uint8_t> buf(n * (bits / 8));
    for (int y = 0; y < pic.height; ++y) {
        const float *src = pic.at(0, y);
        if (bits == 8) {
            for (std::size_t i = 0; i < n; ++i) buf[i] = std::uint8_t(QuantizeUnit(src[i], 255));
        } else if (bits == 16) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t v = std::uint16_t(QuantizeUnit(src[i], 65535));
                std::memcpy(buf.data() + 2 * i, &v, 2);
            }
        } else {
            std::memcpy(buf.data(), src, n * sizeof(float));
        }
        if (TIFFWriteScanline(t, buf.data(), std::uint32_t(y), 0) < 0)
            throw ImageError("cannot write '" + path + "': " + tiffWriteError());
    }
    if (!TIFFFlush(t)) throw ImageError("cannot write '" + path + "': " + tiffWriteError());
}

// ---------------------------------------------------------------- PNM / PAM

// Reads the whitespace- and comment-separated header tokens of P1-P6 and PFM files.
class PnmHeader {
public:
    PnmHeader(std::FILE *f, const std::string &path) : f_(f), path_(path) {}
    long number() {
        int c = skip();
        if (c < '0' || c > '9') fail("bad header");
        long v = 0;
        while (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > 100000000) fail("header value too large");
            c = std::fgetc(f_);
        }
        return v;  // the one whitespace character after the number has been consumed
    }
    // A token up to the next whitespace, which is consumed with it.
    std::string word() {
        int c = skip();
        std::string w;
        while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
            if (w.size() > 64) fail("bad header");
            w += char(c);
            c = std::fgetc(f_);
        }
        return w;
    }
    [[noreturn]] void fail(const std::string &why) { throw ImageError("cannot read '" + path_ + "': " + why); }

private:
    int skip() {
        int c = std::fgetc(f_);
        for (;;) {
            if (c == '#') {
                while (c != '\n' && c != EOF) c = std::fgetc(f_);
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                c = std::fgetc(f_);
            } else {
                return c;
            }
        }
    }
    std::FILE *f_;
    const std::string &path_;
};

// Fills a growing picture (growingPicture) row by row as the samples arrive.
void readSamples(std::FILE *f, PnmHeader &hdr, Picture &pic, long maxval, bool binary) {
    const std::size_t row = std::size_t(pic.width) * std::size_t(pic.channels);
    float scale = 1.0f / float(maxval);
    int bytes = maxval > 255 ? 2 : 1;
    std::vector<std::uint8_t> raw(binary ? row * bytes : 0);
    for (int y = 0; y < pic.height; ++y) {
        if (binary && std::fread(raw.data(), 1, raw.size(), f) != raw.size()) hdr.fail("file is truncated");
        growRows(pic, std::int64_t(y) + 1);
        float *dst = pic.at(0, y);
        for (std::size_t i = 0; i < row; ++i) {
            long v = !binary ? hdr.number() : bytes == 2 ? (long(raw[2 * i]) << 8 | raw[2 * i + 1]) : long(raw[i]);
            if (v > maxval) hdr.fail("sample above the maximum value");
            dst[i] = float(v) * scale;
        }
    }
}

// PBM: P1 (one character per pixel) or P4 (rows packed eight pixels to a byte, the first in the high bit, each
// row starting on a new byte). A set bit is black.
Picture readPbm(std::FILE *f, PnmHeader &hdr, bool binary, const std::string &path) {
    long w = hdr.number(), h = hdr.number();
    checkSize(path, w, h);
    Picture pic = growingPicture(int(w), int(h), 1, 8);
    if (!binary) {
        for (long y = 0; y < h; ++y) {
            growRows(pic, std::int64_t(y) + 1);
            float *out = pic.at(0, int(y));
            for (long x = 0; x < w; ++x) {
                int c = std::fgetc(f);
                while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '#') {
                    if (c == '#')
                        while (c != '\n' && c != EOF) c = std::fgetc(f);
                    c = std::fgetc(f);
                }
                if (c == EOF) hdr.fail("file is truncated");
                if (c != '0' && c != '1') hdr.fail("PBM pixels must be 0 or 1");
                out[x] = c == '1' ? 0.0f : 1.0f;
            }
        }
        return pic;
    }
    const std::size_t row_bytes = (std::size_t(w) + 7) / 8;
    std::vector<std::uint8_t> row(row_bytes);
    for (long y = 0; y < h; ++y) {
        if (std::fread(row.data(), 1, row_bytes, f) != row_bytes) hdr.fail("file is truncated");
        growRows(pic, std::int64_t(y) + 1);
        float *out = pic.at(0, int(y));
        for (long x = 0; x < w; ++x) out[x] = (row[std::size_t(x) / 8] >> (7 - x % 8)) & 1 ? 0.0f : 1.0f;
    }
    return pic;
}

// PFM: "PF" (RGB) or "Pf" (grey), the width and height, then a scale whose sign gives the byte order of the
// floats (negative: little-endian); rows run from the bottom of the picture to its top. The scale's magnitude
// states no unit that values could be converted by, so the samples are taken as they are.
Picture readPfm(std::FILE *f, PnmHeader &hdr, bool colour, const std::string &path) {
    long w = hdr.number(), h = hdr.number();
    const std::string scale_text = hdr.word();
    char *end = nullptr;
    const double scale = std::strtod(scale_text.c_str(), &end);
    if (scale_text.empty() || *end != '\0' || !std::isfinite(scale) || scale == 0.0) hdr.fail("bad PFM scale");
    checkSize(path, w, h);
    const int channels = colour ? 3 : 1;
    // Rows are kept in the file's order as they arrive (bottom first) and turned over at the end.
    Picture pic = growingPicture(int(w), int(h), channels, 32);
    const bool little = scale < 0.0;
    const std::size_t n = std::size_t(w) * std::size_t(channels);
    std::vector<std::uint8_t> raw(n * 4);
    for (long y = 0; y < h; ++y) {
        if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) hdr.fail("file is truncated");
        growRows(pic, std::int64_t(y) + 1);
        float *out = pic.at(0, int(y));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t *b = raw.data() + 4 * i;
            const std::uint32_t bits = little ? (std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 |
                                                 std::uint32_t(b[1]) << 8 | b[0])
                                              : (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                                 std::uint32_t(b[2]) << 8 | b[3]);
            std::memcpy(&out[i], &bits, 4);
        }
    }
    for (long top = 0, bottom = h - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(pic.at(0, int(top)), pic.at(0, int(top)) + n, pic.at(0, int(bottom)));
    return pic;
}

Picture readPnm(const std::string &path, std::FILE *f) {
    PnmHeader hdr(f, path);
    char magic[2];
    if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P') hdr.fail("not a PNM file");
    char kind = magic[1];
    if (kind == '1' || kind == '4') return readPbm(f, hdr, kind == '4', path);
    if (kind == 'F' || kind == 'f') return readPfm(f, hdr, kind == 'F', path);
    if (kind == '7') {
        // PAM: "KEY value" lines up to ENDHDR.
        long w = -1, h = -1, depth = -1, maxval = -1;
        std::string tupltype;
        char line[256];
        bool ended = false;
        while (std::fgets(line, sizeof line, f)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
            if (s.empty() || s[0] == '#') continue;
            if (s == "ENDHDR") {
                ended = true;
                break;
            }
            std::size_t sp = s.find(' ');
            std::string key = s.substr(0, sp), val = sp == std::string::npos ? "" : s.substr(sp + 1);
            auto num = [&](long *out) {
                char *end = nullptr;
                long v = std::strtol(val.c_str(), &end, 10);
                if (val.empty() || *end != '\0' || v < 0 || v > 100000000) hdr.fail("bad PAM header value for " + key);
                *out = v;
            };
            if (key == "WIDTH") num(&w);
            else if (key == "HEIGHT") num(&h);
            else if (key == "DEPTH") num(&depth);
            else if (key == "MAXVAL") num(&maxval);
            else if (key == "TUPLTYPE") tupltype += val;
        }
        if (!ended) hdr.fail("PAM header without ENDHDR");
        if (depth < 1 || depth > 4) hdr.fail("PAM depth must be 1 to 4");
        if (maxval < 1 || maxval > 65535) hdr.fail("PAM maximum value must be 1 to 65535");
        checkSize(path, w, h);
        Picture pic = growingPicture(int(w), int(h), int(depth), maxval > 255 ? 16 : 8);
        readSamples(f, hdr, pic, maxval, true);
        return pic;
    }
    if (kind != '2' && kind != '3' && kind != '5' && kind != '6')
        hdr.fail(std::string("unsupported PNM variant P") + kind);
    long w = hdr.number(), h = hdr.number(), maxval = hdr.number();
    if (maxval < 1 || maxval > 65535) hdr.fail("maximum value must be 1 to 65535");
    checkSize(path, w, h);
    int channels = (kind == '3' || kind == '6') ? 3 : 1;
    Picture pic = growingPicture(int(w), int(h), channels, maxval > 255 ? 16 : 8);
    readSamples(f, hdr, pic, maxval, kind == '5' || kind == '6');
    return pic;
}

void writePnmHeader(std::FILE *f, int width, int height, int out_c, unsigned maxval, FileFormat format) {
    if (format == FileFormat::kPam) {
        static const char *kTypes[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", width, height, out_c,
                     maxval, kTypes[out_c]);
    } else {
        std::fprintf(f, "P%c\n%d %d\n%u\n", format == FileFormat::kPpm ? '6' : '5', width, height, maxval);
    }
}

void writePnm(std::FILE *f, const Picture &pic, FileFormat format, int bits) {
    unsigned maxval = bits == 16 ? 65535 : 255;
    int out_c = format == FileFormat::kPpm ? 3 : format == FileFormat::kPgm ? 1 : pic.channels;
    writePnmHeader(f, pic.width, pic.height, out_c, maxval, format);
    int bytes = bits == 16 ? 2 : 1;
    std::vector<std::uint8_t> row(std::size_t(pic.width) * out_c * bytes);
    for (int y = 0; y < pic.height; ++y) {
        const float *src = pic.at(0, y);
        if (out_c == pic.channels && bytes == 1) {
            // The usual case, a picture written with its own channels at 8 bits: one plain run of values.
            const std::size_t n = row.size();
            for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(QuantizeUnit(src[i], 255));
            std::fwrite(row.data(), 1, n, f);
            continue;
        }
        std::size_t k = 0;
        for (int x = 0; x < pic.width; ++x, src += pic.channels) {
            float v[4];
            if (out_c == pic.channels) {
                for (int c = 0; c < out_c; ++c) v[c] = src[c];
            } else if (out_c == 3) {  // grey to RGB; alpha dropped
                float g = src[0];
                if (pic.channels >= 3) v[0] = src[0], v[1] = src[1], v[2] = src[2];
                else v[0] = v[1] = v[2] = g;
            } else {  // to grey: the mean of the colours, as the effect reads depth
                v[0] = pic.channels >= 3 ? (src[0] + src[1] + src[2]) / 3.0f : src[0];
            }
            for (int c = 0; c < out_c; ++c) {
                unsigned q = QuantizeUnit(v[c], maxval);
                if (bytes == 2) {
                    row[k++] = std::uint8_t(q >> 8);
                    row[k++] = std::uint8_t(q & 0xff);
                } else {
                    row[k++] = std::uint8_t(q);
                }
            }
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
}

}  // namespace

FileFormat FormatFromPath(const std::string &path) {
    if (path == kStandardStream) return FileFormat::kPam;
    std::string ext = lowerExtension(path);
    if (ext == "png") return FileFormat::kPng;
    if (ext == "exr") return FileFormat::kExr;
    if (ext == "tif" || ext == "tiff") return FileFormat::kTiff;
    if (ext == "jpg" || ext == "jpeg") return FileFormat::kJpeg;
    if (ext == "ppm") return FileFormat::kPpm;
    if (ext == "pgm") return FileFormat::kPgm;
    if (ext == "pam" || ext == "pnm") return FileFormat::kPam;
    const char *known = "(use .png, .exr, .tif, .jpg, .ppm, .pgm or .pam)";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ImageError("cannot write '" + path + "': it is a directory; name a picture file in it " + known);
    if (ext.empty())
        throw ImageError("cannot write '" + path + "': the name has no extension to pick the picture format " + known);
    throw ImageError("cannot write '" + path + "': unknown picture format '." + ext + "' " + known);
}

const char *FormatName(FileFormat format) {
    switch (format) {
    case FileFormat::kPng: return "PNG";
    case FileFormat::kExr: return "OpenEXR";
    case FileFormat::kTiff: return "TIFF";
    case FileFormat::kJpeg: return "JPEG";
    case FileFormat::kPpm: return "PPM";
    case FileFormat::kPgm: return "PGM";
    case FileFormat::kPam: return "PAM";
    }
    return "?";
}

bool FormatHolds(FileFormat format, int bits) {
    switch (format) {
    case FileFormat::kJpeg: return bits == 8;
    case FileFormat::kPng:
    case FileFormat::kPpm:
    case FileFormat::kPgm:
    case FileFormat::kPam: return bits == 8 || bits == 16;
    case FileFormat::kExr: return bits == 16 || bits == 32;  // half and float
    case FileFormat::kTiff: return bits == 8 || bits == 16 || bits == 32;
    }
    return false;
}

int BitsStoredBy(FileFormat format, int bits) {
    if (FormatHolds(format, bits)) return bits;
    if (format == FileFormat::kJpeg) return 8;
    if (format == FileFormat::kExr) return 16;  // 8-bit values are exact in half
    return 16;                                 // float into an integer format: its deepest
}

namespace {

enum class Kind { kPng, kExr, kJpeg, kTiff, kPnm, kUnknown };

Kind kindOf(const unsigned char *magic, std::size_t got) {
    if (got >= 8 && png_sig_cmp(const_cast<unsigned char *>(magic), 0, 8) == 0) return Kind::kPng;
    if (got >= 4 && magic[0] == 0x76 && magic[1] == 0x2f && magic[2] == 0x31 && magic[3] == 0x01) return Kind::kExr;
    if (got >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) return Kind::kJpeg;
    if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42)))
        return Kind::kTiff;
    if (got >= 2 && magic[0] == 'P' && ((magic[1] >= '1' && magic[1] <= '7') || magic[1] == 'F' || magic[1] == 'f'))
        return Kind::kPnm;
    return Kind::kUnknown;
}

[[noreturn]] void failUnrecognised(const std::string &path, std::size_t got) {
    if (got == 0) throw ImageError("cannot read '" + path + "': the file is empty");
    throw ImageError("cannot read '" + path + "': not a PNG, OpenEXR, TIFF, JPEG, PNM/PAM or PFM file");
}

// Reads a picture from a stream that cannot be opened again or sought (standard input, a pipe): all of it into
// memory first, where the readers that take a stream find it. OpenEXR and TIFF are read by name only.
Picture readFromStream(const std::string &path, std::FILE *in) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(in)) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    const Kind kind = kindOf(bytes.data(), bytes.size());
    if (kind == Kind::kUnknown) failUnrecognised(path, bytes.size());
    if (kind == Kind::kExr || kind == Kind::kTiff)
        throw ImageError("cannot read '" + path + "': " + (kind == Kind::kExr ? "OpenEXR" : "TIFF") +
                         " pictures are read from files only, not from a pipe or standard input");
    File f(::fmemopen(bytes.data(), bytes.size(), "rb"));
    if (!f) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    if (kind == Kind::kPng) return readPng(path, f.get());
    if (kind == Kind::kJpeg) return readJpeg(path, f.get());
    return readPnm(path, f.get());
}

}  // namespace

Picture ReadPicture(const std::string &path) {
    if (path == kStandardStream) return readFromStream(path, stdin);
    File f = openRead(path);
    struct stat st;
    if (::fstat(::fileno(f.get()), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ImageError("cannot read '" + path + "': it is a directory");
        if (!S_ISREG(st.st_mode)) return readFromStream(path, f.get());
    }
    unsigned char magic[8] = {0};
    const std::size_t got = std::fread(magic, 1, sizeof magic, f.get());
    const Kind kind = kindOf(magic, got);
    if (kind == Kind::kUnknown) failUnrecognised(path, got);
    if (kind == Kind::kExr || kind == Kind::kTiff) {
        f.reset();
        return kind == Kind::kExr ? readExr(path) : readTiff(path);
    }
    std::rewind(f.get());
    if (kind == Kind::kPng) return readPng(path, f.get());
    if (kind == Kind::kJpeg) return readJpeg(path, f.get());
    return readPnm(path, f.get());
}

namespace {

// Runs write(f) on a temporary file beside the path, then puts the finished file in place.
template <typename Write>
void writeThroughTemporary(const std::string &path, const OutputFile &tmp, Write write) {
    // The C library's own buffer would hand a frame to the system 4 KiB at a time: some 1,500 calls for a 1080p
    // picture, over a tenth of the time of a one-thread sequence and more when two threads write at once.
    // Declared before the file, so that it outlives the file's closing on every path.
    constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
    const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
    File f(std::fopen(tmp.path().c_str(), "wb"));
    if (!f) throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
    std::setvbuf(f.get(), buffer.get(), _IOFBF, kBufferBytes);
    write(f.get());
    if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
        throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
    if (std::fclose(f.release()) != 0) throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
}

// Runs write(stdout) for a picture sent to standard output, which has no temporary file to finish first.
template <typename Write>
void writeToStandardOutput(const std::string &path, FileFormat format, Write write) {
    if (format == FileFormat::kExr || format == FileFormat::kTiff)
        throw ImageError("cannot write '" + path + "': " + FormatName(format) +
                         " pictures are written to files only, not to standard output");
    write(stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
}

}  // namespace

void SetPngCompression(int level) {
    if (level < 0 || level > 9) throw std::invalid_argument("PNG compression level out of 0..9");
    g_png_compression.store(level, std::memory_order_relaxed);
}

void WritePicture(const std::string &path, const Picture &picture, int bits, bool replace) {
    WritePicture(path, picture, bits, FormatFromPath(path), replace);
}

void WritePicture(const std::string &path, const Picture &picture, int bits, FileFormat format, bool replace) {
    if (picture.width <= 0 || picture.height <= 0 || picture.channels < 1 || picture.channels > 4 ||
        picture.data.size() != std::size_t(picture.width) * picture.height * picture.channels)
        throw ImageError("cannot write '" + path + "': the picture is empty or malformed");
    bits = BitsStoredBy(format, bits);
    auto write = [&](std::FILE *f) {
        if (format == FileFormat::kPng) writePng(path, f, picture, bits);
        else if (format == FileFormat::kJpeg) writeJpeg(path, f, picture);
        else writePnm(f, picture, format, bits);
    };
    if (path == kStandardStream) {
        writeToStandardOutput(path, format, write);
        return;
    }
    OutputFile tmp(path);
    if (format == FileFormat::kExr) {
        writeExr(path, tmp.path(), picture, bits);
    } else if (format == FileFormat::kTiff) {
        writeTiff(path, tmp.path(), picture, bits);
    } else {
        writeThroughTemporary(path, tmp, write);
    }
    tmp.Commit(replace);
}

void WritePicture8(const std::string &path, const Picture8 &picture, bool replace) {
    WritePicture8(path, picture, FormatFromPath(path), replace);
}

void WritePicture8(const std::string &path, const Picture8 &picture, FileFormat format, bool replace) {
    const int c = picture.channels;
    if (picture.width <= 0 || picture.height <= 0 || c < 1 || c > 4 ||
        picture.data.size() != std::size_t(picture.width) * picture.height * c)
        throw ImageError("cannot write '" + path + "': the picture is empty or malformed");
    // PNG and PAM store the samples as they are, and PPM the colour ones; the rest (a grey mean, other formats)
    // go through the normalised picture, whose values v / 255 quantise back to v.
    const bool asIs =
        format == FileFormat::kPng || format == FileFormat::kPam || (format == FileFormat::kPpm && c >= 3);
    if (!asIs) {
        Picture normalised(picture.width, picture.height, c, 8);
        const float inv = 1.0f / 255.0f;
        for (std::size_t i = 0; i < picture.data.size(); ++i) normalised.data[i] = float(picture.data[i]) * inv;
        WritePicture(path, normalised, 8, format, replace);
        return;
    }
    const int out_c = format == FileFormat::kPpm ? 3 : c;
    const std::size_t row_samples = std::size_t(picture.width) * std::size_t(out_c);
    // A row of the file: the picture's own row, or its colour samples without alpha.
    auto fill = [&](int y, std::uint8_t *row) {
        const std::uint8_t *src = picture.data.data() + std::size_t(y) * std::size_t(picture.width) * std::size_t(c);
        if (out_c == c) {
            std::memcpy(row, src, row_samples);
            return;
        }
        for (int x = 0; x < picture.width; ++x, src += c, row += 3) row[0] = src[0], row[1] = src[1], row[2] = src[2];
    };
    auto write = [&](std::FILE *f) {
        if (format == FileFormat::kPng) {
            // The same channels as the normalised picture would get, taken straight from the samples.
            const std::size_t pixels = std::size_t(picture.width) * std::size_t(picture.height);
            const unsigned char *data = picture.data.data();
            const int png_c = pngChannels(pixels, c, 255u, [&](std::size_t i, int ch) {
                return unsigned(data[i * std::size_t(c) + std::size_t(ch)]);
            });
            if (png_c == c) {
                writePngRows(path, f, picture.width, picture.height, c, 8, fill);
                return;
            }
            writePngRows(path, f, picture.width, picture.height, png_c, 8, [&](int y, std::uint8_t *row) {
                const unsigned char *src = data + std::size_t(y) * std::size_t(picture.width) * std::size_t(c);
                for (int x = 0; x < picture.width; ++x, src += c)
                    for (int ch = 0; ch < png_c; ++ch) *row++ = src[sourceChannel(ch, png_c, c)];
            });
            return;
        }
        writePnmHeader(f, picture.width, picture.height, out_c, 255, format);
        std::vector<std::uint8_t> row(row_samples);
        for (int y = 0; y < picture.height; ++y) {
            fill(y, row.data());
            std::fwrite(row.data(), 1, row.size(), f);
        }
    };
    if (path == kStandardStream) {
        writeToStandardOutput(path, format, write);
        return;
    }
    OutputFile tmp(path);
    writeThroughTemporary(path, tmp, write);
    tmp.Commit(replace);
}

}  // namespace vbcli
