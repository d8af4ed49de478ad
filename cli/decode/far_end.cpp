// The far end of a stereogram's separations, told by the plateau of its background and the depth along its border.
#include "cli/decode/far_end.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vbdecode {
namespace {

// A depth-like position 0..1 of a separation between the nearest and farthest seen. The effect's separation is
// s = E Z / (D + Z) with D = 8 E and Z from 5 to 9 units, whichever the mode, so Z grows as s / (k - s) with
// k = E: the largest one seen stands for 9 units, which puts E at 29 / 9 of it. Judged in depth rather than in
// separations, an even spread of depth does not crowd at the large separations and look like a background there.
struct DepthScale {
    double k = 0.0, z_lo = 0.0, z_hi = 1.0;
    DepthScale(double s_lo, double s_hi) : k(s_hi * 29.0 / 9.0), z_lo(depth(s_lo)), z_hi(depth(s_hi)) {}
    double depth(double s) const { return s / std::max(1e-6, k - s); }
    double position(double s) const { return (depth(s) - z_lo) / std::max(1e-9, z_hi - z_lo); }
};

// The range of separations past the strays: the first and the last `share` left out. False where that leaves
// one depth.
bool robustRange(const std::vector<float> &sorted, double share, double *lo, double *hi) {
    if (sorted.size() < 16) return false;
    const std::size_t cut = std::size_t(double(sorted.size()) * share);
    *lo = sorted[cut], *hi = sorted[sorted.size() - 1 - cut];
    return *hi - *lo > 1.0;
}

// The most separations within a pixel of one another that leave at most 5 % of all beyond them at the low end
// (or the high end): a plateau of depth there, as a share of all, and where its window starts.
struct Plateau {
    double share = 0.0;
    float from = 0.0f;
};
Plateau endPlateau(const std::vector<float> &sorted, bool high) {
    const std::size_t n = sorted.size(), reach = n / 20;
    std::size_t best = 0;
    Plateau p;
    // Each window's ends (the first value not below its start, the first above its end) move one way as the start
    // does, upward from the low end and downward from the high one: walked to, not searched for afresh.
    auto first = sorted.begin(), last = sorted.begin();
    for (std::size_t k = 0; k <= reach && k < n; ++k) {
        const float start = high ? sorted[n - 1 - k] - 1.0f : sorted[k], end = start + 1.0f;
        if (k == 0) {
            first = std::lower_bound(sorted.begin(), sorted.end(), start);
            last = std::upper_bound(sorted.begin(), sorted.end(), end);
        } else if (high) {
            while (first != sorted.begin() && !(*(first - 1) < start)) --first;
            while (last != sorted.begin() && end < *(last - 1)) --last;
        } else {
            while (first != sorted.end() && *first < start) ++first;
            while (last != sorted.end() && !(end < *last)) ++last;
        }
        if (std::size_t(last - first) > best) best = std::size_t(last - first), p.from = start;
    }
    p.share = double(best) / double(n);
    return p;
}

// -1..1, positive where the large separations are far: a plateau at one end that holds a fair share of the
// picture (an even spread of depth puts a few percent within a pixel), the other end holding much less. Where
// one depth holds nearly all of the picture, the plateau is both ends' at once: the rest of the depth, however
// little, lies on its near side.
double plateauEvidence(const std::vector<float> &sorted) {
    const Plateau low = endPlateau(sorted, false), high = endPlateau(sorted, true);
    const double big = std::max(low.share, high.share);
    const double plateau = std::clamp((big - 0.1) / 0.2, 0.0, 1.0);
    if (plateau <= 0.0) return 0.0;
    double far_high = high.share, far_low = low.share;  // the evidence for either end being far
    if (std::fabs(high.from - low.from) < 1.5f) {
        const Plateau &one = high.share >= low.share ? high : low;
        const auto n = double(sorted.size());
        far_high = double(std::lower_bound(sorted.begin(), sorted.end(), one.from - 0.5f) - sorted.begin()) / n;
        far_low = double(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), one.from + 1.5f)) / n;
        if (std::max(far_high, far_low) < 0.005) return 0.0;  // one depth and strays: nothing to tell
    }
    return (far_high >= far_low ? 1.0 : -1.0) * plateau * std::fabs(far_high - far_low) / (far_high + far_low);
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

}  // namespace

std::vector<float> SortedSeparations(const std::vector<float> &separations) {
    // Positive floats order as their bit patterns do: sorted as 32-bit integers, 11 bits a pass, three passes
    // over a picture's millions of separations in place of a comparison sort's twenty-odd. One reading counts
    // every pass's digits; the first pass that moves anything reads the separations themselves.
    constexpr int kBits = 11, kPasses = 3;
    constexpr std::uint32_t kMask = (1u << kBits) - 1;
    auto key = [](float v) {
        std::uint32_t k;
        std::memcpy(&k, &v, sizeof k);
        return k;
    };
    std::vector<std::size_t> start(std::size_t(kPasses) * (kMask + 2), 0);
    std::size_t found = 0;
    for (float v : separations)
        if (v > 0.0f) {
            ++found;
            for (int pass = 0; pass < kPasses; ++pass)
                ++start[std::size_t(pass) * (kMask + 2) + ((key(v) >> (pass * kBits)) & kMask) + 1];
        }
    std::vector<float> sorted(found), other(found);
    bool filled = false;  // whether `sorted` holds the separations found yet
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t *at = &start[std::size_t(pass) * (kMask + 2)];
        // Where every value has the same digit here, this pass would keep the order as it is.
        if (std::find(at, at + kMask + 2, found) != at + kMask + 2) continue;
        for (std::size_t d = 0; d <= kMask; ++d) at[d + 1] += at[d];
        const int shift = pass * kBits;
        if (!filled) {
            for (float v : separations)
                if (v > 0.0f) sorted[at[(key(v) >> shift) & kMask]++] = v;
            filled = true;
            continue;
        }
        for (float v : sorted) other[at[(key(v) >> shift) & kMask]++] = v;
        sorted.swap(other);
    }
    if (!filled) std::copy_if(separations.begin(), separations.end(), sorted.begin(), [](float v) { return v > 0.0f; });
    return sorted;
}

ModeGuess GuessFarEnd(const std::vector<float> &separations) {
    const std::vector<float> sorted = SortedSeparations(separations);
    if (sorted.size() < 16) return ModeGuess{};
    return guessOf(plateauEvidence(sorted));
}

ModeGuess GuessFarEndOfPicture(const std::vector<float> &separations, int width) {
    return GuessFarEndOfPicture(separations, SortedSeparations(separations), width);
}

ModeGuess GuessFarEndOfPicture(const std::vector<float> &separations, const std::vector<float> &sorted, int width) {
    if (sorted.size() < 16) return ModeGuess{};
    double lo = 0.0, hi = 0.0;
    const double plateau = plateauEvidence(sorted);
    const double border = robustRange(sorted, 0.05, &lo, &hi) ? borderEvidence(separations, width, DepthScale(lo, hi)) : 0.0;
    return guessOf(plateau + border);
}

}  // namespace vbdecode
