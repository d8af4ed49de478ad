// What a stereogram's repetition says before its geometry is known: the band of separations it repeats at.
#pragma once

#include "cli/decode/far_end.h"
#include "cli/decode/planes.h"

#include <vector>

namespace vbdecode {

// The separations, in whole pixels, that a stereogram's pixel pairs take: found from a sample of its rows.
struct SeparationBand {
    int lo = 0, hi = 0;
    bool found = false;
    bool stripes = false;          // every row repeats the one above it: a one-dimensional picture
    double row_correlation = 0.0;  // how well rows repeat the one above them (whitened), 0..1
    double strength = 0.0;         // the band's autocorrelation over chance's spread
};

// Correlates sample rows, whitened by taking the differences of neighbouring pixels (so that smooth textures,
// shading and blur, which repeat at any short distance, do not look like repetition), with themselves at every
// separation from 6 pixels to most of the picture's width, and returns the band of separations around the
// strongest correlation that stand clearly above chance, short of the multiples that chains of pairs also
// match. Nothing is found in noise, plain pictures and photographs, nor in stripes (rows that repeat the row
// above them), whose repetition is not depth.
SeparationBand FindSeparationBand(const Planes8 &image, int threads);


}  // namespace vbdecode
