// A steep slope leaves short gaps between the pixels it decodes: where the separation changes fast, the effect
// ties some pixels to no partner (a pair that collides with a narrower one is not tied), so that nothing in the
// picture repeats around them, while the pixels either side carry the slope.
#include "cli/decode/gaps.h"

#include <cmath>
#include <cstddef>

namespace vbdecode {

static_assert(kFillRun >= 2, "a run's slope takes two pixels");

std::vector<std::uint8_t> FillShortGaps(std::vector<float> &separation, int width) {
    std::vector<std::uint8_t> filled(separation.size(), 0);
    if (width <= 0) return filled;
    for (std::size_t start = 0; start + std::size_t(width) <= separation.size(); start += std::size_t(width)) {
        float *row = separation.data() + start;
        // Whether the kFillRun pixels from `from` on, `step` apart, are all inside the row and decoded.
        auto decodedRun = [&](int from, int step) {
            for (int k = 0; k < kFillRun; ++k, from += step)
                if (from < 0 || from >= width || row[from] < 0.0f) return false;
            return true;
        };
        for (int x = 0; x < width;) {
            if (row[x] >= 0.0f) {
                ++x;
                continue;
            }
            const int gap = x;
            while (x < width && row[x] < 0.0f) ++x;
            const int n = x - gap;
            if (n > kFillGap || !decodedRun(gap - 1, -1) || !decodedRun(x, 1)) continue;
            const float a = row[gap - 1], b = row[x];
            const float across = (b - a) / float(n + 1);
            const float before = (a - row[gap - kFillRun]) / float(kFillRun - 1);
            const float after = (row[x + kFillRun - 1] - b) / float(kFillRun - 1);
            if (std::fabs(across) > kFillSlope || std::fabs(before - across) > kFillAgree ||
                std::fabs(after - across) > kFillAgree)
                continue;
            for (int k = 0; k < n; ++k) {
                row[gap + k] = a + (b - a) * float(k + 1) / float(n + 1);
                filled[start + std::size_t(gap + k)] = 1;
            }
        }
    }
    return filled;
}

}  // namespace vbdecode
