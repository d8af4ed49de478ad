// The far end of a stereogram's separations, told by the plateau of its background and the depth along its border.
#include "cli/decode/far_end.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace vbdecode {
namespace {

// A depth-like position 0..1 of a separation between the nearest and farthest seen. The effect's separation is
// s = E Z / (D + Z) with D = 8 E and Z from 5 to 9 units, whichever the mode, so Z grows as s / (k - s) with
// k = E: the farthest one seen stands for 9 units, which puts E at 29 / 9 of it. Judged in depth rather than in
// separations, an even spread of depth does not crowd at the large separations and look like a background there.
struct DepthScale {
    double k = 0.0, z_lo = 0.0, z_hi = 1.0;
    DepthScale(double s_lo, double s_hi) : k(s_hi * 29.0 / 9.0), z_lo(depth(s_lo)), z_hi(depth(s_hi)) {}
    double depth(double s) const { return s / std::max(1e-6, k - s); }
    double position(double s) const { return (depth(s) - z_lo) / std::max(1e-9, z_hi - z_lo); }
};

// The range of separations past the strays: the first and the last `share` left out. False for one depth, where
// nothing tells near from far.
bool robustRange(const std::vector<float> &sorted, double share, double *lo, double *hi) {
    if (sorted.size() < 16) return false;
    const std::size_t cut = std::size_t(double(sorted.size()) * share);
    *lo = sorted[cut], *hi = sorted[sorted.size() - 1 - cut];
    return *hi - *lo > 1.0;
}

// The most separations within a pixel of one another that leave at most 5 % of all beyond them at the low end
// (or the high end): a plateau of depth there.
double endPlateau(const std::vector<float> &sorted, bool high) {
    const std::size_t n = sorted.size(), reach = n / 20;
    std::size_t best = 0;
    for (std::size_t k = 0; k <= reach && k < n; ++k) {
        if (high) {
            const std::size_t j = n - 1 - k;
            const std::size_t from = std::size_t(std::lower_bound(sorted.begin(), sorted.end(), sorted[j] - 1.0f) - sorted.begin());
            best = std::max(best, j + 1 - from);
        } else {
            const std::size_t to = std::size_t(std::upper_bound(sorted.begin(), sorted.end(), sorted[k] + 1.0f) - sorted.begin());
            best = std::max(best, to - k);
        }
    }
    return double(best) / double(n);
}

// -1..1, positive where the large separations are far: a plateau at one end that holds a fair share of the
// picture (an even spread of depth puts a few percent within a pixel), the other end holding much less.
double plateauEvidence(const std::vector<float> &sorted) {
    const double low = endPlateau(sorted, false), high = endPlateau(sorted, true);
    const double big = std::max(low, high), small = std::min(low, high);
    if (big <= 0.0) return 0.0;
    const double plateau = std::clamp((big - 0.1) / 0.2, 0.0, 1.0), contrast = (big - small) / (big + small);
    return (high >= low ? 1.0 : -1.0) * plateau * contrast;
}

// -1..1, positive where the border lies at the large separations: each row's three outermost decoded pixels on
// either side (where they lie within a quarter of the width of its edge), and the top and bottom rows; their
// share in the fifth of the depth scale (between the separations' 5 % and 95 % points) at either end.
double borderEvidence(const std::vector<float> &separations, int width, const DepthScale &scale) {
    if (width <= 0) return 0.0;
    const std::size_t w = std::size_t(width), rows = separations.size() / w;
    if (rows == 0) return 0.0;
    std::vector<float> border;
    auto take = [&](std::size_t y, std::size_t x) {
        const float v = separations[y * w + x];
        if (v > 0.0f) border.push_back(v);
        return v > 0.0f;
    };
    for (std::size_t y = 0; y < rows; ++y) {
        if (y == 0 || y + 1 == rows) {
            for (std::size_t x = 0; x < w; ++x) take(y, x);
            continue;
        }
        for (std::size_t x = 0, got = 0; x < w / 4 && got < 3; ++x) got += take(y, x) ? 1u : 0u;
        for (std::size_t x = w, got = 0; x > w - w / 4 && got < 3; --x) got += take(y, x - 1) ? 1u : 0u;
    }
    if (border.size() < 16) return 0.0;
    std::size_t low = 0, high = 0;
    for (float v : border) {
        const double t = scale.position(v);
        low += t <= 0.2 ? 1u : 0u;
        high += t >= 0.8 ? 1u : 0u;
    }
    return (double(high) - double(low)) / double(border.size());
}

ModeGuess guessOf(double evidence) {
    ModeGuess guess;
    guess.far_is_high = evidence >= 0.0 || std::fabs(evidence) < kModeSure;
    guess.sureness = std::min(1.0, std::fabs(evidence));
    return guess;
}

std::vector<float> sortedSeparations(const std::vector<float> &separations) {
    std::vector<float> sorted;
    for (float v : separations)
        if (v > 0.0f) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

}  // namespace

ModeGuess GuessFarEnd(const std::vector<float> &separations) {
    const std::vector<float> sorted = sortedSeparations(separations);
    double lo = 0.0, hi = 0.0;
    if (!robustRange(sorted, 0.01, &lo, &hi)) return ModeGuess{};
    return guessOf(plateauEvidence(sorted));
}

ModeGuess GuessFarEndOfPicture(const std::vector<float> &separations, int width) {
    const std::vector<float> sorted = sortedSeparations(separations);
    double lo = 0.0, hi = 0.0;
    if (!robustRange(sorted, 0.01, &lo, &hi)) return ModeGuess{};
    const double plateau = plateauEvidence(sorted);
    const double border = robustRange(sorted, 0.05, &lo, &hi) ? borderEvidence(separations, width, DepthScale(lo, hi)) : 0.0;
    if (const char *dbg = std::getenv("VB_DEBUG_FAR")) (void)dbg, std::fprintf(stderr, "far: plateau %.3f border %.3f\n", plateau, border);
    return guessOf(plateau + border);
}

}  // namespace vbdecode
