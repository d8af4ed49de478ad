// Picture files read and written (PNG, OpenEXR, TIFF, JPEG and PNM/PAM) and the pictures they become.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace vbcli {

// A picture from or for a file. Channels are interleaved per pixel: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA. Values
// are normalised so that the format's full scale is 1.0 (float files may hold values outside 0..1). `bits` is
// the precision the file had or should have: 8, 16, or 32 for floating point.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;
    int bits = 8;
    std::vector<float> data;

    Picture() = default;
    Picture(int w, int h, int c, int b) : width(w), height(h), channels(c), bits(b), data(std::size_t(w) * h * c, 0.0f) {}
    float *at(int x, int y) { return &data[(std::size_t(y) * width + x) * channels]; }
    const float *at(int x, int y) const { return &data[(std::size_t(y) * width + x) * channels]; }
    bool has_alpha() const { return channels == 2 || channels == 4; }
};

// An 8-bit picture kept as its samples, channels interleaved as in Picture: what an 8-bit project renders,
// written without going through normalised floats.
struct Picture8 {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<unsigned char> data;
};

// A 16-bit picture kept as its samples (0..65535, two bytes each, most significant first as PNM and PNG files
// store them), channels interleaved as in Picture: a deep project's output written without normalised floats.
struct Picture16 {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<unsigned char> data;  // width * height * channels samples of two bytes
};

// A picture as its file holds it: 8-bit samples stay bytes (`eight`, in picture8), so that an 8-bit project
// takes them without a detour through floats; deeper or floating-point samples come normalised (picture).
struct LoadedPicture {
    bool eight = false;
    Picture8 picture8;
    Picture picture;

    int width() const { return eight ? picture8.width : picture.width; }
    int height() const { return eight ? picture8.height : picture.height; }
    int channels() const { return eight ? picture8.channels : picture.channels; }
    int bits() const { return eight ? 8 : picture.bits; }
};

// Any failure to read, decode, encode or write a picture; the message names the file.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FileFormat { kPng, kExr, kTiff, kJpeg, kPpm, kPgm, kPam };

// The format an output file gets from its extension (case-insensitive), PAM for "-" (standard output); throws
// ImageError for an unknown one.
FileFormat FormatFromPath(const std::string &path);
const char *FormatName(FileFormat format);

// The bit depth a format stores when asked for `bits`: the same when it can, else the nearest it holds.
int BitsStoredBy(FileFormat format, int bits);
// Whether a format can store exactly `bits`.
bool FormatHolds(FileFormat format, int bits);

// The name that stands for standard input when read and standard output when written, as in the netpbm tools.
inline constexpr const char *kStandardStream = "-";

// Reads any supported file; the format is recognised from the file's first bytes, not its name. PBM and PFM are
// read too (black and white as 0 and 1; PFM as float). "-" reads standard input, which like a pipe is read
// whole first and may hold PNG, JPEG or PNM/PAM/PFM.
Picture ReadPicture(const std::string &path);
// The same, keeping 8-bit samples as bytes where the file's reader can (PNG and binary PGM/PPM/PAM of 8 bits).
LoadedPicture LoadPicture(const std::string &path);

// What a picture file's header says about it, without reading its samples.
struct PictureShape {
    int width = 0, height = 0;
    int channels = 0;  // as the reader makes them: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    int bits = 8;      // 8, 16, or 32 for floating point, as the reader reports it
};

// Reads the header of a PNG, JPEG, TIFF, OpenEXR or PNM/PAM/PFM file with the reader's own header parsing; false
// when the file cannot be opened or its header is not understood (the reader then says what is wrong).
bool ProbePicture(const std::string &path, PictureShape *shape);

// How a depth map's values become depth, 1 nearest and 0 farthest. A depth map of brightness (any picture's
// colour or grey, or an OpenEXR Y, R or named channel) is read as it is: lighter is nearer. A distance (an OpenEXR
// Z channel, or a named channel called Z or ending in ".Z") grows away from the camera, and is read as 0 nearest
// and 1 farthest unless a range says otherwise.
struct DepthReading {
    std::string channel;  // OpenEXR: the channel to read depth from; empty: Z when there is one, else the colour
    bool ranged = false;  // near and far given: the value at `near` is nearest (1), at `far` farthest (0)
    double near = 0.0, far = 1.0;
    bool invert = false;  // near and far swapped, after everything else
};

// Reads a depth map. Where the reading asks for more than the picture as it is (a distance channel, a range, an
// inversion), the result is grey (and alpha, if the file has it) at the file's precision, the brightness of a
// colour picture being the mean of red, green and blue; values outside 0..1 are clamped to it, and *warning then
// says how many and over which span (non-finite values go to the end they lie beyond, NaN farthest, unsaid).
LoadedPicture LoadDepthMap(const std::string &path, const DepthReading &reading, std::string *warning);

// Writes the picture in the format of the path's extension at `bits` (rounded to nearest when narrowing).
// The file appears complete or not at all (cli/pictures/output_file.h); with `replace` false an existing file is kept and
// the write fails.
void WritePicture(const std::string &path, const Picture &picture, int bits, bool replace = true);
// The same in the given format, whatever the path's extension. "-" writes to standard output, without a
// temporary file: PNG, JPEG and PNM/PAM only.
void WritePicture(const std::string &path, const Picture &picture, int bits, FileFormat format, bool replace = true);

// Writes the 8-bit picture exactly as WritePicture(path, <the picture with values v / 255>, 8) would, byte for
// byte; PNG, PAM and PPM files take the samples as they are.
void WritePicture8(const std::string &path, const Picture8 &picture, bool replace = true);
void WritePicture8(const std::string &path, const Picture8 &picture, FileFormat format, bool replace = true);

// Writes the 16-bit picture exactly as WritePicture(path, <the picture with values v / 65535>, 16) would, byte
// for byte; PNG, PAM and PPM files take the samples as they are.
void WritePicture16(const std::string &path, const Picture16 &picture, FileFormat format, bool replace = true);

// PNG files are deflated at this level (0 stores, 9 compresses most) unless told otherwise: fast, as a
// stereogram's dots hardly compress. Every PNG holds only the channels its picture needs (grey when every pixel
// is grey, of 1, 2 or 4 bits when its greys fit exactly; no alpha when every pixel is opaque), so it decodes to
// the same pixels.
inline constexpr int kDefaultPngCompression = 1;
// Sets the level for every PNG written from now on; throws std::invalid_argument outside 0..9.
void SetPngCompression(int level);

// Rounds a normalised value to an integer of the given full scale, clamping to 0..full_scale.
inline unsigned QuantizeUnit(float v, unsigned full_scale) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return full_scale;
    return unsigned(v * float(full_scale) + 0.5f);
}

}  // namespace vbcli
