// The headers of TIFF and OpenEXR files, read here for their size and layout: the readers of those formats are in
// the codec modules (codec_modules.cpp), loaded only when a picture's samples are read.
#include "cli/pictures/codecs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vbcli::codec {

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t be32(const unsigned char *p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint32_t le32(const unsigned char *p) { return std::uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

}  // namespace

bool IsTiff(const unsigned char *head, std::size_t got) {
    return got >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                        (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42));
}

bool IsExr(const unsigned char *head, std::size_t got) {
    return got >= 4 && head[0] == 0x76 && head[1] == 0x2f && head[2] == 0x31 && head[3] == 0x01;
}

// The first image's size, samples per pixel, bits and sample format from its directory; a palette or a colour
// space other than grey and RGB is counted as RGBA.
bool ProbeTiff(const std::string &, std::FILE *f, PictureShape *s) {
    Bytes b(8);
    if (std::fread(b.data(), 1, b.size(), f) != b.size()) return false;
    const bool little = b[0] == 'I';
    auto u16 = [little](const unsigned char *p) { return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; };
    auto u32 = [little](const unsigned char *p) { return little ? le32(p) : be32(p); };
    if (std::fseek(f, long(u32(&b[4])), SEEK_SET) != 0) return false;
    unsigned char n[2];
    if (std::fread(n, 1, 2, f) != 2) return false;
    int spp = 1, bps = 8, format = 1, photometric = 2;
    bool palette = false;
    for (int i = 0, count = u16(n); i < count && i < 4096; ++i) {
        unsigned char e[12];
        if (std::fread(e, 1, 12, f) != 12) return false;
        const int tag = u16(e), type = u16(e + 2);
        const std::uint32_t values = u32(e + 4);
        // The first value: a short in the first two bytes of the value field, a long in all four, or, when the
        // values take more than four bytes (a short per sample of RGBA), at the offset the field holds.
        std::uint32_t value = type == 3 ? std::uint32_t(u16(e + 8)) : u32(e + 8);
        if (values * (type == 3 ? 2u : 4u) > 4u && (tag == 258 || tag == 339)) {
            const long here = std::ftell(f);
            unsigned char v[4];
            if (std::fseek(f, long(u32(e + 8)), SEEK_SET) != 0 || std::fread(v, 1, 4, f) != 4) return false;
            value = type == 3 ? std::uint32_t(u16(v)) : u32(v);
            std::fseek(f, here, SEEK_SET);
        }
        if (tag == 256) s->width = int(std::min<std::uint32_t>(value, 0x7FFFFFFF));
        else if (tag == 257) s->height = int(std::min<std::uint32_t>(value, 0x7FFFFFFF));
        else if (tag == 258) bps = int(value);
        else if (tag == 262) photometric = int(value), palette = value == 3;
        else if (tag == 277) spp = int(value);
        else if (tag == 339) format = int(value);
    }
    s->channels = palette || photometric > 2 || spp < 1 || spp > 4 ? 4 : spp;
    s->bits = format == 3 ? 32 : bps == 16 ? 16 : 8;
    return s->width > 0 && s->height > 0;
}

// The data window and the channel list; the reader makes RGB(A) of R, G and B, grey of Y or Z, and grey+alpha of
// A alone.
bool ProbeExr(const std::string &, std::FILE *f, PictureShape *s) {
    if (std::fseek(f, 8, SEEK_SET) != 0) return false;
    bool r = false, g = false, bl = false, y = false, z = false, a = false, window = false;
    auto readName = [f](std::string *out) {
        out->clear();
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c == 0) return true;
            if (out->size() > 255) return false;
            out->push_back(char(c));
        }
        return false;
    };
    for (int attributes = 0; attributes < 1000; ++attributes) {
        std::string name, type;
        if (!readName(&name)) return false;
        if (name.empty()) break;
        unsigned char len[4];
        if (!readName(&type) || std::fread(len, 1, 4, f) != 4) return false;
        const std::uint32_t size = le32(len);
        if (size > (1u << 24)) return false;
        Bytes value(size);
        if (std::fread(value.data(), 1, size, f) != size) return false;
        // The picture is the display window (picture_exr.cpp); the data window is read a strip at a time.
        if (name == "displayWindow" && type == "box2i" && size == 16) {
            const std::int64_t w = std::int64_t(std::int32_t(le32(&value[8]))) - std::int32_t(le32(&value[0])) + 1;
            const std::int64_t h = std::int64_t(std::int32_t(le32(&value[12]))) - std::int32_t(le32(&value[4])) + 1;
            s->width = int(std::clamp<std::int64_t>(w, 0, 0x7FFFFFFF));
            s->height = int(std::clamp<std::int64_t>(h, 0, 0x7FFFFFFF));
            window = true;
        } else if (name == "channels" && type == "chlist") {
            // Each channel: its name, then 16 bytes of type, linearity and sampling. A name whose end is not in
            // the attribute is a damaged header, which the reader will refuse: nothing is read past the value.
            for (std::size_t at = 0; at < value.size() && value[at] != 0;) {
                const auto name_end = std::find(value.begin() + std::ptrdiff_t(at), value.end(), 0);
                if (name_end == value.end()) return false;
                const std::string channel(value.begin() + std::ptrdiff_t(at), name_end);
                r |= channel == "R", g |= channel == "G", bl |= channel == "B", y |= channel == "Y";
                z |= channel == "Z", a |= channel == "A";
                at += channel.size() + 1 + 16;
            }
        }
    }
    s->channels = (r && g && bl ? 3 : 1) + (a ? 1 : 0);
    if (!(r || y || z) && a) s->channels = 2;
    s->bits = 32;
    return window;
}

}  // namespace vbcli::codec
