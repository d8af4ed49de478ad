// JPEG pictures through libjpeg: reading (a damaged file is an error, not grey rows) and writing.
#include "cli/pictures/codecs.h"

#include <jpeglib.h>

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

// The error handling of a reader and of the header probe: errors jump back with their message, warnings keep
// the first one, nothing is printed.
jpeg_error_mgr *readerErrors(JpegErrorMgr *jerr) {
    jpeg_std_error(&jerr->pub);
    jerr->pub.error_exit = jpegErrorExit;
    jerr->pub.output_message = jpegOutputMessage;
    jerr->pub.emit_message = jpegEmitMessage;
    return &jerr->pub;
}

// The bytes from the stream's position to its end, or -1 when it cannot be sought.
long bytesLeft(std::FILE *f) {
    const long at = std::ftell(f);
    if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return end < at ? -1 : end - at;
}

// The 8x8 blocks of all components of a picture, as a progressive read holds them (128 bytes each).
double blocksOf(const jpeg_decompress_struct &cinfo) {
    double blocks = 0.0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info &comp = cinfo.comp_info[c];
        const double w = std::ceil(double(cinfo.image_width) * comp.h_samp_factor / (8.0 * cinfo.max_h_samp_factor));
        const double h = std::ceil(double(cinfo.image_height) * comp.v_samp_factor / (8.0 * cinfo.max_v_samp_factor));
        blocks += w * h;
    }
    return blocks;
}

// The coefficients an arithmetic-coded progressive file may ask for, which its size cannot bound.
constexpr double kMaxArithmeticCoefficientBytes = double(std::int64_t(512) << 20);

// Why a progressive file's coefficients cannot be believed, or "" when they can. A progressive JPEG holds every
// 8x8 block of every component in memory until its last scan, allocated when decoding starts, before any scan
// is read: a 16000x16000 colour picture takes over 2 GB. With Huffman coding every block of every component
// costs at least one bit of the first (DC) scan, so a file of B bytes holds at most 8B blocks, and a header
// claiming more lies about the picture's size. Arithmetic coding can spend far less than a bit on a block, so
// its files are held to a fixed limit instead.
std::string progressiveRefusal(const jpeg_decompress_struct &cinfo, long file_bytes) {
    if (!cinfo.progressive_mode) return "";
    const double blocks = blocksOf(cinfo);
    const std::string claims = "the progressive JPEG claims " + std::to_string(cinfo.image_width) + "x" +
                               std::to_string(cinfo.image_height) + " pixels, ";
    if (cinfo.arith_code) {
        if (blocks * 128.0 <= kMaxArithmeticCoefficientBytes) return "";
        return claims + "whose coefficients would take " + std::to_string(std::int64_t(blocks * 128.0) >> 20) +
               " MiB, over the limit of " + std::to_string(std::int64_t(kMaxArithmeticCoefficientBytes) >> 20) +
               " MiB for arithmetic-coded files";
    }
    if (file_bytes < 0 || blocks <= 8.0 * double(file_bytes)) return "";
    return claims + "more than its " + std::to_string(file_bytes) + " bytes can hold (damaged or cut off?)";
}

}  // namespace

Picture ReadJpeg(const std::string &path, std::FILE *f) {
    jpeg_decompress_struct cinfo;
    JpegErrorMgr jerr;
    cinfo.err = readerErrors(&jerr);
    std::unique_ptr<std::uint8_t[]> raw;
    volatile const long file_bytes = bytesLeft(f);
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw ImageError("cannot read '" + path + "': " + jerr.message);
    }
    // Stops the read between libjpeg's calls, freeing what it allocated.
    auto refuse = [&](const std::string &why) {
        jpeg_destroy_decompress(&cinfo);
        throw ImageError("cannot read '" + path + "': " + why);
    };
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.jpeg_color_space != JCS_GRAYSCALE) cinfo.out_color_space = JCS_RGB;
    const std::int64_t claimed_w = cinfo.image_width, claimed_h = cinfo.image_height;
    if (claimed_w * claimed_h > kMaxPixels) {
        jpeg_destroy_decompress(&cinfo);
        CheckSize(path, claimed_w, claimed_h);
    }
    const std::string unbelievable = progressiveRefusal(cinfo, file_bytes);
    if (!unbelievable.empty()) refuse(unbelievable);
    jpeg_start_decompress(&cinfo);
    if (jerr.warning[0] != '\0') refuse(std::string("damaged JPEG data (") + jerr.warning + ")");
    int w = int(cinfo.output_width), h = int(cinfo.output_height), c = cinfo.output_components;
    if (c != 1 && c != 3) refuse("unsupported JPEG colour layout (" + std::to_string(c) + " components)");
    const std::size_t samples = std::size_t(w) * h * c;
    raw = UntouchedBytes(samples);
    // Row by row, stopping at the first row whose data is missing or damaged: libjpeg would go on to the end,
    // making grey rows (and memory) for every row the file lacks.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = raw.get() + std::size_t(cinfo.output_scanline) * w * c;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (jerr.warning[0] != '\0') refuse(std::string("damaged JPEG data (") + jerr.warning + ")");
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (jerr.warning[0] != '\0')
        throw ImageError("cannot read '" + path + "': damaged JPEG data (" + jerr.warning + ")");
    Picture pic(w, h, c, 8);
    for (std::size_t i = 0; i < samples; ++i) pic.data[i] = float(raw[i]) / 255.0f;
    return pic;
}

void WriteJpeg(const std::string &path, std::FILE *f, const Picture &pic) {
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

bool IsJpeg(const unsigned char *head, std::size_t got) {
    return got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff;
}

bool ProbeJpeg(const std::string &, std::FILE *f, PictureShape *shape) {
    jpeg_decompress_struct cinfo;
    JpegErrorMgr jerr;
    cinfo.err = readerErrors(&jerr);
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;  // the reader says what is wrong
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // The layout ReadJpeg asks for, and the output size libjpeg gives it, without decoding anything.
    if (cinfo.jpeg_color_space != JCS_GRAYSCALE) cinfo.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    shape->width = int(cinfo.output_width), shape->height = int(cinfo.output_height);
    shape->channels = cinfo.output_components;
    shape->bits = 8;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace vbcli::codec
