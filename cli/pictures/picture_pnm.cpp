// Netpbm pictures, our own code: PBM, PGM, PPM, PAM and PFM read, PGM, PPM and PAM written.
#include "cli/pictures/codecs.h"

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

// Reads the whitespace- and comment-separated header tokens of P1-P6 and PFM files.
namespace {

class PnmHeader {
public:
    PnmHeader(std::FILE *f, const std::string &path) : f_(f), path_(path) {}
    long number() {
        int c = skip();
        if (c < '0' || c > '9') fail("bad header");
        long v = 0;
        while (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > 100000000) fail("a header value over the limit of 100000000");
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

// What a header says: the variant (the character after 'P'), the size, the channels as read, the maximum value
// (1 for PBM) and, for PFM, the scale whose sign gives the byte order.
struct PnmInfo {
    char kind = 0;
    long width = 0, height = 0, maxval = 1;
    int channels = 1;
    double scale = 1.0;
};

// PAM: "KEY value" lines up to ENDHDR.
void readPamHeader(PnmHeader &hdr, std::FILE *f, PnmInfo *info) {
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
    info->width = w, info->height = h, info->channels = int(depth), info->maxval = maxval;
}

// Reads and checks the header of any variant, leaving the file at its first sample: what the reader and the
// header probe both go by. Throws ImageError naming the file.
PnmInfo readHeader(PnmHeader &hdr, std::FILE *f, const std::string &path) {
    char magic[2];
    if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P') hdr.fail("not a PNM file");
    PnmInfo info;
    info.kind = magic[1];
    const char kind = info.kind;
    if (kind == '7') {
        readPamHeader(hdr, f, &info);
    } else if (kind == 'F' || kind == 'f') {
        info.width = hdr.number(), info.height = hdr.number();
        const std::string scale_text = hdr.word();
        char *end = nullptr;
        info.scale = std::strtod(scale_text.c_str(), &end);
        if (scale_text.empty() || *end != '\0' || !std::isfinite(info.scale) || info.scale == 0.0)
            hdr.fail("bad PFM scale");
        info.channels = kind == 'F' ? 3 : 1;
    } else if (kind == '1' || kind == '4') {
        info.width = hdr.number(), info.height = hdr.number();
    } else if (kind == '2' || kind == '3' || kind == '5' || kind == '6') {
        info.width = hdr.number(), info.height = hdr.number(), info.maxval = hdr.number();
        if (info.maxval < 1 || info.maxval > 65535) hdr.fail("maximum value must be 1 to 65535");
        info.channels = kind == '3' || kind == '6' ? 3 : 1;
    } else {
        hdr.fail(std::string("unsupported PNM variant P") + kind);
    }
    CheckSize(path, info.width, info.height);
    return info;
}

// Fills a growing picture (GrowingPicture) row by row as the samples arrive.
void readSamples(std::FILE *f, PnmHeader &hdr, Picture &pic, long maxval, bool binary) {
    const std::size_t row = std::size_t(pic.width) * std::size_t(pic.channels);
    float scale = 1.0f / float(maxval);
    int bytes = maxval > 255 ? 2 : 1;
    std::vector<std::uint8_t> raw(binary ? row * bytes : 0);
    for (int y = 0; y < pic.height; ++y) {
        if (binary && std::fread(raw.data(), 1, raw.size(), f) != raw.size()) hdr.fail("file is truncated");
        GrowRows(pic, std::int64_t(y) + 1);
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
Picture readPbm(std::FILE *f, PnmHeader &hdr, const PnmInfo &info) {
    const long w = info.width, h = info.height;
    const bool binary = info.kind == '4';
    Picture pic = GrowingPicture(int(w), int(h), 1, 8);
    if (!binary) {
        for (long y = 0; y < h; ++y) {
            GrowRows(pic, std::int64_t(y) + 1);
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
        GrowRows(pic, std::int64_t(y) + 1);
        float *out = pic.at(0, int(y));
        for (long x = 0; x < w; ++x) out[x] = (row[std::size_t(x) / 8] >> (7 - x % 8)) & 1 ? 0.0f : 1.0f;
    }
    return pic;
}

// PFM: "PF" (RGB) or "Pf" (grey), the width and height, then a scale whose sign gives the byte order of the
// floats (negative: little-endian); rows run from the bottom of the picture to its top. The scale's magnitude
// states no unit that values could be converted by, so the samples are taken as they are.
Picture readPfm(std::FILE *f, PnmHeader &hdr, const PnmInfo &info) {
    const long w = info.width, h = info.height;
    const int channels = info.channels;
    // Rows are kept in the file's order as they arrive (bottom first) and turned over at the end.
    Picture pic = GrowingPicture(int(w), int(h), channels, 32);
    const bool little = info.scale < 0.0;
    const std::size_t n = std::size_t(w) * std::size_t(channels);
    std::vector<std::uint8_t> raw(n * 4);
    for (long y = 0; y < h; ++y) {
        if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) hdr.fail("file is truncated");
        GrowRows(pic, std::int64_t(y) + 1);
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

// Binary samples of maximum value 255 kept as the bytes they are, rows made as they arrive: reserved whole (address
// space only), so that a header promising more than the file holds costs no memory.
Picture8 readBytes(std::FILE *f, PnmHeader &hdr, int w, int h, int channels) {
    Picture8 pic;
    pic.width = w, pic.height = h, pic.channels = channels;
    const std::size_t row = std::size_t(w) * std::size_t(channels);
    pic.data.reserve(row * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        pic.data.resize(row * (std::size_t(y) + 1));
        if (std::fread(pic.data.data() + row * std::size_t(y), 1, row, f) != row) hdr.fail("file is truncated");
    }
    return pic;
}

LoadedPicture floats(Picture &&pic) {
    LoadedPicture loaded;
    loaded.picture = std::move(pic);
    return loaded;
}

LoadedPicture bytes(Picture8 &&pic) {
    LoadedPicture loaded;
    loaded.eight = true;
    loaded.picture8 = std::move(pic);
    return loaded;
}

}  // namespace

Picture ReadPnm(const std::string &path, std::FILE *f) {
    LoadedPicture loaded = ReadPnmLoaded(path, f);
    if (!loaded.eight) return std::move(loaded.picture);
    // As readSamples gives them: each byte times the reciprocal of 255.
    const Picture8 &p8 = loaded.picture8;
    Picture pic(p8.width, p8.height, p8.channels, 8);
    const float scale = 1.0f / 255.0f;
    for (std::size_t i = 0; i < p8.data.size(); ++i) pic.data[i] = float(p8.data[i]) * scale;
    return pic;
}

LoadedPicture ReadPnmLoaded(const std::string &path, std::FILE *f) {
    PnmHeader hdr(f, path);
    const PnmInfo info = readHeader(hdr, f, path);
    if (info.kind == '1' || info.kind == '4') return floats(readPbm(f, hdr, info));
    if (info.kind == 'F' || info.kind == 'f') return floats(readPfm(f, hdr, info));
    const bool binary = info.kind != '2' && info.kind != '3';
    const int w = int(info.width), h = int(info.height), channels = info.channels;
    if (binary && info.maxval == 255) return bytes(readBytes(f, hdr, w, h, channels));
    Picture pic = GrowingPicture(w, h, channels, info.maxval > 255 ? 16 : 8);
    readSamples(f, hdr, pic, info.maxval, binary);
    return floats(std::move(pic));
}

void WritePnmHeader(std::FILE *f, int width, int height, int out_c, unsigned maxval, FileFormat format) {
    if (format == FileFormat::kPam) {
        static const char *kTypes[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", width, height, out_c,
                     maxval, kTypes[out_c]);
    } else {
        std::fprintf(f, "P%c\n%d %d\n%u\n", format == FileFormat::kPpm ? '6' : '5', width, height, maxval);
    }
}

void WritePnm(std::FILE *f, const Picture &pic, FileFormat format, int bits) {
    unsigned maxval = bits == 16 ? 65535 : 255;
    int out_c = format == FileFormat::kPpm ? 3 : format == FileFormat::kPgm ? 1 : pic.channels;
    WritePnmHeader(f, pic.width, pic.height, out_c, maxval, format);
    int bytes = bits == 16 ? 2 : 1;
    std::vector<std::uint8_t> row(std::size_t(pic.width) * out_c * bytes);
    for (int y = 0; y < pic.height; ++y) {
        const float *src = pic.at(0, y);
        if (out_c == pic.channels) {
            // The usual case, a picture written with its own channels: one plain run of values.
            const std::size_t n = std::size_t(pic.width) * std::size_t(out_c);
            if (bytes == 1) {
                for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(QuantizeUnit(src[i], 255));
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const unsigned q = QuantizeUnit(src[i], 65535);
                    row[2 * i] = std::uint8_t(q >> 8), row[2 * i + 1] = std::uint8_t(q & 0xff);
                }
            }
            std::fwrite(row.data(), 1, row.size(), f);
            continue;
        }
        std::size_t k = 0;
        for (int x = 0; x < pic.width; ++x, src += pic.channels) {
            float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            if (out_c == 3) {  // grey to RGB; alpha dropped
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

bool IsPnm(const unsigned char *head, std::size_t got) {
    return got >= 2 && head[0] == 'P' && ((head[1] >= '1' && head[1] <= '7') || head[1] == 'F' || head[1] == 'f');
}

bool ProbePnm(const std::string &path, std::FILE *f, PictureShape *shape) {
    PnmHeader hdr(f, path);
    try {
        const PnmInfo info = readHeader(hdr, f, path);
        shape->width = int(info.width), shape->height = int(info.height), shape->channels = info.channels;
        shape->bits = info.kind == 'F' || info.kind == 'f' ? 32 : info.maxval > 255 ? 16 : 8;
        return true;
    } catch (const ImageError &) {
        return false;  // the reader says what is wrong
    }
}

}  // namespace vbcli::codec
