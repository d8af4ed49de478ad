// The readers and writers of each picture format (picture_*.cpp) behind ReadPicture and WritePicture, and
// the few things they share: size checks, pictures that grow as rows arrive, buffers left untouched, open files.
#pragma once

#include "cli/pictures/picture.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace vbcli::codec {

// Largest picture we agree to allocate: guards against hostile headers asking for terabytes.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 28;
// Refuses an empty size or one over kMaxPixels, naming the file.
void CheckSize(const std::string &path, std::int64_t w, std::int64_t h);
// A picture whose samples are reserved, address space only, and made row by row as the file delivers them
// (GrowRows), so that a header promising more than the file holds costs no memory.
Picture GrowingPicture(int w, int h, int c, int bits);
// Makes the first `rows` rows of a growing picture; never moves its samples (they were reserved).
void GrowRows(Picture &pic, std::int64_t rows);
// A buffer whose bytes stay untouched, and so cost no memory, until a decoder writes them.
std::unique_ptr<std::uint8_t[]> UntouchedBytes(std::size_t n);

struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
File OpenRead(const std::string &path);
// The extension of a path in lower case, without its dot; empty when it has none.
std::string LowerExtension(const std::string &path);

// Each format: whether a file's first bytes (`got` of them, up to 8) are of the format; its header read for the
// shape of the picture its reader makes, from the file's start (false when the header is not understood); its
// reader, from the file's start; its writer.
bool IsPng(const unsigned char *head, std::size_t got);
bool ProbePng(const std::string &path, std::FILE *f, PictureShape *shape);
Picture ReadPng(const std::string &path, std::FILE *f);
// The same picture, its samples kept as bytes when the file's are 8 bits or fewer (palette and low-bit grey
// expanded to 8 bits as ReadPng expands them).
LoadedPicture ReadPngLoaded(const std::string &path, std::FILE *f);
// A picture at 8 or 16 bits, as grey, grey+alpha, RGB or RGBA: whatever keeps every pixel exactly.
void WritePng(const std::string &path, std::FILE *f, const Picture &pic, int bits);
// The same for 8-bit samples, byte for byte as WritePng of their normalised values.
void WritePng8(const std::string &path, std::FILE *f, const Picture8 &picture);
void WritePng16(const std::string &path, std::FILE *f, const Picture16 &picture);
void SetPngCompressionLevel(int level);

bool IsJpeg(const unsigned char *head, std::size_t got);
bool ProbeJpeg(const std::string &path, std::FILE *f, PictureShape *shape);
Picture ReadJpeg(const std::string &path, std::FILE *f);
void WriteJpeg(const std::string &path, std::FILE *f, const Picture &pic);

// OpenEXR and TIFF: read and written by the codec modules, by name only; their headers are read here
// (codec_module_headers.cpp).
bool IsExr(const unsigned char *head, std::size_t got);
bool ProbeExr(const std::string &path, std::FILE *f, PictureShape *shape);
// `depth_channel` as VbPictureSink's (codec_module.h); `depth_source`, when given, receives the channel a
// depth map was read from, or "" when it is the picture's colour.
Picture ReadExr(const std::string &path, const char *depth_channel = nullptr, std::string *depth_source = nullptr);
// Writes to the file `tmp`; `path` names the output in messages.
void WriteExr(const std::string &path, const std::string &tmp, const Picture &pic, int bits);

bool IsTiff(const unsigned char *head, std::size_t got);
bool ProbeTiff(const std::string &path, std::FILE *f, PictureShape *shape);
Picture ReadTiff(const std::string &path);
void WriteTiff(const std::string &path, const std::string &tmp, const Picture &pic, int bits);

// PBM, PGM, PPM, PAM and PFM.
bool IsPnm(const unsigned char *head, std::size_t got);
bool ProbePnm(const std::string &path, std::FILE *f, PictureShape *shape);
Picture ReadPnm(const std::string &path, std::FILE *f);
// The same picture, its samples kept as bytes for binary files whose maximum value is 255.
LoadedPicture ReadPnmLoaded(const std::string &path, std::FILE *f);
void WritePnmHeader(std::FILE *f, int width, int height, int out_c, unsigned maxval, FileFormat format);
void WritePnm(std::FILE *f, const Picture &pic, FileFormat format, int bits);

}  // namespace vbcli::codec
