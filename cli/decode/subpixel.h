// Between whole pixels, and kept only where neighbours agree: the second and third looks at the matcher's rows.
#pragma once

#include "cli/decode/planes.h"

#include <cstdint>
#include <vector>

namespace vbdecode {

// Marks a pixel whose pairs at s - 1 .. s + 1 leave the row, or that has no whole separation: it is not refined.
constexpr std::uint16_t kNotRefined = 0xFFFF;

// For row y whose whole separations are `whole` (negative: none), per pixel x with separation s the plain colour
// differences (not the half-pixel tolerant ones, which are flat there) of the pairs at s - 1, s and s + 1 centred
// on each pixel of x - 5 .. x + 5, summed: sums[3x .. 3x + 2], or kNotRefined in sums[3x]. With `grey` (the
// image's three colours are one, IsGrey) the first colour is differenced and counted three times.
void RefineSums(const Planes8 &image, bool grey, int y, const float *whole, std::uint16_t *sums);

// The separation between whole pixels of pixel (x, y), whole separation s, from the sums of RefineSums of the rows
// within two that chose the same s (a row at another depth would pull the estimate its way).
float RefinedSeparation(const float *whole, const std::uint16_t *sums, int w, int h, int x, int y);

// Whether each pixel of a row agrees, within a tolerance, with the median of the pixels found around it (7 columns
// of three rows): a whole separation that stands alone is a chance match, as occlusions beside depth jumps make; a
// refined one that strays is a V that noise shifted. Holds its scratch rows, made once.
class Agreement {
public:
    explicit Agreement(int width);
    // keep[x] = 1 where pixel (x, y) of `in` (w x h, negative: none) is found and agrees, else 0.
    void Row(const float *in, int h, int y, float tolerance, std::uint8_t *keep);

private:
    int w_;
    std::vector<float> padded_, low_, high_;  // a row with a margin of nothing; the centre row's bounds
    std::vector<int> n_, below_, above_;
};

// The tolerances, in pixels of separation. A refined separation is kept within three quarters of a pixel of its
// neighbours' median: half a pixel lost 3 to 5 pixels in a hundred on ramps and rolling terrain, whose refined
// neighbours spread wider. The cost, measured: about one decoded pixel in a hundred lands 3 to 12 levels of depth
// off instead of within 3.
constexpr float kAgreeWhole = 1.5f, kAgreeRefined = 0.75f;

}  // namespace vbdecode
