// OpenEXR pictures through the OpenEXR library, read and written by name.
#include "cli/codecs.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <half.h>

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

// Returns a float picture of the data window, read a strip at a time; an ImageError passes through
// as it is, and any other library exception becomes an ImageError that names the path.
Picture readExr(const std::string &path) {
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header &header = file.header();
        Imath::Box2i dw = header.dataWindow();
        // Sizes are computed in 64 bits so an extreme window cannot overflow an int; a window from
        // x = 0 to 1919 gives w = 1920.
        std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1, h = std::int64_t(dw.max.y) - dw.min.y + 1;
        checkSize(path, w, h);
        const Imf::ChannelList &chans = header.channels();
        // Colour is read only when all three of R, G and B are present; a file with R alone falls
        // to the single-channel branch.
        bool rgb = chans.findChannel("R") && chans.findChannel("G") && chans.findChannel("B");
        bool alpha = chans.findChannel("A") != nullptr;
        std::vector<const char *> names;
        if (rgb) names = {"R", "G", "B"};
        else if (chans.findChannel("Y")) names = {"Y"};
        else if (chans.findChannel("R")) names = {"R"};  // a single-channel depth pass
        else if (chans.findChannel("Z")) names = {"Z"};
        else if (!alpha) throw ImageError("cannot read '" + path + "': no R, G, B, Y, Z or A channel");
        // An alpha-only file is read as grey+alpha with white grey, which is what such a matte shows.
        bool alpha_only = names.empty();
        if (alpha) names.push_back("A");
        // Without alpha, the channel count is the number of names (RGB gives 3, Y gives 1), and A
        // adds one; an alpha-only file gets 2 (grey and alpha), and samples are always 32-bit
        // floats.
        Picture pic = growingPicture(int(w), int(h), alpha_only ? 2 : int(names.size()), 32);
        Imf::FrameBuffer fb;
        // Strides between pixels and between rows; with 4 channels and width 1920, xs = 16 bytes
        // and ys = 30720 bytes.
        std::size_t xs = sizeof(float) * pic.channels, ys = xs * std::size_t(w);
        // OpenEXR addresses a slice at base + x * xs + y * ys with the window's own coordinates,
        // so base is moved back by the window origin; with an origin of (10, 5), pixel (10, 5)
        // lands at data[0].
        char *base = reinterpret_cast<char *>(pic.data.data()) - (std::int64_t(dw.min.x) * xs) -
                     (std::int64_t(dw.min.y) * ys);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // In an alpha-only file, A goes into the second slot, and the first slot is filled in
            // after reading.
            int slot = alpha_only ? 1 : int(i);
            // The last argument is the value used when a channel is absent from the file: 1 for
            // alpha and 0 for the others.
            fb.insert(names[i], Imf::Slice(Imf::FLOAT, base + slot * sizeof(float), xs, ys, 1, 1,
                                           std::strcmp(names[i], "A") == 0 ? 1.0 : 0.0));
        }
        file.setFrameBuffer(fb);
        // In strips, each made as it is read.
        for (std::int64_t y = dw.min.y; y <= dw.max.y; y += 64) {
            // The strip ends at the window's last row; for rows 0 to 99, the strips are 0–63 and
            // 64–99.
            const std::int64_t last = std::min<std::int64_t>(y + 63, dw.max.y);
            // Rows must be made writable before readPixels stores into them; the count is measured
            // from the window's first row.
            growRows(pic, last - dw.min.y + 1);
            file.readPixels(int(y), int(last));
        }
        // Each even index is the grey sample of one grey+alpha pixel.
        if (alpha_only)
            for (std::size_t i = 0; i < pic.data.size(); i += 2) pic.data[i] = 1.0f;
        return pic;
    } catch (const ImageError &) {
        throw;
    } catch (const std::exception &e) {
        throw ImageError("cannot read '" + path + "': " + e.what());
    }
}

// The data goes to tmp, but errors name path; 32 bits are written as float, and any other value is
// written as half.
void writeExr(const std::string &path, const std::string &tmp, const Picture &pic, int bits) {
    try {
        Imf::Header header(pic.width, pic.height);
        Imf::PixelType type = bits == 32 ? Imf::FLOAT : Imf::HALF;
        // Indexed by channel count, so 1 is grey, 2 grey+alpha, 3 RGB and 4 RGBA; row 0 is unused.
        static const char *kNames[5][4] = {{}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
        for (int c = 0; c < pic.channels; ++c) header.channels().insert(kNames[pic.channels][c], Imf::Channel(type));
        Imf::OutputFile file(tmp.c_str(), header);
        Imf::FrameBuffer fb;
        std::vector<half> halves;
        // A half file needs its samples as half in memory, so they are converted into a separate
        // interleaved buffer with the same layout.
        if (type == Imf::HALF) {
            halves.resize(pic.data.size());
            for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = half(pic.data[i]);
        }
        for (int c = 0; c < pic.channels; ++c) {
            if (type == Imf::HALF) {
                std::size_t xs = sizeof(half) * pic.channels;
                fb.insert(kNames[pic.channels][c],
                          Imf::Slice(Imf::HALF, reinterpret_cast<char *>(halves.data() + c), xs, xs * pic.width));
            } else {
                std::size_t xs = sizeof(float) * pic.channels;
                fb.insert(kNames[pic.channels][c],
                          Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(const_cast<float *>(pic.data.data()) + c),
                                     xs, xs * pic.width));
            }
        }
        file.setFrameBuffer(fb);
        file.writePixels(pic.height);
    } catch (const std::exception &e) {
        throw ImageError("cannot write '" + path + "': " + e.what());
    }
}

}  // namespace vbcli::codec
