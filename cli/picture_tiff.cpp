// TIFF pictures through libtiff, read and written by name, with the system's reason for a failed write.
#include "cli/codecs.h"

#include <tiffio.h>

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

// Holds libtiff's most recent error message on this thread; it is thread-local so pictures handled
// on different threads do not mix their reasons.
thread_local std::string g_tiff_error;
// The system's error at the moment libtiff reported one: a failed write says only "Write error at scanline".
thread_local int g_tiff_errno = 0;
// Reads errno before formatting, since formatting and building the string may change it; only the
// first errno after a reset is kept, so a later error cannot hide the one that started the
// failure.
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
    // Only these errno values count as the file system refusing the data; for any other value,
    // libtiff's message is returned instead.
    if (g_tiff_errno == ENOSPC || g_tiff_errno == EFBIG || g_tiff_errno == EDQUOT || g_tiff_errno == EIO)
        return std::strerror(g_tiff_errno);
    return g_tiff_error;
}
// Warnings are dropped so that reading stays quiet.
void tiffWarningHandler(const char *, const char *, va_list) {}

// Used by unique_ptr so that every throw path closes the file.
struct TiffCloser {
    void operator()(TIFF *t) const {
        if (t) TIFFClose(t);
    }
};

// The handlers are global to libtiff and are set again before each open.
void tiffQuiet() {
    TIFFSetErrorHandler(tiffErrorHandler);
    TIFFSetWarningHandler(tiffWarningHandler);
}

}  // namespace

// Layouts that can be copied row by row are read as scanlines; all other layouts go through
// libtiff's RGBA conversion.
Picture readTiff(const std::string &path) {
    tiffQuiet();
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) throw ImageError("cannot read '" + path + "': " + g_tiff_error);
    std::uint32_t w = 0, h = 0;
    // These defaults stand when a tag is absent; width and height stay 0 if missing and go to
    // checkSize as they are.
    std::uint16_t spp = 1, bps = 8, fmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photo = PHOTOMETRIC_RGB;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    // TIFFGetField is used for photometric rather than the defaulted form, so an absent tag keeps
    // the RGB value set above.
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photo);
    checkSize(path, w, h);
    // The direct path needs contiguous samples in strips, 1 to 4 samples, grey or RGB, and 8- or
    // 16-bit unsigned or 32-bit float samples.
    bool direct = planar == PLANARCONFIG_CONTIG && spp >= 1 && spp <= 4 && !TIFFIsTiled(tif.get()) &&
                  (photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_RGB) &&
                  ((fmt == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) || (fmt == SAMPLEFORMAT_IEEEFP && bps == 32));
    // RGB needs at least three samples and grey at most two (grey+alpha); for example, RGB with
    // two samples falls back to the RGBA path.
    if (direct && photo == PHOTOMETRIC_RGB && spp < 3) direct = false;
    if (direct && photo == PHOTOMETRIC_MINISBLACK && spp > 2) direct = false;
    if (!direct) {
        // Palette, YCbCr, tiled and other layouts: let libtiff turn them into 8-bit RGBA.
        const std::size_t pixels = std::size_t(w) * h;
        const std::unique_ptr<std::uint32_t[]> rgba(new std::uint32_t[pixels]);
        // TOPLEFT puts row 0 at the top, so the rows come out in the same order as in the direct
        // path.
        if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.get(), ORIENTATION_TOPLEFT, 0))
            throw ImageError("cannot read '" + path + "': " + g_tiff_error);
        // The fallback always gives 4 channels of 8 bits, whatever the file held.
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
    // The extra 16 bytes give slack beyond the scanline size libtiff reports.
    std::vector<std::uint8_t> buf(std::size_t(line) + 16);
    std::size_t n = std::size_t(w) * spp;
    // A row must hold n samples of bps / 8 bytes each; for width 100, 3 samples and 16 bits, that
    // needs at least 600 bytes.
    if (std::size_t(line) < n * (bps / 8)) throw ImageError("cannot read '" + path + "': inconsistent TIFF rows");
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif.get(), buf.data(), y, 0) < 0)
            throw ImageError("cannot read '" + path + "': " + g_tiff_error);
        // Row y is made writable before its samples are stored.
        growRows(pic, std::int64_t(y) + 1);
        float *dst = pic.at(0, int(y));
        if (bps == 8) {
            for (std::size_t i = 0; i < n; ++i) dst[i] = float(buf[i]) / 255.0f;
        } else if (bps == 16) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t v;
                // memcpy reads each 16-bit sample without assuming the byte buffer is aligned for
                // it.
                std::memcpy(&v, buf.data() + 2 * i, 2);
                dst[i] = float(v) / 65535.0f;
            }
        } else {
            // Float samples are already in the picture's format and are copied as they are.
            std::memcpy(dst, buf.data(), n * sizeof(float));
        }
    }
    return pic;
}

// The file is written to tmp, but errors name path; bits selects 8- or 16-bit unsigned samples, or
// 32-bit float.
void writeTiff(const std::string &path, const std::string &tmp, const Picture &pic, int bits) {
    tiffQuiet();
    // Cleared so that tiffWriteError reports only the first system error of this write.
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
    // libtiff picks rows per strip from the row size.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // The last channel is marked as unassociated (straight) alpha.
    if (pic.has_alpha()) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), &extra);
    }
    std::size_t n = std::size_t(pic.width) * pic.channels;
    // The row buffer holds n samples of bits / 8 bytes; for 32 bits, each float takes 4 bytes.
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
    // The flush writes any buffered strips now, so a full disk is reported here while the reason
    // can still be given.
    if (!TIFFFlush(t)) throw ImageError("cannot write '" + path + "': " + tiffWriteError());
}

}  // namespace vbcli::codec
