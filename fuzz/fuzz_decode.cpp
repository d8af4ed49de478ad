// Fuzz target of the decoder: turns its input into a small picture (random-dot rows that repeat at separations
// the input sets, or the input's bytes as they come), with or without alpha, as floats that may hold values a
// float file can (below 0, above 1, NaN, infinities) or as the bytes an 8-bit file gives, and into the options
// the command line accepts; decodes it and aborts on any error but the decoder's refusal of a picture, and on any
// result that breaks what the decoder promises. Built as a libFuzzer target with VELLUMBRA_LIBFUZZER, otherwise as
// a program that replays the files and folders it is given.
#include "cli/decode/decode.h"
#include "fuzz/fuzz_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using vbfuzz::Reader;

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_decode: %s\n", what.c_str());
    std::abort();
}

// The depth of each pixel from a coarse grid of the input's bytes (cells of 8 x 4 pixels), so that a short input
// still makes plateaus, steps and jumps.
std::vector<std::uint8_t> DepthGrid(Reader &in, int w, int h) {
    const int gw = (w + 7) / 8, gh = (h + 3) / 4;
    std::vector<std::uint8_t> cells(std::size_t(gw) * std::size_t(gh));
    for (auto &c : cells) c = in.Byte();
    std::vector<std::uint8_t> depth(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            depth[std::size_t(y) * std::size_t(w) + std::size_t(x)] = cells[std::size_t(y / 4 * gw + x / 8)];
    return depth;
}

// Grey levels 0..255 per pixel and colour: rows of random dots where each pixel repeats the one a separation to
// its left (between far and near, by depth), or the input's own bytes.
std::vector<std::uint8_t> Levels(Reader &in, int w, int h, int colours) {
    std::vector<std::uint8_t> levels(std::size_t(w) * std::size_t(h) * std::size_t(colours));
    if (in.Byte() % 4 == 0) {
        for (auto &v : levels) v = in.Byte();
        return levels;
    }
    const int far = 2 + in.Byte() % std::max(1, w - 2);
    const int near = std::max(1, far - in.Byte() % far);
    const std::vector<std::uint8_t> depth = DepthGrid(in, w, h);
    std::uint32_t state = 0x9E3779B9u ^ in.U16();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t at = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const int s = far - (far - near) * depth[at] / 255;
            for (int c = 0; c < colours; ++c) {
                state = state * 1664525u + 1013904223u;
                std::uint8_t &v = levels[at * std::size_t(colours) + std::size_t(c)];
                v = std::uint8_t(state >> 24);
                if (x >= s) v = levels[(at - std::size_t(s)) * std::size_t(colours) + std::size_t(c)];
            }
        }
    return levels;
}

// A picture of 1 to 4 channels, the alpha (where there is one) opaque, speckled, cut by a block or clear.
vbcli::LoadedPicture MakePicture(Reader &in) {
    const int w = 16 + in.Byte() % 81, h = 1 + in.Byte() % 16;
    const int channels = 1 + in.Byte() % 4;
    const bool alpha = channels == 2 || channels == 4;
    const int colours = alpha ? channels - 1 : channels;
    const std::vector<std::uint8_t> levels = Levels(in, w, h, colours);
    const std::uint8_t alpha_kind = alpha ? in.Byte() % 4 : 0;
    const int bx = in.Byte() % w, by = in.Byte() % h;
    auto alpha_at = [&](int x, int y) -> std::uint8_t {
        switch (alpha_kind) {
            case 1: return in.Byte();
            case 2: return x >= bx && y >= by ? 0 : 255;
            case 3: return 0;
            default: return 255;
        }
    };
    vbcli::LoadedPicture picture;
    const std::size_t n = std::size_t(w) * std::size_t(h) * std::size_t(channels);
    std::vector<std::uint8_t> bytes(n);
    for (int y = 0, i = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t *p = &bytes[std::size_t(y * w + x) * std::size_t(channels)];
            for (int c = 0; c < colours; ++c) p[c] = levels[std::size_t(i++)];
            if (alpha) p[colours] = alpha_at(x, y);
        }
    if (in.Byte() % 2 == 0) {
        picture.eight = true;
        picture.picture8 = vbcli::Picture8{w, h, channels, std::move(bytes)};
        return picture;
    }
    picture.picture = vbcli::Picture(w, h, channels, 32);
    for (std::size_t i = 0; i < n; ++i) picture.picture.data[i] = bytes[i] / 255.0f;
    // Samples a float file may hold: a few of them anywhere.
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.5f, 2.0f, 1e30f, -1e-30f};
    for (int k = in.Byte() % 8; k > 0; --k) {
        const std::size_t at = in.U16() % n;
        picture.picture.data[at] = odd[in.Byte() % (sizeof odd / sizeof odd[0])];
    }
    return picture;
}

vbcli::DecodeOptions MakeOptions(Reader &in) {
    vbcli::DecodeOptions options;
    // As the command line takes them: a period of 10 to 400 pixels or none, oversampling 1 to 10.
    if (in.Byte() % 2) options.period = 10.0 + 390.0 * (in.U16() / 65535.0);
    const std::uint8_t mode = in.Byte() % 3;
    options.mode = mode == 0 ? vbcli::ViewingMode::kFind
                 : mode == 1 ? vbcli::ViewingMode::kDivergence
                             : vbcli::ViewingMode::kConvergence;
    options.oversampling = 1 + in.Byte() % 10;
    options.threads = 1 + in.Byte() % 2;
    return options;
}

// What a decoded picture promises: its size, depth only where a separation was found and only on the
// stereogram's own (opaque) pixels, levels and separations that are numbers in range, a share of those pixels
// that counts what was decoded, and a share filled between matches that is part of it.
void Check(const vbcli::DecodeResult &r, int w, int h, const vbcli::DecodeOptions &options,
           const std::vector<bool> &opaque) {
    const std::size_t n = std::size_t(w) * std::size_t(h);
    if (r.depth.width != w || r.depth.height != h || r.depth.channels != 2 || r.separation.size() != n)
        Fail("the depth picture or the separations are not the picture's size");
    if (!(r.period >= 10.0 && r.period <= 400.0)) Fail("period " + std::to_string(r.period) + " out of range");
    if (!r.period_estimated && r.period != options.period) Fail("the given period was not used");
    if (!(r.far_sep > 0.0 && r.near_sep > 0.0 && std::isfinite(r.far_sep) && std::isfinite(r.near_sep)))
        Fail("plane separations are not positive numbers");
    if (!(r.mode_sureness >= 0.0 && r.mode_sureness <= 1.0)) Fail("mode sureness outside 0..1");
    const std::int64_t own = std::int64_t(std::count(opaque.begin(), opaque.end(), true));
    if (r.stereogram_pixels != own)
        Fail("the stereogram's pixels counted " + std::to_string(r.stereogram_pixels) + ", not its " +
             std::to_string(own) + " opaque ones");
    std::int64_t decoded = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float grey = r.depth.data[2 * i], alpha = r.depth.data[2 * i + 1], s = r.separation[i];
        if (alpha == 1.0f) {
            if (!opaque[i]) Fail("a transparent pixel decoded at " + std::to_string(i));
            if (!(grey >= 0.0f && grey <= 1.0f)) Fail("a decoded depth outside 0..1 at pixel " + std::to_string(i));
            if (!(s >= 1.0f && s < float(w))) Fail("a decoded separation out of range at pixel " + std::to_string(i));
            ++decoded;
        } else if (alpha != 0.0f || grey != 0.0f || !(s < 0.0f)) {
            Fail("a pixel neither decoded nor left empty at " + std::to_string(i));
        }
    }
    if (decoded > r.stereogram_pixels) Fail("more pixels decoded than the stereogram has");
    const double share = double(decoded) / double(r.stereogram_pixels);
    if (std::fabs(share - r.decoded_share) > 1e-12) Fail("the share decoded does not count the pixels decoded");
    if (!(r.filled_share >= 0.0 && r.filled_share <= r.decoded_share + 1e-12))
        Fail("the share filled between matches is not a part of the share decoded");
}

// Which pixels belong to the stereogram: those without alpha, or whose alpha is at least one half (NaN is not).
std::vector<bool> Opaque(const vbcli::LoadedPicture &picture) {
    const int c = picture.channels();
    const std::size_t n = std::size_t(picture.width()) * std::size_t(picture.height());
    std::vector<bool> opaque(n, true);
    if (c != 2 && c != 4) return opaque;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i * std::size_t(c) + std::size_t(c - 1);
        opaque[i] = picture.eight ? picture.picture8.data[a] >= 128 : picture.picture.data[a] >= 0.5f;
    }
    return opaque;
}

void DecodeOne(const std::uint8_t *data, std::size_t size) {
    Reader in(data, size);
    vbcli::LoadedPicture picture = MakePicture(in);
    const vbcli::DecodeOptions options = MakeOptions(in);
    const int w = picture.width(), h = picture.height();
    const std::vector<bool> opaque = Opaque(picture);
    vbcli::DecodeResult result;
    try {
        // Floats either as a file left them or as a picture held in memory.
        result = picture.eight || in.Byte() % 2 ? vbcli::DecodeStereogram(std::move(picture), options)
                                                : vbcli::DecodeStereogram(picture.picture, options);
    } catch (const std::invalid_argument &) {
        return;  // refused, with a message for the user: what the decoder does with a picture it cannot read
    } catch (const std::exception &e) {
        Fail(std::string("unexpected error: ") + e.what());
    }
    Check(result, w, h, options, opaque);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    DecodeOne(data, size);
    return 0;
}

#if !defined(VELLUMBRA_LIBFUZZER)
int main(int argc, char **argv) { return vbfuzz::ReplayFiles("fuzz_decode", argc, argv, LLVMFuzzerTestOneInput); }
#endif
