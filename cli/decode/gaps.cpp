// A steep slope leaves short gaps between the pixels it decodes: where the separation changes fast, the effect
// ties some pixels to no partner (a pair that collides with a narrower one is not tied), so that nothing in the
// picture repeats around them, while the pixels either side carry the slope.
#include "cli/decode/gaps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vbdecode {
namespace {

static_assert(kFillRun >= 2, "a run's slope takes two pixels");

// Whether the gap [gap, end) of a row may be filled: its ends decoded, the slope across it gentle, runs either side
// that follow it where it is long, and no jump nearby.
bool fillable(const float *row, int width, int gap, int end) {
    const int n = end - gap;
    if (n > kFillGap || gap < 1 || end >= width) return false;
    const float a = row[gap - 1], b = row[end], across = (b - a) / float(n + 1);
    if (std::fabs(across) > kFillSlope) return false;
    if (n > kShortGap) {
        if (gap < kFillRun || end + kFillRun > width) return false;
        for (int k = 1; k < kFillRun; ++k)
            if (row[gap - 1 - k] < 0.0f || row[end + k] < 0.0f) return false;
        const float before = (a - row[gap - kFillRun]) / float(kFillRun - 1);
        const float after = (row[end + kFillRun - 1] - b) / float(kFillRun - 1);
        if (std::fabs(before - across) > kFillAgree || std::fabs(after - across) > kFillAgree) return false;
    }
    int previous = -1;
    for (int i = std::max(0, gap - kJumpReach); i < std::min(width, end + kJumpReach); ++i) {
        if (row[i] < 0.0f) continue;
        if (previous >= 0 && std::fabs(row[i] - row[previous]) > kFillSlope * float(i - previous) + 1.0f) return false;
        previous = i;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> FillShortGaps(std::vector<float> &separation, int width) {
    std::vector<std::uint8_t> filled(separation.size(), 0);
    if (width <= 0) return filled;
    for (std::size_t start = 0; start + std::size_t(width) <= separation.size(); start += std::size_t(width)) {
        float *row = separation.data() + start;
        for (int x = 0; x < width;) {
            if (row[x] >= 0.0f) {
                ++x;
                continue;
            }
            const int gap = x;
            while (x < width && row[x] < 0.0f) ++x;
            if (!fillable(row, width, gap, x)) continue;
            const float a = row[gap - 1], b = row[x];
            const int n = x - gap;
            for (int k = 0; k < n; ++k) {
                row[gap + k] = a + (b - a) * float(k + 1) / float(n + 1);
                filled[start + std::size_t(gap + k)] = 1;
            }
        }
    }
    return filled;
}

}  // namespace vbdecode
