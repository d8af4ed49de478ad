// What the readers of every format share: size checks, pictures that grow as rows arrive, buffers left untouched,
// files opened for reading, extensions.
#include "cli/pictures/codecs.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace vbcli::codec {

void CheckSize(const std::string &path, std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) throw ImageError("cannot read '" + path + "': empty or invalid picture size");
    if (w > 1000000 || h > 1000000 || w * h > kMaxPixels)
        throw ImageError("cannot read '" + path + "': the picture (" + std::to_string(w) + "x" + std::to_string(h) +
                         ") is larger than the limit of " + std::to_string(kMaxPixels) +
                         " pixels and 1000000 on a side");
}

// A picture whose samples are reserved, address space only, and made row by row as the file delivers them
// (GrowRows), so that a header promising more than the file holds costs no memory.
Picture GrowingPicture(int w, int h, int c, int bits) {
    Picture pic;
    pic.width = w, pic.height = h, pic.channels = c, pic.bits = bits;
    pic.data.reserve(std::size_t(w) * std::size_t(h) * std::size_t(c));
    return pic;
}

// Makes the first `rows` rows of a growing picture; never moves its samples (they were reserved).
void GrowRows(Picture &pic, std::int64_t rows) {
    pic.data.resize(std::size_t(rows) * std::size_t(pic.width) * std::size_t(pic.channels));
}

// A buffer whose bytes stay untouched, and so cost no memory, until a decoder writes them.
std::unique_ptr<std::uint8_t[]> UntouchedBytes(std::size_t n) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]); }

File OpenRead(const std::string &path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw ImageError("cannot read '" + path + "': " + std::strerror(errno));
    return f;
}

std::string LowerExtension(const std::string &path) {
    std::size_t slash = path.find_last_of("/\\");
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace vbcli::codec
