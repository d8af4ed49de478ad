// The TIFF codec module (vellumbra-tiff.so): TIFF pictures through libtiff, read and written by name, with the
// system's reason for a failed write; loaded by vellumbra on first use (codec_modules.cpp).
#include "cli/pictures/codec_module_support.h"
#include "cli/pictures/picture.h"

#include <tiffio.h>

#include <cerrno>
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
    return TiffFile(TIFFOpenExt(path, mode, options.get()));
}

void readTiff(const char *path, const VbPictureSink &sink) {
    TiffErrors errors;
    const TiffFile tif = openTiff(path, "r", errors);
    if (!tif) throw Failure{readError(errors)};
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 8, fmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photo = PHOTOMETRIC_RGB;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photo);
    require(sink.check_size(sink.context, w, h));
    bool direct = planar == PLANARCONFIG_CONTIG && spp >= 1 && spp <= 4 && !TIFFIsTiled(tif.get()) &&
                  (photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_RGB) &&
                  ((fmt == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) || (fmt == SAMPLEFORMAT_IEEEFP && bps == 32));
    if (direct && photo == PHOTOMETRIC_RGB && spp < 3) direct = false;
    if (direct && photo == PHOTOMETRIC_MINISBLACK && spp > 2) direct = false;
    float *samples = nullptr;
    if (!direct) {
        // Palette, YCbCr, tiled and other layouts: let libtiff turn them into 8-bit RGBA.
        const std::size_t pixels = std::size_t(w) * h;
        const std::unique_ptr<std::uint32_t[]> rgba(new std::uint32_t[pixels]);
        if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.get(), ORIENTATION_TOPLEFT, 0))
            throw Failure{readError(errors)};
        require(sink.begin(sink.context, int(w), int(h), 4, 8, &samples));
        require(sink.grow_rows(sink.context, h));
        for (std::size_t i = 0; i < pixels; ++i) {
            samples[4 * i + 0] = float(TIFFGetR(rgba[i])) / 255.0f;
            samples[4 * i + 1] = float(TIFFGetG(rgba[i])) / 255.0f;
            samples[4 * i + 2] = float(TIFFGetB(rgba[i])) / 255.0f;
            samples[4 * i + 3] = float(TIFFGetA(rgba[i])) / 255.0f;
        }
        return;
    }
    require(sink.begin(sink.context, int(w), int(h), spp, fmt == SAMPLEFORMAT_IEEEFP ? 32 : bps, &samples));
    tmsize_t line = TIFFScanlineSize(tif.get());
    std::vector<std::uint8_t> buf(std::size_t(line) + 16);
    std::size_t n = std::size_t(w) * spp;
    if (std::size_t(line) < n * (bps / 8)) throw Failure{"inconsistent TIFF rows"};
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif.get(), buf.data(), y, 0) < 0) throw Failure{readError(errors)};
        require(sink.grow_rows(sink.context, std::int64_t(y) + 1));
        float *dst = samples + std::size_t(y) * n;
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
