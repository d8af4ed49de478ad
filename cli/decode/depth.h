// The effect's viewing geometry seen from the decoder: separations of a period, the period of separations, depth.
#pragma once

#include "cli/decode/period.h"

#include <vector>

namespace vbdecode {

// The separations, in output pixels, of luminance 0 (the far plane) and 255 (the near one) for a picture
// `width` pixels wide made at `period`, `oversampling` and in the given mode; far_sep is 0 when the picture is
// narrower than one repetition.
struct PlaneSeparations {
    double far_sep = 0.0, near_sep = 0.0;
};
PlaneSeparations SeparationsOfPeriod(int width, double period, int oversampling, bool convergence);

// Whether the band of separations a picture shows fits the range of separations of `period` in convergence
// better than in divergence: the one that holds more of the band and leaves less of it outside.
bool BandFitsConvergence(const SeparationBand &band, int width, double period, int oversampling);

// The periods the separations found allow (negative ones are ignored), and the one taken. A period allows them
// when its range of separations, from luminance 0 to 255, holds them all past the first and last 2 % of strays.
// Only a depth map that spans the whole range of luminance pins the period (`sure`: the range is a few percent
// of the period wide; the period taken is a plateau at the far plane within it, else its middle); any other
// leaves a range of them, each giving the same depth up to a gentle bend that an affine map nearly absorbs. The
// period taken is then the one whose far plane holds a plateau of separations (a background, taken for the far
// plane); else, where `background` says the picture shows its background at the far end of its separations
// (along its border), the one whose far plane is the farthest depth seen; else the middle of the range. Where
// no period allows them all (a picture made with other geometry), the farthest depth seen is taken for the far
// plane. Zero when no period of the effect fits.
struct PeriodFit {
    int period = 0;
    bool sure = false;
    int lo = 0, hi = 0;       // the periods allowed; both 0 when none allows every separation found
    bool background = false;  // the period taken puts the background (a plateau, or the far end) at the far plane
};
PeriodFit FitPeriod(const std::vector<float> &separations, int width, int oversampling, bool convergence,
                    bool background = false);
// The same from the separations found already sorted (far_end.h's SortedSeparations).
PeriodFit FitPeriodOfSorted(const std::vector<float> &sorted, int width, int oversampling, bool convergence,
                            bool background = false);

// Luminance 0..255 (fractional) of each separation at `period`, clamped to the effect's depth range; -1 where
// the separation is negative (none found).
std::vector<float> LuminanceOfSeparations(const std::vector<float> &separations, int width, double period,
                                          int oversampling, bool convergence);

// The same one separation at a time, for a caller that puts the luminances straight where they go.
class LuminanceOfSeparation {
public:
    LuminanceOfSeparation(int width, double period, int oversampling, bool convergence);
    float operator()(float separation) const;

private:
    double E_ = 0.0, D_ = 0.0, Zfar_ = 0.0, R_ = 1.0;
    bool convergence_ = false;
};

}  // namespace vbdecode
