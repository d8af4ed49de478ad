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

// The whole period whose far plane best fits the separations found (negative ones are ignored): the one whose
// luminance 0 gathers the most separations within half a pixel, with hardly any beyond it; `sure` when that
// plateau holds a fair share of them (a background at the far plane), else the far end is only the farthest
// depth seen and the period a guess. Zero when no period of the effect fits.
struct PeriodFit {
    int period = 0;
    bool sure = false;
};
PeriodFit FitPeriod(const std::vector<float> &separations, int width, int oversampling, bool convergence);

// Luminance 0..255 (fractional) of each separation at `period`, clamped to the effect's depth range; -1 where
// the separation is negative (none found).
std::vector<float> LuminanceOfSeparations(const std::vector<float> &separations, int width, double period,
                                          int oversampling, bool convergence);

}  // namespace vbdecode
