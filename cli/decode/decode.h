// Recovering a depth map from a finished stereogram: where the picture repeats, and at what distance.
#pragma once

#include "cli/decode/planes.h"
#include "cli/pictures/picture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vbcli {

enum class ViewingMode { kFind, kDivergence, kConvergence };

struct DecodeOptions {
    double period = 0.0;                  // the repetition period it was made with; 0 to find it from the picture
    ViewingMode mode = ViewingMode::kFind;  // the viewing mode it was made for, or found from the picture
    int oversampling = 4;                 // only matters where it changes the geometry (very wide pictures)
    int threads = 0;                      // rows matched at once; 0: every core
    vbdecode::RowProgress progress;       // told the rows matched so far; may be empty
};

struct DecodeResult {
    // Grey + alpha, the grey a luminance 0..255 scaled to 0..1 (fractional where the match was sub-pixel);
    // alpha 0 where nothing was decoded (no repetition found, and no gap filled).
    Picture depth;
    // Per pixel, the separation found in pixels (sub-pixel), or a negative value where none was found. Short gaps
    // between matches along a slope, where the picture holds no pair, are filled in a straight line.
    std::vector<float> separation;
    double period = 0.0;  // the period used
    bool period_estimated = false;
    bool period_sure = true;  // found from a plateau at the far plane, not only from the farthest depth seen
    int period_lo = 0, period_hi = 0;  // found: the periods the separations allow (0 when none allows them all)
    bool period_background = false;    // found: the period puts the background (a plateau, or the far end) far
    bool convergence = false;
    bool mode_estimated = false;
    double mode_sureness = 1.0;  // 0..1: how clearly the separations crowd at one end
    bool looks_inverted = false;  // the mode was given, and the separations crowd at the end it calls near
    double near_sep = 0.0, far_sep = 0.0;  // the separations of luminance 255 and 0 at the period and mode used
    bool stripes = false;                  // every row repeats the one above it: nothing decoded
    std::int64_t stereogram_pixels = 0;    // opaque pixels: the picture's own, which the share counts
    double decoded_share = 0.0;            // share of those decoded, 0..1: matched with confidence, or filled
    double filled_share = 0.0;             // share of those filled in short gaps between matches, 0..1
};

// Finds the period and viewing mode where they are not given (cli/decode/period.h), matches every row's pixel
// pairs (cli/decode/matching.h), fills short gaps between matches along slopes (cli/decode/gaps.h), and turns the
// separations back into depth with the effect's own geometry.
// Noise and plain pictures decode to nearly nothing. Throws std::invalid_argument when the picture is too small
// to hold one period or, with the period to be found, shows no repetition.
DecodeResult DecodeStereogram(const Picture &stereogram, const DecodeOptions &options);
// The same for a picture as its file held it, which is let go once the decoder has made its planes of it.
DecodeResult DecodeStereogram(LoadedPicture &&stereogram, const DecodeOptions &options);

// The memory the second DecodeStereogram takes at its most, in bytes, for a picture of that size on `threads`
// threads, the picture itself as read (as floats, which is the most it can take) included.
std::uint64_t EstimateDecodeBytes(int width, int height, int channels, int threads);

}  // namespace vbcli
