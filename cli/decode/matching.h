// Finding, for every pixel of a stereogram, the separation at which the picture repeats around it.
#pragma once

#include "cli/decode/planes.h"

#include <vector>

namespace vbdecode {

struct MatchOptions {
    int smin = 0, smax = 0;  // the separations searched, in pixels, smin >= 1
    int threads = 0;         // 0: every core
    RowProgress progress;    // may be empty
};

// Per pixel the separation, between whole pixels, of the pair of pixels centred on it that carry the same
// colour, or a negative value where the picture does not clearly repeat there. Each row is matched on its own:
// a pixel's cost at a separation is the colour difference of its pair summed over it and the rows above and
// below; costs are gathered along the row from both sides with a penalty for every change of separation (a
// small one for a change of one pixel, which slopes make, a larger one for a jump), as semi-global matching
// does in one dimension. A pixel is kept when the pairs chosen around it match much better than the picture's
// typical pair does, which noise and plain pictures never do.
std::vector<float> MatchRows(const Planes8 &image, const MatchOptions &options);

}  // namespace vbdecode
