// The TIFF codec module (vellumbra-tiff.so): TIFF pictures through libtiff, read and written by name, with the
// system's reason for a failed write; loaded by vellumbra on first use (codec_modules.cpp).
#include "cli/pictures/codec_module_support.h"
#include "cli/pictures/picture.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using vbcli::codec_module::Failure;
using vbcli::codec_module::guarded;
using vbcli::codec_module::require;

// What libtiff said while one file was open: its last error and the system's error at the first one, since a
// failed write says only "Write error at scanline". Each file has its own, so that threads reading or writing
// TIFFs at once do not mix their messages (nor need thread-local storage, which a module loaded late would have
// to allocate at each thread's first use).
struct TiffErrors {
    std::string message;
    int system_error = 0;
};

int onTiffError(TIFF *, void *user_data, const char *module, const char *fmt, va_list ap) {
    const int system_error = errno;
    auto *errors = static_cast<TiffErrors *>(user_data);
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    try {
        errors->message = module ? std::string(module) + ": " + buf : std::string(buf);
    } catch (...) {
        errors->message.clear();
    }
    if (errors->system_error == 0) errors->system_error = system_error;
    return 1;  // handled: libtiff's own handler, which prints, is not called
}

int onTiffWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// libtiff's process-wide handlers, for the few messages it gives without a file: silent.
void quietHandler(const char *, const char *, va_list) {}

// The reason of a failed read: libtiff's message, or a general one if it gave none for this file.
std::string readError(const TiffErrors &errors) {
    return errors.message.empty() ? std::string("damaged or unsupported TIFF data") : errors.message;
}

// Why a TIFF could not be written: the system's reason when the file system refused the data (a full disk, a
// file size limit), otherwise libtiff's own message.
std::string writeError(const TiffErrors &errors) {
    const int e = errors.system_error;
    if (e == ENOSPC || e == EFBIG || e == EDQUOT || e == EIO || errors.message.empty())
        return std::strerror(e != 0 ? e : EIO);
    return errors.message;
}

// The largest single block libtiff may allocate for one file (a strip or tile buffer, a table): a header that
// promises more is refused instead of believed.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t(256) << 20;

struct TiffCloser {
    void operator()(TIFF *t) const {
        if (t) TIFFClose(t);
    }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
    void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};

// Opens the file with its messages going to `errors`, which must outlive the file (closing may report some).
TiffFile openTiff(const char *path, const char *mode, TiffErrors &errors) {
    static const bool quiet = [] {
        TIFFSetErrorHandler(quietHandler);
        TIFFSetWarningHandler(quietHandler);
        return true;
    }();
    (void)quiet;
    const std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onTiffError, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onTiffWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxTiffAllocation);
    return TiffFile(TIFFOpenExt(path, mode, options.get()));
}

// How a TIFF's samples are laid out and what they mean, from its header.
struct TiffLayout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photo = 0;
    bool tiled = false;
    bool white_is_zero = false;  // MINISWHITE: grey values inverted
    int colour = 1;              // colour samples used: 1 grey or 3 RGB
    int channels = 1;            // samples of the picture: colour, and alpha when the first extra sample is one
};

std::string sampleFormatName(std::uint16_t format) {
    switch (format) {
    case SAMPLEFORMAT_UINT: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "floating-point";
    case SAMPLEFORMAT_COMPLEXINT: return "complex integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex floating-point";
    default: return "untyped";
    }
}

// Whether the samples themselves can be read (grey or RGB, with or without alpha, in any layout and sample
// type below): what is not goes through libtiff's RGBA conversion, or is refused naming what it is.
bool readsDirectly(const TiffLayout &t) {
    const bool grey = t.photo == PHOTOMETRIC_MINISBLACK || t.photo == PHOTOMETRIC_MINISWHITE;
    if (!(grey || t.photo == PHOTOMETRIC_RGB) || t.spp < t.colour) return false;
    switch (t.format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_VOID: return t.bps >= 1 && t.bps <= 32;
    case SAMPLEFORMAT_INT: return t.bps == 8 || t.bps == 16 || t.bps == 32;
    case SAMPLEFORMAT_IEEEFP: return t.bps == 16 || t.bps == 32 || t.bps == 64;
    default: return false;
    }
}

[[noreturn]] void refuseSamples(const TiffLayout &t) {
    if (t.spp < t.colour)
        throw Failure{"unsupported TIFF: " + std::to_string(t.spp) + " sample" + (t.spp == 1 ? "" : "s") +
                      " per pixel for RGB, which needs 3"};
    throw Failure{"unsupported TIFF samples: " + std::to_string(t.bps) + "-bit " + sampleFormatName(t.format) +
                  " (grey and RGB depth maps may have 1 to 32-bit unsigned, 8, 16 or 32-bit signed, or 16, 32 or " +
                  "64-bit floating-point samples)"};
}

TiffLayout readLayout(TIFF *tif) {
    TiffLayout t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &t.planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photo)) t.photo = t.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    t.tiled = TIFFIsTiled(tif) != 0;
    t.white_is_zero = t.photo == PHOTOMETRIC_MINISWHITE;
    t.colour = t.photo == PHOTOMETRIC_RGB ? 3 : 1;
    std::uint16_t extra_count = 0;
    std::uint16_t *extra = nullptr;
    bool alpha = false;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 && t.spp > t.colour)
        alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
    else if (t.spp == t.colour + 1)
        alpha = true;  // a fourth (second) sample without its meaning said: alpha, as it was always read
    t.channels = t.colour + (alpha ? 1 : 0);
    return t;
}

// Turns a row of samples as libtiff delivers them (bits packed from the most significant end for depths under
// 8 and odd ones; whole host-order values for 8, 16, 32 and 64) into normalised floats: unsigned integers over
// their full scale; signed ones over their whole range, the most negative 0 and the most positive 1, so that
// lower (negative) heights are farther; floating point as it is.
class SampleDecoder {
public:
    explicit SampleDecoder(const TiffLayout &t) : bps_(t.bps), format_(t.format) {
        if (format_ == SAMPLEFORMAT_INT) {
            offset_ = std::ldexp(1.0, bps_ - 1);
            scale_ = 1.0 / (std::ldexp(1.0, bps_) - 1.0);
        } else {
            scale_ = 1.0 / (std::ldexp(1.0, bps_) - 1.0);
        }
    }

    // Sample i of the row.
    float operator()(const std::uint8_t *row, std::size_t i) const {
        if (format_ == SAMPLEFORMAT_IEEEFP) {
            if (bps_ == 16) return halfToFloat(load<std::uint16_t>(row, i));
            if (bps_ == 32) return load<float>(row, i);
            return float(load<double>(row, i));
        }
        if (format_ == SAMPLEFORMAT_INT) {
            const double v = bps_ == 8 ? double(load<std::int8_t>(row, i))
                             : bps_ == 16 ? double(load<std::int16_t>(row, i))
                                          : double(load<std::int32_t>(row, i));
            return float((v + offset_) * scale_);
        }
        return float(double(unsignedAt(row, i)) * scale_);
    }

private:
    template <typename T>
    static T load(const std::uint8_t *row, std::size_t i) {
        T v;
        std::memcpy(&v, row + i * sizeof(T), sizeof(T));
        return v;
    }

    std::uint32_t unsignedAt(const std::uint8_t *row, std::size_t i) const {
        if (bps_ == 8) return row[i];
        if (bps_ == 16) return load<std::uint16_t>(row, i);
        if (bps_ == 32) return load<std::uint32_t>(row, i);
        std::uint64_t bit = std::uint64_t(i) * bps_, v = 0;
        for (int k = 0; k < bps_; ++k, ++bit) v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return std::uint32_t(v);
    }

    static float halfToFloat(std::uint16_t h) {
        const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
        const float sign = (h & 0x8000) ? -1.0f : 1.0f;
        if (exponent == 0) return sign * std::ldexp(float(mantissa), -24);
        if (exponent == 31) return mantissa != 0 ? std::nanf("") : sign * HUGE_VALF;
        return sign * std::ldexp(float(mantissa | 0x400), exponent - 25);
    }

    int bps_;
    std::uint16_t format_;
    double offset_ = 0.0, scale_ = 1.0;
};

// Where one decoded block of samples (a row, or a tile) goes in the picture: `samples_per_pixel` in the block
// (all of them when contiguous, one when planes are separate), the first being sample `first` of the file's.
struct BlockTarget {
    const TiffLayout &layout;
    const SampleDecoder &decode;
    float *picture;

    // Copies `cols` pixels of `rows` rows, starting at (x, y) of the picture, from a block whose rows hold
    // `block_row_bytes` bytes.
    void copy(const std::uint8_t *block, std::size_t block_row_bytes, std::uint32_t x, std::uint32_t y,
              std::uint32_t cols, std::uint32_t rows, int samples_per_pixel, int first) const {
        const int channels = layout.channels;
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t *src = block + std::size_t(r) * block_row_bytes;
            float *dst = picture + (std::size_t(y + r) * layout.width + x) * std::size_t(channels);
            for (std::uint32_t c = 0; c < cols; ++c)
                for (int s = 0; s < samples_per_pixel; ++s) {
                    const int sample = first + s;
                    const int slot = sample < layout.colour ? sample : sample == layout.colour && channels > layout.colour ? layout.colour : -1;
                    if (slot < 0) continue;
                    float v = decode(src, std::size_t(c) * std::size_t(samples_per_pixel) + std::size_t(s));
                    if (layout.white_is_zero && slot < layout.colour) v = 1.0f - v;
                    dst[std::size_t(c) * std::size_t(channels) + std::size_t(slot)] = v;
                }
        }
    }
};

// Strips: row by row (libtiff decodes a strip as far as it is asked), plane after plane; a row's memory is made
// when its first plane arrives.
void readStrips(TIFF *tif, const TiffLayout &t, const BlockTarget &target, const VbPictureSink &sink,
                const TiffErrors &errors) {
    const int planes = t.planar == PLANARCONFIG_SEPARATE ? t.spp : 1;
    const int per_pixel = planes == 1 ? t.spp : 1;
    const tmsize_t line = TIFFScanlineSize(tif);
    if (line <= 0 || std::uint64_t(line) * 8 < std::uint64_t(t.width) * per_pixel * t.bps)
        throw Failure{"inconsistent TIFF rows: " + readError(errors)};
    std::vector<std::uint8_t> buf(std::size_t(line) + 16);
    for (int plane = 0; plane < planes && (planes == 1 || plane < t.channels); ++plane)
        for (std::uint32_t y = 0; y < t.height; ++y) {
            if (TIFFReadScanline(tif, buf.data(), y, std::uint16_t(plane)) < 0) throw Failure{readError(errors)};
            if (plane == 0) require(sink.grow_rows(sink.context, std::int64_t(y) + 1));
            target.copy(buf.data(), std::size_t(line), 0, y, t.width, 1, per_pixel, planes == 1 ? 0 : plane);
        }
}

// Tiles: a row of tiles at a time, plane after plane; the rows a row of tiles covers are made when its first
// tile arrives.
void readTiles(TIFF *tif, const TiffLayout &t, const BlockTarget &target, const VbPictureSink &sink,
               const TiffErrors &errors) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tile_bytes = TIFFTileSize(tif), row_bytes = TIFFTileRowSize(tif);
    if (tw == 0 || th == 0 || tile_bytes <= 0 || row_bytes <= 0) throw Failure{"inconsistent TIFF tiles: " + readError(errors)};
    if (tile_bytes > kMaxTiffAllocation)
        throw Failure{"TIFF tiles of " + std::to_string(tw) + "x" + std::to_string(th) + " take " +
                      std::to_string(tile_bytes >> 20) + " MiB each, over the limit of " +
                      std::to_string(kMaxTiffAllocation >> 20) + " MiB"};
    const int planes = t.planar == PLANARCONFIG_SEPARATE ? t.spp : 1;
    const int per_pixel = planes == 1 ? t.spp : 1;
    std::vector<std::uint8_t> buf(std::size_t(tile_bytes) + 16);
    for (int plane = 0; plane < planes && (planes == 1 || plane < t.channels); ++plane)
        for (std::uint32_t y = 0; y < t.height; y += th) {
            const std::uint32_t rows = std::min(th, t.height - y);
            for (std::uint32_t x = 0; x < t.width; x += tw) {
                if (TIFFReadTile(tif, buf.data(), x, y, 0, std::uint16_t(plane)) < 0) throw Failure{readError(errors)};
                if (plane == 0 && x == 0) require(sink.grow_rows(sink.context, std::int64_t(y) + rows));
                target.copy(buf.data(), std::size_t(row_bytes), x, y, std::min(tw, t.width - x), rows, per_pixel,
                            planes == 1 ? 0 : plane);
            }
        }
}

// Palette, YCbCr, CMYK, CIE L*a*b* and the like: libtiff turns them into 8-bit RGBA, a band of rows at a time
// (a strip's or a tile's height, at most about 64 MiB), stopping at the first error.
void readAsRgba(TIFF *tif, const TiffLayout &t, const VbPictureSink &sink, const TiffErrors &errors) {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why)) throw Failure{std::string("unsupported TIFF: ") + why};
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, why)) throw Failure{std::string("unsupported TIFF: ") + why};
    const std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage *)> end(&img, TIFFRGBAImageEnd);
    std::uint32_t band = 0;
    if (t.tiled) TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
    else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
    const std::uint32_t most = std::max<std::uint32_t>(1, std::uint32_t((std::size_t(64) << 20) / (std::size_t(t.width) * 4)));
    band = std::clamp<std::uint32_t>(band, 1, std::min(most, t.height));
    float *samples = nullptr;
    require(sink.begin(sink.context, int(t.width), int(t.height), 4, 8, &samples));
    std::vector<std::uint32_t> raster(std::size_t(t.width) * band);
    img.req_orientation = ORIENTATION_TOPLEFT;
    for (std::uint32_t y = 0; y < t.height; y += band) {
        const std::uint32_t rows = std::min(band, t.height - y);
        img.row_offset = int(y);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), t.width, rows)) throw Failure{readError(errors)};
        require(sink.grow_rows(sink.context, std::int64_t(y) + rows));
        float *dst = samples + std::size_t(y) * t.width * 4;
        for (std::size_t i = 0; i < std::size_t(t.width) * rows; ++i) {
            dst[4 * i + 0] = float(TIFFGetR(raster[i])) / 255.0f;
            dst[4 * i + 1] = float(TIFFGetG(raster[i])) / 255.0f;
            dst[4 * i + 2] = float(TIFFGetB(raster[i])) / 255.0f;
            dst[4 * i + 3] = float(TIFFGetA(raster[i])) / 255.0f;
        }
    }
}

// The project depth a file's samples need: 8 or 16 for integers that fit exactly, else 32 (floating point).
int projectBits(const TiffLayout &t) {
    if (t.format == SAMPLEFORMAT_IEEEFP || t.bps > 16) return 32;
    return t.bps > 8 ? 16 : 8;
}

void readTiff(const char *path, const VbPictureSink &sink) {
    TiffErrors errors;
    const TiffFile tif = openTiff(path, "r", errors);
    if (!tif) throw Failure{readError(errors)};
    const TiffLayout t = readLayout(tif.get());
    require(sink.check_size(sink.context, t.width, t.height));
    if (!readsDirectly(t)) {
        const bool plain = t.photo == PHOTOMETRIC_MINISBLACK || t.photo == PHOTOMETRIC_MINISWHITE || t.photo == PHOTOMETRIC_RGB;
        if (plain) refuseSamples(t);
        readAsRgba(tif.get(), t, sink, errors);
        return;
    }
    float *samples = nullptr;
    require(sink.begin(sink.context, int(t.width), int(t.height), t.channels, projectBits(t), &samples));
    const SampleDecoder decode(t);
    const BlockTarget target{t, decode, samples};
    if (t.tiled) readTiles(tif.get(), t, target, sink, errors);
    else readStrips(tif.get(), t, target, sink, errors);
}

void writeTiff(const char *path, const VbPictureView &pic, int bits) {
    TiffErrors errors;
    const TiffFile tif = openTiff(path, "w", errors);
    if (!tif) throw Failure{writeError(errors)};
    TIFF *t = tif.get();
    const bool alpha = pic.channels == 2 || pic.channels == 4;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(pic.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(pic.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(pic.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, std::uint16_t(bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, std::uint16_t(pic.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (alpha) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), &extra);
    }
    std::size_t n = std::size_t(pic.width) * pic.channels;
    std::vector<std::uint8_t> buf(n * (bits / 8));
    for (int y = 0; y < pic.height; ++y) {
        const float *src = pic.samples + std::size_t(y) * n;
        if (bits == 8) {
            for (std::size_t i = 0; i < n; ++i) buf[i] = std::uint8_t(vbcli::QuantizeUnit(src[i], 255));
        } else if (bits == 16) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t v = std::uint16_t(vbcli::QuantizeUnit(src[i], 65535));
                std::memcpy(buf.data() + 2 * i, &v, 2);
            }
        } else {
            std::memcpy(buf.data(), src, n * sizeof(float));
        }
        if (TIFFWriteScanline(t, buf.data(), std::uint32_t(y), 0) < 0) throw Failure{writeError(errors)};
    }
    if (!TIFFFlush(t)) throw Failure{writeError(errors)};
}

int readEntry(const char *path, const VbPictureSink *sink, char *error, std::size_t error_size) {
    return guarded(error, error_size, [&] { readTiff(path, *sink); });
}

int writeEntry(const char *path, const VbPictureView *picture, int bits, char *error, std::size_t error_size) {
    return guarded(error, error_size, [&] { writeTiff(path, *picture, bits); });
}

const VbCodecModule kModule = {VB_CODEC_ABI_VERSION, readEntry, writeEntry};

}  // namespace

VB_CODEC_MODULE_EXPORT const VbCodecModule *VellumbraCodecModule(void) { return &kModule; }
