// Reading and writing pictures: the format from the file's first bytes or the output's name, standard input and
// output, the temporary file that becomes the output only when complete; each format's own code is in
// cli/picture_*.cpp.
#include "cli/picture.h"

#include "cli/codecs.h"
#include "cli/output_file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {

namespace codec {

void checkSize(const std::string &path, std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) throw ImageError("cannot read '" + path + "': empty or invalid picture size");
    if (w > 1000000 || h > 1000000 || w * h > kMaxPixels)
        throw ImageError("cannot read '" + path + "': the picture (" + std::to_string(w) + "x" + std::to_string(h) +
                         ") is larger than the limit of " + std::to_string(kMaxPixels) +
                         " pixels and 1000000 on a side");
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

}  // namespace codec

using namespace codec;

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
    if (got >= 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) return Kind::kPng;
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

// The readers of one kind of result: the float pictures of ReadPicture, or the loaded ones of LoadPicture.
struct FloatReaders {
    using Result = Picture;
    static Picture png(const std::string &path, std::FILE *f) { return readPng(path, f); }
    static Picture pnm(const std::string &path, std::FILE *f) { return readPnm(path, f); }
    static Picture other(Picture &&pic) { return std::move(pic); }
};
struct LoadedReaders {
    using Result = LoadedPicture;
    static LoadedPicture png(const std::string &path, std::FILE *f) { return readPngLoaded(path, f); }
    static LoadedPicture pnm(const std::string &path, std::FILE *f) { return readPnmLoaded(path, f); }
    static LoadedPicture other(Picture &&pic) {
        LoadedPicture loaded;
        loaded.picture = std::move(pic);
        return loaded;
    }
};

template <typename Readers>
typename Readers::Result readStream(const std::string &path, std::FILE *f, Kind kind) {
    if (kind == Kind::kPng) return Readers::png(path, f);
    if (kind == Kind::kJpeg) return Readers::other(readJpeg(path, f));
    return Readers::pnm(path, f);
}

// Reads a picture from a stream that cannot be opened again or sought (standard input, a pipe): all of it into
// memory first, where the readers that take a stream find it. OpenEXR and TIFF are read by name only.
template <typename Readers>
typename Readers::Result readFromStream(const std::string &path, std::FILE *in) {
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
    return readStream<Readers>(path, f.get(), kind);
}

template <typename Readers>
typename Readers::Result readFile(const std::string &path, const char *depth_channel = nullptr,
                                  std::string *depth_source = nullptr) {
    if (path == kStandardStream) return readFromStream<Readers>(path, stdin);
    File f = openRead(path);
    struct stat st;
    if (::fstat(::fileno(f.get()), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ImageError("cannot read '" + path + "': it is a directory");
        if (!S_ISREG(st.st_mode)) return readFromStream<Readers>(path, f.get());
    }
    unsigned char magic[8] = {0};
    const std::size_t got = std::fread(magic, 1, sizeof magic, f.get());
    const Kind kind = kindOf(magic, got);
    if (kind == Kind::kUnknown) failUnrecognised(path, got);
    if (kind == Kind::kExr || kind == Kind::kTiff) {
        f.reset();
        return Readers::other(kind == Kind::kExr ? readExr(path, depth_channel, depth_source) : readTiff(path));
    }
    std::rewind(f.get());
    return readStream<Readers>(path, f.get(), kind);
}

}  // namespace

Picture ReadPicture(const std::string &path) { return readFile<FloatReaders>(path); }

LoadedPicture LoadPicture(const std::string &path) { return readFile<LoadedReaders>(path); }

namespace {

// A distance grows away from the camera: a Z channel, by name.
bool isDistance(const std::string &channel) {
    return channel == "Z" || (channel.size() > 2 && channel.compare(channel.size() - 2, 2, ".Z") == 0);
}

// The grey of a pixel: the mean of red, green and blue, as the effect takes a colour depth map's brightness.
float brightness(const float *px, int channels) {
    return channels >= 3 ? (px[0] + px[1] + px[2]) / 3.0f : px[0];
}

// A float picture of the loaded one, of its own samples.
Picture floatPicture(LoadedPicture &&loaded) {
    if (!loaded.eight) return std::move(loaded.picture);
    const Picture8 &p8 = loaded.picture8;
    Picture pic(p8.width, p8.height, p8.channels, 8);
    for (std::size_t i = 0; i < p8.data.size(); ++i) pic.data[i] = float(p8.data[i]) / 255.0f;
    return pic;
}

std::string shortNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

LoadedPicture LoadDepthMap(const std::string &path, const DepthReading &reading, std::string *warning) {
    std::string source;
    LoadedPicture loaded;
    if (!reading.channel.empty() && path != kStandardStream) {
        loaded = readFile<LoadedReaders>(path, reading.channel.c_str(), &source);
        if (source.empty())
            throw ImageError("cannot read '" + path + "': --depth-channel " + reading.channel +
                             " names a channel of an OpenEXR file, and this is not one");
    } else if (!reading.channel.empty()) {
        throw ImageError("cannot read '" + path + "': --depth-channel " + reading.channel +
                         " names a channel of an OpenEXR file, which is not read from standard input");
    } else {
        loaded = readFile<LoadedReaders>(path, "", &source);
    }
    const bool distance = isDistance(source);
    if (!distance && !reading.ranged && !reading.invert) return loaded;
    double near = reading.ranged ? reading.near : distance ? 0.0 : 1.0;
    double far = reading.ranged ? reading.far : distance ? 1.0 : 0.0;
    if (reading.invert) std::swap(near, far);
    Picture in = floatPicture(std::move(loaded));
    const int alpha = in.has_alpha() ? 1 : 0;
    const int colour = in.channels - alpha;
    Picture out(in.width, in.height, 1 + alpha, in.bits);
    std::size_t clamped = 0;
    double lowest = 0.0, highest = 0.0;
    const double span = near - far;
    for (std::size_t i = 0, n = std::size_t(in.width) * std::size_t(in.height); i < n; ++i) {
        const float *px = in.data.data() + i * std::size_t(in.channels);
        const double v = brightness(px, colour);
        double d = (v - far) / span;
        if (std::isfinite(v) && (d < 0.0 || d > 1.0)) {
            lowest = clamped == 0 ? v : std::min(lowest, v);
            highest = clamped == 0 ? v : std::max(highest, v);
            ++clamped;
        }
        d = std::isnan(d) ? 0.0 : std::clamp(d, 0.0, 1.0);
        out.data[i * std::size_t(out.channels)] = float(d);
        if (alpha) out.data[i * std::size_t(out.channels) + 1] = px[colour];
    }
    if (clamped > 0 && warning != nullptr)
        *warning = "the depth map '" + path + "' has " + std::to_string(clamped) + " value" +
                   (clamped == 1 ? "" : "s") + " (" + shortNumber(lowest) + " to " + shortNumber(highest) +
                   (source.empty() ? std::string(" of its brightness") : " in channel " + source) +
                   ") outside its depth range " + shortNumber(near) + ":" + shortNumber(far) +
                   " (near:far), clamped to the nearest or farthest depth; --depth-range NEAR:FAR sets the range";
    LoadedPicture result;
    result.picture = std::move(out);
    return result;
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
    SetPngCompressionLevel(level);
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
            writePng8(path, f, picture);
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
