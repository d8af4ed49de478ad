// A stereogram as the decoder reads it: 8-bit colour samples and which pixels belong to the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vbdecode {

// Each colour is a plane of its own, so that differences between two columns of a row run over contiguous bytes.
struct Planes8 {
    int width = 0, height = 0;
    std::vector<std::uint8_t> colour[3];  // red, green, blue; rows one after another
    std::vector<std::uint8_t> opaque;     // 1 where the pixel is part of the picture, 0 where it is transparent
    bool any_transparent = false;

    const std::uint8_t *row(int c, int y) const { return &colour[c][std::size_t(y) * std::size_t(width)]; }
    const std::uint8_t *opaqueRow(int y) const { return &opaque[std::size_t(y) * std::size_t(width)]; }
};

// Whether the three colour planes hold the same values: a grey picture, whose pairs the matcher differences once.
bool IsGrey(const Planes8 &planes);

// Builds the planes from interleaved samples normalised to 0..1 (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA), rounded
// to 8 bits; a pixel whose alpha is below one half is transparent.
Planes8 PlanesFromSamples(const float *samples, int width, int height, int channels);
// The same from 8-bit samples (0..255), which the planes keep as they are; alpha below 128 is transparent.
Planes8 PlanesFromBytes(const std::uint8_t *samples, int width, int height, int channels);

// The rows listed (each within the picture), one after another, as a picture of their own: a part of a picture
// for the matcher to judge.
Planes8 RowsOf(const Planes8 &planes, const std::vector<int> &rows);

// Called now and then with the number of rows finished so far, from whichever thread finished them; calls never
// overlap.
using RowProgress = std::function<void(int rows_done)>;

// The number of threads to use for `threads` (0: every core, at most 64) and `rows` rows of work.
int ThreadCount(int threads, int rows);

}  // namespace vbdecode
