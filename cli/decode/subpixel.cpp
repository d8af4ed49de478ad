// The sub-pixel placement of the whole separations found, and the agreement with neighbours that keeps them.
#include "cli/decode/subpixel.h"

#include "cli/decode/vector_clones.h"

#include <algorithm>
#include <cstdlib>

namespace vbdecode {
namespace {

// Half the run of pixels whose costs at neighbouring separations place the match between whole pixels.
constexpr int kRefineHalf = 5;
constexpr int kRefineRows = 2;  // and rows above and below
constexpr int kAgreeHalfWidth = 3;

// The plain colour difference of the pair at separation t centred on pixel i (valid pairs only); in a grey row,
// one colour's counted three times.
template <bool kGrey>
inline std::uint32_t plainDifference(const std::uint8_t *const v[3], int i, int t) {
    const int p = i - (t + 1) / 2;
    if (kGrey) return std::uint32_t(3 * std::abs(v[0][p] - v[0][p + t]));
    return std::uint32_t(std::abs(v[0][p] - v[0][p + t]) + std::abs(v[1][p] - v[1][p + t]) + std::abs(v[2][p] - v[2][p + t]));
}

template <bool kGrey>
void refineSums(const Planes8 &img, int y, const float *whole, std::uint16_t *sums) {
    const int w = img.width;
    const std::uint8_t *const v[3] = {img.row(0, y), img.row(1, y), img.row(2, y)};
    std::uint32_t acc[3] = {0, 0, 0};
    int running = -1;  // acc[j]: the window of pixel x - 1 at running - 1 + j, unless running is -1
    for (int x = 0; x < w; ++x) {
        std::uint16_t *out = sums + 3 * std::size_t(x);
        const int s = whole[x] >= 0.0f ? int(whole[x]) : -1;
        const int a = std::max(0, x - kRefineHalf), b = std::min(w - 1, x + kRefineHalf);
        // Every pair of the window at s - 1 .. s + 1 must lie in the row: its first at the narrowest, its last
        // at the widest separation are the ones that could leave it.
        if (s - 1 < 1 || a - (s + 2) / 2 < 0 || b + (s + 1) / 2 >= w) {
            out[0] = kNotRefined;
            running = -1;
            continue;
        }
        // A shift the window of pixel x - 1 summed (the separations along a slope differ by one) moves on by a
        // pixel; another is summed afresh.
        std::uint32_t next[3];
        for (int j = 0; j < 3; ++j) {
            const int t = s - 1 + j, before = t - running + 1;
            if (running >= 0 && before >= 0 && before <= 2) {
                next[j] = acc[before];
                if (x + kRefineHalf < w) next[j] += plainDifference<kGrey>(v, x + kRefineHalf, t);
                if (x - kRefineHalf - 1 >= 0) next[j] -= plainDifference<kGrey>(v, x - kRefineHalf - 1, t);
            } else {
                next[j] = 0;
                for (int i = a; i <= b; ++i) next[j] += plainDifference<kGrey>(v, i, t);
            }
        }
        std::copy(next, next + 3, acc);
        running = s;
        for (int j = 0; j < 3; ++j) out[j] = std::uint16_t(acc[j]);
    }
}

}  // namespace

void RefineSums(const Planes8 &img, bool grey, int y, const float *whole, std::uint16_t *sums) {
    if (grey) refineSums<true>(img, y, whole, sums);
    else refineSums<false>(img, y, whole, sums);
}

// The plain differences at s - 1 .. s + 1 outline a V whose tip is the true separation. Within a pixel of the tip
// the V is straight and its floor about nothing, so the tip divides the way from s to its cheaper neighbour in the
// ratio of their costs; an exact whole-pixel match (no oversampling) stays whole.
float RefinedSeparation(const float *whole, const std::uint16_t *sums, int w, int h, int x, int y) {
    const std::size_t at = std::size_t(y) * std::size_t(w) + std::size_t(x);
    const float s = whole[at];
    if (sums[3 * at] == kNotRefined) return s;
    std::uint32_t cost[3] = {0, 0, 0};
    for (int r = std::max(0, y - kRefineRows); r <= std::min(h - 1, y + kRefineRows); ++r) {
        const std::size_t i = std::size_t(r) * std::size_t(w) + std::size_t(x);
        if (whole[i] != s) continue;
        for (int j = 0; j < 3; ++j) cost[j] += sums[3 * i + std::size_t(j)];
    }
    const std::uint32_t near = std::min(cost[0], cost[2]);
    if (cost[1] + near == 0) return s;
    const float t = float(cost[1]) / float(cost[1] + near);
    return s + (cost[2] <= cost[0] ? t : -t);
}

Agreement::Agreement(int width)
    : w_(width), padded_(std::size_t(width + 2 * kAgreeHalfWidth), -1.0f), low_(std::size_t(width)),
      high_(std::size_t(width)), n_(std::size_t(width)), below_(std::size_t(width)), above_(std::size_t(width)) {}

namespace {

// For each pixel x of the centre row (bounds lo[x] .. hi[x]), the pixels found among the 7 columns around it in row
// u (padded by kAgreeHalfWidth either side), and how many of them lie below and above the bounds, added up.
VB_DECODE_VECTOR_CLONES void countAgreement(const float *__restrict u, const float *__restrict lo,
                                            const float *__restrict hi, std::size_t w, int *__restrict n,
                                            int *__restrict below, int *__restrict above) {
    for (std::size_t x = 0; x < w; ++x) {
        int found = 0, under = 0, over = 0;
        for (int dx = 0; dx <= 2 * kAgreeHalfWidth; ++dx) {
            const float v = u[x + std::size_t(dx)];
            const int here = v >= 0.0f;
            found += here;
            under += here & (v < lo[x]);
            over += here & (v > hi[x]);
        }
        n[x] += found, below[x] += under, above[x] += over;
    }
}

}  // namespace

// The median (the element at n / 2 of the n found, sorted) lies within the tolerance of a pixel's value exactly
// when at most n / 2 of them lie below the tolerance and at most n - 1 - n / 2 above it: counted, not sorted, for
// the whole row at once.
void Agreement::Row(const float *in, int h, int y, float tolerance, std::uint8_t *keep) {
    const std::size_t w = std::size_t(w_);
    const float *centre = &in[std::size_t(y) * w];
    float *lo = low_.data(), *hi = high_.data();
    for (std::size_t x = 0; x < w; ++x) lo[x] = centre[x] - tolerance, hi[x] = centre[x] + tolerance;
    int *n = n_.data(), *below = below_.data(), *above = above_.data();
    std::fill(n_.begin(), n_.end(), 0), std::fill(below_.begin(), below_.end(), 0), std::fill(above_.begin(), above_.end(), 0);
    for (int r = std::max(0, y - 1); r <= std::min(h - 1, y + 1); ++r) {
        std::copy_n(&in[std::size_t(r) * w], w, padded_.begin() + kAgreeHalfWidth);
        countAgreement(padded_.data(), lo, hi, w, n, below, above);
    }
    for (std::size_t x = 0; x < w; ++x)
        keep[x] = centre[x] >= 0.0f && n[x] >= 6 && below[x] <= n[x] / 2 && above[x] <= n[x] - 1 - n[x] / 2;
}

}  // namespace vbdecode
