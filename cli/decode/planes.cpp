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

}  // namespace

Planes8 PlanesFromSamples(const float *samples, int width, int height, int channels) {
    Planes8 p;
    p.width = width;
    p.height = height;
    const std::size_t n = std::size_t(width) * std::size_t(height);
    for (auto &c : p.colour) c.resize(n);
    p.opaque.assign(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const float *s = samples + i * std::size_t(channels);
        if (channels >= 3) {
            p.colour[0][i] = toByte(s[0]), p.colour[1][i] = toByte(s[1]), p.colour[2][i] = toByte(s[2]);
        } else {
            p.colour[0][i] = p.colour[1][i] = p.colour[2][i] = toByte(s[0]);
        }
        if ((channels == 2 || channels == 4) && !(s[channels - 1] >= 0.5f)) p.opaque[i] = 0, p.any_transparent = true;
    }
    return p;
}

Planes8 PlanesFromBytes(const std::uint8_t *samples, int width, int height, int channels) {
    Planes8 p;
    p.width = width;
    p.height = height;
    const std::size_t n = std::size_t(width) * std::size_t(height);
    for (auto &c : p.colour) c.resize(n);
    p.opaque.assign(n, 1);
    const std::size_t step = std::size_t(channels);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t *s = samples + i * step;
        if (channels >= 3) {
            p.colour[0][i] = s[0], p.colour[1][i] = s[1], p.colour[2][i] = s[2];
        } else {
            p.colour[0][i] = p.colour[1][i] = p.colour[2][i] = s[0];
        }
        // As PlanesFromSamples judges a / 255 against one half.
        if ((channels == 2 || channels == 4) && s[channels - 1] < 128) p.opaque[i] = 0, p.any_transparent = true;
    }
    return p;
}

int ThreadCount(int threads, int rows) {
    int n = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min({n, 64, rows}));
}

}  // namespace vbdecode
