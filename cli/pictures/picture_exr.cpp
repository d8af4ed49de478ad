// The OpenEXR codec module (vellumbra-exr.so): OpenEXR pictures through the OpenEXR library, read by name and
// written through a file whose failures it keeps; loaded by vellumbra on first use (codec_modules.cpp).
#include "cli/pictures/codec_module_support.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <half.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using vbcli::codec_module::Failure;
using vbcli::codec_module::guarded;
using vbcli::codec_module::require;

// The channels a picture is read from, in the order of its samples, and whether alpha is made up: white grey
// under an alpha-only matte, or opaque inside a data window that does not cover the display window.
struct ChannelChoice {
    std::vector<std::string> names;  // colour or grey first, then A when the file has it
    const char *depth_source = nullptr;
    bool white_grey = false;  // an alpha-only file: grey+alpha, the grey white
    int channels = 0;         // samples per pixel of the picture
};

std::string channelNames(const Imf::ChannelList &chans) {
    std::string all;
    for (auto c = chans.begin(); c != chans.end(); ++c) all += (all.empty() ? "" : ", ") + std::string(c.name());
    return all.empty() ? "none" : all;
}

ChannelChoice chooseChannels(const Imf::ChannelList &chans, const char *depth_channel) {
    ChannelChoice choice;
    const bool alpha = chans.findChannel("A") != nullptr;
    const bool named = depth_channel != nullptr && depth_channel[0] != '\0';
    if (named && chans.findChannel(depth_channel) == nullptr)
        throw Failure{std::string("no channel '") + depth_channel + "' for the depth (the file has " +
                      channelNames(chans) + ")"};
    if (named || (depth_channel != nullptr && chans.findChannel("Z"))) {
        choice.depth_source = named ? depth_channel : "Z";
        choice.names = {choice.depth_source};
    } else if (chans.findChannel("R") && chans.findChannel("G") && chans.findChannel("B")) {
        choice.names = {"R", "G", "B"};
    } else if (chans.findChannel("Y")) {
        choice.names = {"Y"};
    } else if (chans.findChannel("R")) {
        choice.names = {"R"};  // a single-channel depth pass
    } else if (chans.findChannel("Z")) {
        choice.names = {"Z"};
    } else if (!alpha) {
        throw Failure{"no R, G, B, Y, Z or A channel (the file has " + channelNames(chans) + ")"};
    }
    choice.white_grey = choice.names.empty();
    if (alpha && !(named && std::strcmp(depth_channel, "A") == 0)) choice.names.push_back("A");
    choice.channels = choice.white_grey ? 2 : int(choice.names.size());
    for (const std::string &name : choice.names) {
        const Imf::Channel *c = chans.findChannel(name.c_str());
        if (c->xSampling != 1 || c->ySampling != 1)
            throw Failure{"channel '" + name + "' is subsampled, which is not supported"};
    }
    return choice;
}

// Rows of the data window read at once: about 4 MiB of samples, at least one row.
std::int64_t stripRows(std::int64_t width, int channels) {
    return std::max<std::int64_t>(1, (std::int64_t(1) << 20) / std::max<std::int64_t>(1, width * channels));
}

// Reads the display window: the data window's pixels where they fall inside it, transparent elsewhere (an
// alpha channel is added when the data window leaves part of the display window uncovered), overscan dropped.
// Rows are made as their strip of the data window is read, so a file cut short stops the read at its end.
void readExr(const char *path, const VbPictureSink &sink) {
    Imf::InputFile file(path);
    const Imf::Header &header = file.header();
    const Imath::Box2i dw = header.dataWindow(), disp = header.displayWindow();
    const std::int64_t dw_w = std::int64_t(dw.max.x) - dw.min.x + 1, dw_h = std::int64_t(dw.max.y) - dw.min.y + 1;
    const std::int64_t w = std::int64_t(disp.max.x) - disp.min.x + 1, h = std::int64_t(disp.max.y) - disp.min.y + 1;
    require(sink.check_size(sink.context, w, h));
    require(sink.check_size(sink.context, dw_w, dw_h));
    ChannelChoice choice = chooseChannels(header.channels(), sink.depth_channel);
    const bool covers = dw.min.x <= disp.min.x && dw.min.y <= disp.min.y && dw.max.x >= disp.max.x &&
                        dw.max.y >= disp.max.y;
    const bool file_alpha = header.channels().findChannel("A") != nullptr && !choice.white_grey &&
                            choice.names.back() == "A";
    const bool made_alpha = !covers && !file_alpha && !choice.white_grey;
    const int read_channels = choice.channels;
    const int channels = read_channels + (made_alpha ? 1 : 0);
    if (sink.depth_source != nullptr) require(sink.depth_source(sink.context, choice.depth_source));
    float *samples = nullptr;
    require(sink.begin(sink.context, int(w), int(h), channels, 32, &samples));

    // The rows and columns of the data window inside the display window.
    const std::int64_t y0 = std::max<std::int64_t>(dw.min.y, disp.min.y), y1 = std::min<std::int64_t>(dw.max.y, disp.max.y);
    const std::int64_t x0 = std::max<std::int64_t>(dw.min.x, disp.min.x), x1 = std::min<std::int64_t>(dw.max.x, disp.max.x);
    const std::int64_t strip = stripRows(dw_w, read_channels);
    std::vector<float> buffer;
    const std::size_t xs = sizeof(float) * std::size_t(read_channels), ys = xs * std::size_t(dw_w);
    for (std::int64_t y = y0; y <= y1; y += strip) {
        const std::int64_t last = std::min(y + strip - 1, y1);
        buffer.assign(std::size_t(last - y + 1) * std::size_t(dw_w) * std::size_t(read_channels), 0.0f);
        // The slices address the strip's first row as row y of the data window.
        char *base = reinterpret_cast<char *>(buffer.data()) - std::int64_t(dw.min.x) * std::int64_t(xs) -
                     y * std::int64_t(ys);
        Imf::FrameBuffer fb;
        for (std::size_t i = 0; i < choice.names.size(); ++i) {
            const int slot = choice.white_grey ? 0 : int(i);
            fb.insert(choice.names[i], Imf::Slice(Imf::FLOAT, base + std::size_t(slot) * sizeof(float), xs, ys, 1, 1,
                                                  choice.names[i] == "A" ? 1.0 : 0.0));
        }
        file.setFrameBuffer(fb);
        file.readPixels(int(y), int(last));
        require(sink.grow_rows(sink.context, last - disp.min.y + 1));
        for (std::int64_t row = y; row <= last; ++row) {
            const float *src = buffer.data() + (std::size_t(row - y) * std::size_t(dw_w) + std::size_t(x0 - dw.min.x)) *
                                                   std::size_t(read_channels);
            float *dst = samples + (std::size_t(row - disp.min.y) * std::size_t(w) + std::size_t(x0 - disp.min.x)) *
                                       std::size_t(channels);
            for (std::int64_t x = x0; x <= x1; ++x, src += read_channels, dst += channels) {
                if (choice.white_grey) {
                    dst[0] = 1.0f, dst[1] = src[0];
                    continue;
                }
                for (int c = 0; c < read_channels; ++c) dst[c] = src[c];
                if (made_alpha) dst[read_channels] = 1.0f;
            }
        }
    }
    // Rows below the data window stay transparent.
    require(sink.grow_rows(sink.context, h));
}

// An output stream on a file descriptor that keeps the system's reason for the first failed write, since the
// library writes the file's line offsets from its destructor, where it cannot report a failure.
class FileOut : public Imf::OStream {
public:
    explicit FileOut(const char *path) : Imf::OStream(path), fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (fd_ < 0) throw Failure{std::strerror(errno)};
    }
    ~FileOut() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileOut(const FileOut &) = delete;
    FileOut &operator=(const FileOut &) = delete;

    void write(const char c[], int n) override {
        if (error_ != 0) throw Failure{std::strerror(error_)};
        for (std::size_t done = 0; done < std::size_t(n);) {
            const ssize_t got = ::pwrite(fd_, c + done, std::size_t(n) - done, off_t(at_ + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error_ = got < 0 ? errno : EIO;
                throw Failure{std::strerror(error_)};
            }
            done += std::size_t(got);
        }
        at_ += std::uint64_t(n);
    }
    std::uint64_t tellp() override { return at_; }
    void seekp(std::uint64_t pos) override { at_ = pos; }

    // Closes the file; throws the reason of the first failed write or of the close.
    void finish() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && error_ == 0) error_ = errno;
        if (error_ != 0) throw Failure{std::strerror(error_)};
    }

private:
    int fd_;
    std::uint64_t at_ = 0;
    int error_ = 0;
};

void writeExr(const char *path, const VbPictureView &pic, int bits) {
    const std::size_t count = std::size_t(pic.width) * pic.height * pic.channels;
    Imf::Header header(pic.width, pic.height);
    Imf::PixelType type = bits == 32 ? Imf::FLOAT : Imf::HALF;
    static const char *kNames[5][4] = {{}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    for (int c = 0; c < pic.channels; ++c) header.channels().insert(kNames[pic.channels][c], Imf::Channel(type));
    FileOut out(path);
    {
        Imf::OutputFile file(out, header);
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
    }  // the line offsets are written here
    out.finish();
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
