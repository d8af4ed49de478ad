// The decoder's 8-bit planes made from a picture's samples, normalised or as bytes.
#include "cli/decode/planes.h"

#include <algorithm>
#include <thread>

namespace vbdecode {
namespace {

std::uint8_t toByte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return std::uint8_t(v * 255.0f + 0.5f);
}

// The planes of interleaved samples of type S: each colour's byte from byte(sample), and a pixel with alpha
// transparent where transparent(alpha) says so.
template <typename S, typename Byte, typename Transparent>
Planes8 planesOf(const S *samples, int width, int height, int channels, Byte byte, Transparent transparent) {
    Planes8 p;
    p.width = width;
    p.height = height;
    const std::size_t n = std::size_t(width) * std::size_t(height);
    for (auto &c : p.colour) c.resize(n);
    p.opaque.assign(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const S *s = samples + i * std::size_t(channels);
        if (channels >= 3) {
            p.colour[0][i] = byte(s[0]), p.colour[1][i] = byte(s[1]), p.colour[2][i] = byte(s[2]);
        } else {
            p.colour[0][i] = p.colour[1][i] = p.colour[2][i] = byte(s[0]);
        }
        if ((channels == 2 || channels == 4) && transparent(s[channels - 1])) p.opaque[i] = 0, p.any_transparent = true;
    }
    return p;
}

}  // namespace

Planes8 PlanesFromSamples(const float *samples, int width, int height, int channels) {
    return planesOf(samples, width, height, channels, toByte, [](float a) { return !(a >= 0.5f); });
}

Planes8 PlanesFromBytes(const std::uint8_t *samples, int width, int height, int channels) {
    // a / 255 is below one half exactly when a is below 128.
    return planesOf(samples, width, height, channels, [](std::uint8_t v) { return v; },
                    [](std::uint8_t a) { return a < 128; });
}

Planes8 RowsOf(const Planes8 &img, const std::vector<int> &rows) {
    Planes8 out;
    out.width = img.width, out.height = int(rows.size()), out.any_transparent = img.any_transparent;
    const std::size_t w = std::size_t(img.width);
    for (auto &c : out.colour) c.resize(w * rows.size());
    out.opaque.resize(w * rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < 3; ++c)
            std::copy(img.row(c, rows[r]), img.row(c, rows[r]) + w, out.colour[c].begin() + long(r * w));
        std::copy(img.opaqueRow(rows[r]), img.opaqueRow(rows[r]) + w, out.opaque.begin() + long(r * w));
    }
    return out;
}

bool IsGrey(const Planes8 &p) {
    return p.colour[0] == p.colour[1] && p.colour[0] == p.colour[2];
}

int ThreadCount(int threads, int rows) {
    int n = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min({n, 64, rows}));
}

}  // namespace vbdecode
