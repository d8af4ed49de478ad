// Reading, probing and writing pictures: the table of the formats read (how a file of each begins, its header
// probe, its readers), the format an output's name asks for, standard input and output, the temporary file that
// becomes the output only when complete. Each format's own code is in picture_*.cpp; the headers of TIFF and
// OpenEXR, whose readers are codec modules, in codec_module_headers.cpp.
#include "cli/pictures/picture.h"

#include "cli/pictures/codecs.h"
#include "cli/pictures/output_file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {

using namespace codec;

FileFormat FormatFromPath(const std::string &path) {
    if (path == kStandardStream) return FileFormat::kPam;
    std::string ext = LowerExtension(path);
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

// The formats read, in the order their first bytes are tried: how a file of each begins, its header read for the
// picture's shape, and its readers. OpenEXR and TIFF are read by name only (their codec modules open the file).
struct ReadFormat {
    const char *name;
    bool (*recognises)(const unsigned char *head, std::size_t got);
    bool (*probe)(const std::string &path, std::FILE *f, PictureShape *shape);
    Picture (*read)(const std::string &path, std::FILE *f);
    LoadedPicture (*load)(const std::string &path, std::FILE *f);
    bool by_name_only;
};

LoadedPicture asLoaded(Picture &&pic) {
    LoadedPicture loaded;
    loaded.picture = std::move(pic);
    return loaded;
}

const ReadFormat kReadFormats[] = {
    {"PNG", IsPng, ProbePng, ReadPng, ReadPngLoaded, false},
    {"OpenEXR", IsExr, ProbeExr, [](const std::string &path, std::FILE *) { return ReadExr(path); },
     [](const std::string &path, std::FILE *) { return asLoaded(ReadExr(path)); }, true},
    {"JPEG", IsJpeg, ProbeJpeg, ReadJpeg,
     [](const std::string &path, std::FILE *f) { return asLoaded(ReadJpeg(path, f)); }, false},
    {"TIFF", IsTiff, ProbeTiff, [](const std::string &path, std::FILE *) { return ReadTiff(path); },
     [](const std::string &path, std::FILE *) { return asLoaded(ReadTiff(path)); }, true},
    {"PNM", IsPnm, ProbePnm, ReadPnm, ReadPnmLoaded, false},
};

// The format a file's first bytes are of, or null.
const ReadFormat *formatOf(const unsigned char *head, std::size_t got) {
    for (const ReadFormat &format : kReadFormats)
        if (format.recognises(head, got)) return &format;
    return nullptr;
}

[[noreturn]] void failUnrecognised(const std::string &path, std::size_t got) {
    if (got == 0) throw ImageError("cannot read '" + path + "': the file is empty");
    throw ImageError("cannot read '" + path + "': not a PNG, OpenEXR, TIFF, JPEG, PNM/PAM or PFM file");
}

// The float pictures of ReadPicture, or the loaded ones of LoadPicture.
enum class Result { kFloat, kLoaded };

template <Result R>
auto readWith(const ReadFormat &format, const std::string &path, std::FILE *f) {
    if constexpr (R == Result::kFloat) return format.read(path, f);
    else return format.load(path, f);
}

// Reads a picture from a stream that cannot be opened again or sought (standard input, a pipe): all of it into
// memory first, where the readers that take a stream find it. OpenEXR and TIFF are read by name only.
template <Result R>
auto readFromStream(const std::string &path, std::FILE *in) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(in)) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    const ReadFormat *format = formatOf(bytes.data(), bytes.size());
    if (format == nullptr) failUnrecognised(path, bytes.size());
    if (format->by_name_only)
        throw ImageError("cannot read '" + path + "': " + format->name +
                         " pictures are read from files only, not from a pipe or standard input");
    File f(::fmemopen(bytes.data(), bytes.size(), "rb"));
    if (!f) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    return readWith<R>(*format, path, f.get());
}

// `depth_channel` and `depth_source` reach the OpenEXR reader only (codecs.h): the other formats have no channels
// to choose from, and their depth source stays "".
template <Result R>
auto readFile(const std::string &path, const char *depth_channel = nullptr, std::string *depth_source = nullptr) {
    if (path == kStandardStream) return readFromStream<R>(path, stdin);
    File f = OpenRead(path);
    struct stat st;
    if (::fstat(::fileno(f.get()), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ImageError("cannot read '" + path + "': it is a directory");
        if (!S_ISREG(st.st_mode)) return readFromStream<R>(path, f.get());
    }
    unsigned char magic[8] = {0};
    const std::size_t got = std::fread(magic, 1, sizeof magic, f.get());
    const ReadFormat *format = formatOf(magic, got);
    if (format == nullptr) failUnrecognised(path, got);
    if (format->by_name_only) f.reset();
    else std::rewind(f.get());
    if (depth_channel != nullptr && format->recognises == IsExr) {
        Picture pic = ReadExr(path, depth_channel, depth_source);
        if constexpr (R == Result::kFloat) return pic;
        else return asLoaded(std::move(pic));
    }
    return readWith<R>(*format, path, f.get());
}

}  // namespace

Picture ReadPicture(const std::string &path) { return readFile<Result::kFloat>(path); }

LoadedPicture LoadPicture(const std::string &path) { return readFile<Result::kLoaded>(path); }

bool ProbePicture(const std::string &path, PictureShape *shape) {
    // A pipe or a device is read once, by the reader: a probe would use up its header (or wait for a writer).
    struct stat st;
    if (path == kStandardStream || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    unsigned char magic[8] = {0};
    const std::size_t got = std::fread(magic, 1, sizeof magic, f.get());
    const ReadFormat *format = formatOf(magic, got);
    if (format == nullptr) return false;
    std::rewind(f.get());
    PictureShape s;
    if (!format->probe(path, f.get(), &s) || s.width <= 0 || s.height <= 0) return false;
    *shape = s;
    return true;
}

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
        loaded = readFile<Result::kLoaded>(path, reading.channel.c_str(), &source);
        if (source.empty())
            throw ImageError("cannot read '" + path + "': --depth-channel " + reading.channel +
                             " names a channel of an OpenEXR file, and this is not one");
    } else if (!reading.channel.empty()) {
        throw ImageError("cannot read '" + path + "': --depth-channel " + reading.channel +
                         " names a channel of an OpenEXR file, which is not read from standard input");
    } else {
        loaded = readFile<Result::kLoaded>(path, "", &source);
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
    File f(tmp.OpenStream());
    if (!f) throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
    std::setvbuf(f.get(), buffer.get(), _IOFBF, kBufferBytes);
    write(f.get());
    if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
        throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
    if (std::fclose(f.release()) != 0) throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
}

// Runs write() on a target written as a stream, which has no temporary file to finish first: standard output, a
// named pipe or a character device (IsStreamTarget).
template <typename Write>
void writeToStream(const std::string &path, FileFormat format, Write write) {
    if (format == FileFormat::kExr || format == FileFormat::kTiff)
        throw ImageError("cannot write '" + path + "': " + FormatName(format) + " pictures are written to files only, " +
                         (path == kStandardStream ? "not to standard output" : "not to a pipe or a device"));
    File opened(path == kStandardStream ? nullptr : std::fopen(path.c_str(), "wb"));
    if (path != kStandardStream && !opened) throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
    std::FILE *f = opened ? opened.get() : stdout;
    write(f);
    if (std::fflush(f) != 0 || std::ferror(f)) throw ImageError("cannot write '" + path + "': " + std::strerror(errno));
    if (opened && std::fclose(opened.release()) != 0)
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
        if (format == FileFormat::kPng) WritePng(path, f, picture, bits);
        else if (format == FileFormat::kJpeg) WriteJpeg(path, f, picture);
        else WritePnm(f, picture, format, bits);
    };
    if (IsStreamTarget(path)) {
        writeToStream(path, format, write);
        return;
    }
    OutputFile tmp(path);
    if (format == FileFormat::kExr) {
        WriteExr(path, tmp.path(), picture, bits);
    } else if (format == FileFormat::kTiff) {
        WriteTiff(path, tmp.path(), picture, bits);
    } else {
        writeThroughTemporary(path, tmp, write);
    }
    tmp.Commit(replace);
}

void WritePicture8(const std::string &path, const Picture8 &picture, bool replace) {
    WritePicture8(path, picture, FormatFromPath(path), replace);
}

namespace {

// Writes samples of `bytes` bytes each (8-bit, or 16-bit most significant byte first), `c` interleaved channels a
// pixel, to a PNG, PAM or PPM file as they are: PPM takes the colour samples without alpha.
void writeSamplesAsIs(const std::string &path, FileFormat format, int width, int height, int c, int bytes,
                      const unsigned char *data, bool replace, const std::function<void(std::FILE *)> &png) {
    const int out_c = format == FileFormat::kPpm ? 3 : c;
    const std::size_t sample = std::size_t(bytes);
    const std::size_t row_bytes = std::size_t(width) * std::size_t(out_c) * sample;
    // A row of the file: the picture's own row, or its colour samples without alpha.
    auto fill = [&](int y, unsigned char *row) {
        const unsigned char *src = data + std::size_t(y) * std::size_t(width) * std::size_t(c) * sample;
        if (out_c == c) {
            std::memcpy(row, src, row_bytes);
            return;
        }
        const std::size_t colour = 3 * sample, pixel = std::size_t(c) * sample;
        for (int x = 0; x < width; ++x, src += pixel, row += colour) std::memcpy(row, src, colour);
    };
    auto write = [&](std::FILE *f) {
        if (format == FileFormat::kPng) {
            png(f);
            return;
        }
        WritePnmHeader(f, width, height, out_c, bytes == 2 ? 65535 : 255, format);
        std::vector<unsigned char> row(row_bytes);
        for (int y = 0; y < height; ++y) {
            fill(y, row.data());
            std::fwrite(row.data(), 1, row.size(), f);
        }
    };
    if (IsStreamTarget(path)) {
        writeToStream(path, format, write);
        return;
    }
    OutputFile tmp(path);
    writeThroughTemporary(path, tmp, write);
    tmp.Commit(replace);
}

// WritePicture8 and WritePicture16: a picture of `Bytes`-byte samples (16-bit ones most significant byte first).
// PNG and PAM store the samples as they are, and PPM the colour ones; the rest (a grey mean, other formats) go
// through the normalised picture, whose values v / full scale quantise back to v.
template <int Bytes, typename P, typename Png>
void writeSamples(const std::string &path, const P &picture, FileFormat format, bool replace, Png png) {
    const int c = picture.channels;
    const std::size_t samples = std::size_t(picture.width) * std::size_t(picture.height) * std::size_t(c);
    if (picture.width <= 0 || picture.height <= 0 || c < 1 || c > 4 || picture.data.size() != samples * Bytes)
        throw ImageError("cannot write '" + path + "': the picture is empty or malformed");
    const bool asIs =
        format == FileFormat::kPng || format == FileFormat::kPam || (format == FileFormat::kPpm && c >= 3);
    if (!asIs) {
        Picture normalised(picture.width, picture.height, c, 8 * Bytes);
        const float inv = 1.0f / (Bytes == 2 ? 65535.0f : 255.0f);
        const unsigned char *d = picture.data.data();
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned v = Bytes == 2 ? unsigned(d[2 * i]) << 8 | d[2 * i + 1] : d[i];
            normalised.data[i] = float(v) * inv;
        }
        WritePicture(path, normalised, 8 * Bytes, format, replace);
        return;
    }
    writeSamplesAsIs(path, format, picture.width, picture.height, c, Bytes, picture.data.data(), replace,
                     [&](std::FILE *f) { png(path, f, picture); });
}

}  // namespace

void WritePicture8(const std::string &path, const Picture8 &picture, FileFormat format, bool replace) {
    writeSamples<1>(path, picture, format, replace, WritePng8);
}

void WritePicture16(const std::string &path, const Picture16 &picture, FileFormat format, bool replace) {
    writeSamples<2>(path, picture, format, replace, WritePng16);
}

}  // namespace vbcli
