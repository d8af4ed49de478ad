// The OpenEXR codec module (vellumbra-exr.so): OpenEXR pictures through the OpenEXR library, read and written by
// name; loaded by vellumbra on first use (codec_modules.cpp).
#include "cli/pictures/codec_module_support.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <half.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using vbcli::codec_module::Failure;
using vbcli::codec_module::guarded;
using vbcli::codec_module::require;

void readExr(const char *path, const VbPictureSink &sink) {
    Imf::InputFile file(path);
    const Imf::Header &header = file.header();
    Imath::Box2i dw = header.dataWindow();
    std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1, h = std::int64_t(dw.max.y) - dw.min.y + 1;
    require(sink.check_size(sink.context, w, h));
    const Imf::ChannelList &chans = header.channels();
    bool rgb = chans.findChannel("R") && chans.findChannel("G") && chans.findChannel("B");
    bool alpha = chans.findChannel("A") != nullptr;
    std::vector<const char *> names;
    if (rgb) names = {"R", "G", "B"};
    else if (chans.findChannel("Y")) names = {"Y"};
    else if (chans.findChannel("R")) names = {"R"};  // a single-channel depth pass
    else if (chans.findChannel("Z")) names = {"Z"};
    else if (!alpha) throw Failure{"no R, G, B, Y, Z or A channel"};
    // An alpha-only file is read as grey+alpha with white grey, which is what such a matte shows.
    bool alpha_only = names.empty();
    if (alpha) names.push_back("A");
    const int channels = alpha_only ? 2 : int(names.size());
    float *samples = nullptr;
    require(sink.begin(sink.context, int(w), int(h), channels, 32, &samples));
    Imf::FrameBuffer fb;
    std::size_t xs = sizeof(float) * channels, ys = xs * std::size_t(w);
    char *base = reinterpret_cast<char *>(samples) - (std::int64_t(dw.min.x) * xs) - (std::int64_t(dw.min.y) * ys);
    for (std::size_t i = 0; i < names.size(); ++i) {
        int slot = alpha_only ? 1 : int(i);
        fb.insert(names[i], Imf::Slice(Imf::FLOAT, base + slot * sizeof(float), xs, ys, 1, 1,
                                       std::strcmp(names[i], "A") == 0 ? 1.0 : 0.0));
    }
    file.setFrameBuffer(fb);
    // In strips, each made as it is read.
    for (std::int64_t y = dw.min.y; y <= dw.max.y; y += 64) {
        const std::int64_t last = std::min<std::int64_t>(y + 63, dw.max.y);
        require(sink.grow_rows(sink.context, last - dw.min.y + 1));
        file.readPixels(int(y), int(last));
    }
    if (alpha_only) {
        const std::size_t count = std::size_t(w) * std::size_t(h) * 2;
        for (std::size_t i = 0; i < count; i += 2) samples[i] = 1.0f;
    }
}

void writeExr(const char *path, const VbPictureView &pic, int bits) {
    const std::size_t count = std::size_t(pic.width) * pic.height * pic.channels;
    Imf::Header header(pic.width, pic.height);
    Imf::PixelType type = bits == 32 ? Imf::FLOAT : Imf::HALF;
    static const char *kNames[5][4] = {{}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    for (int c = 0; c < pic.channels; ++c) header.channels().insert(kNames[pic.channels][c], Imf::Channel(type));
    Imf::OutputFile file(path, header);
    Imf::FrameBuffer fb;
    std::vector<half> halves;
    if (type == Imf::HALF) {
        halves.resize(count);
        for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = half(pic.samples[i]);
    }
    for (int c = 0; c < pic.channels; ++c) {
        if (type == Imf::HALF) {
            std::size_t xs = sizeof(half) * pic.channels;
            fb.insert(kNames[pic.channels][c],
                      Imf::Slice(Imf::HALF, reinterpret_cast<char *>(halves.data() + c), xs, xs * pic.width));
        } else {
            std::size_t xs = sizeof(float) * pic.channels;
            fb.insert(kNames[pic.channels][c],
                      Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(const_cast<float *>(pic.samples) + c), xs,
                                 xs * pic.width));
        }
    }
    file.setFrameBuffer(fb);
    file.writePixels(pic.height);
}

int readEntry(const char *path, const VbPictureSink *sink, char *error, std::size_t error_size) {
    return guarded(error, error_size, [&] { readExr(path, *sink); });
}

int writeEntry(const char *path, const VbPictureView *picture, int bits, char *error, std::size_t error_size) {
    return guarded(error, error_size, [&] { writeExr(path, *picture, bits); });
}

const VbCodecModule kModule = {VB_CODEC_ABI_VERSION, readEntry, writeEntry};

}  // namespace

VB_CODEC_MODULE_EXPORT const VbCodecModule *VellumbraCodecModule(void) { return &kModule; }
