// Row-by-row matching of a stereogram's pixel pairs: integer costs, gathered along each row from both sides.
#include "cli/decode/matching.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vbdecode {
namespace {

using u16 = std::uint16_t;

// A pair that touches a transparent pixel costs what the most different colours cost (values doubled).
constexpr u16 kMismatch = 3 * 510;
// Sentinels beside each pixel's costs: never the cheapest, and far from overflowing 16 bits once a penalty is
// added (costs stay below 3 rows x 1530 plus the jump penalty).
constexpr u16 kWall = 0x3FFF;
// Half the run of pixels, along the chosen separations, whose costs judge a pixel's match.
constexpr int kJudgeHalf = 4;
// A pixel's match counts when its run's cost is below this share of what a typical pair costs there.
constexpr int kJudgeNumerator = 1, kJudgeDenominator = 3;
// A pixel's match is unique when its window's cost is below this share of the best rival separation's.
constexpr int kUniqueNumerator = 4, kUniqueDenominator = 5;
// A pixel's run must also cost less than this share of what its pixels differ from those kSelfDistance along.
constexpr int kSelfDistance = 3;
constexpr int kSelfNumerator = 1, kSelfDenominator = 3;
// The most the separations along a run may spread (in pixels) and still be taken for a slope, not a jump.
constexpr int kSlopeSpan = 4;
// Half the run of pixels whose costs at neighbouring separations place the match between whole pixels.
constexpr int kRefineHalf = 5;
constexpr int kRefineRows = 2;  // and rows above and below

class RowMatcher {
public:
    RowMatcher(const Planes8 &image, int smin, int smax)
        : img_(image), w_(image.width), smin_(smin), count_(smax - smin + 1), stride_(count_ + 2) {
        for (auto &d : diff_) d.assign(std::size_t(count_) * std::size_t(w_), kMismatch);
        for (int c = 0; c < 3; ++c) value_[c].resize(std::size_t(w_)), low_[c].resize(std::size_t(w_)), high_[c].resize(std::size_t(w_));
        sum_.resize(std::size_t(w_));
        cost_.assign(std::size_t(w_) * std::size_t(stride_), kWall);
        forward_.assign(std::size_t(w_) * std::size_t(stride_), kWall);
        back_[0].assign(std::size_t(stride_), kWall);
        back_[1].assign(std::size_t(stride_), kWall);
        typical_.resize(std::size_t(w_));
        self_.resize(std::size_t(w_));
        best_.resize(std::size_t(w_));
        window_.resize(std::size_t(count_));
    }

    // The separations of row y into out[0..width).
    void Match(int y, float *out) {
        gatherCosts(y);
        aggregate();
        judge(out);
    }

private:
    // Differences of row r between p and p + s, for every s: [(s - smin) * width + p], p + s < width. Each colour
    // differs by how far one pixel's value lies outside the values the other's row takes within half a pixel of it
    // (linearly interpolated), taking the smaller of the two ways round (Birchfield and Tomasi's measure): pairs
    // whose separation falls between whole pixels, as oversampling and blur make them, still cost about nothing.
    // All values are doubled so that the half-way values stay whole.
    const u16 *rowDifferences(int r) {
        const int slot = r % 3;
        if (cached_[slot] == r) return diff_[slot].data();
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t *v = img_.row(c, r);
            u16 *val = value_[c].data(), *lo = low_[c].data(), *hi = high_[c].data();
            for (int x = 0; x < w_; ++x) {
                const int here = 2 * v[x];
                const int left = x > 0 ? v[x - 1] + v[x] : here, right = x + 1 < w_ ? v[x] + v[x + 1] : here;
                val[x] = u16(here);
                lo[x] = u16(std::min({here, left, right}));
                hi[x] = u16(std::max({here, left, right}));
            }
        }
        const std::uint8_t *op = img_.opaqueRow(r);
        for (int k = 0; k < count_; ++k) {
            const int s = smin_ + k, n = w_ - s;
            u16 *d = diff_[slot].data() + std::size_t(k) * std::size_t(w_);
            for (int p = 0; p < n; ++p) d[p] = 0;
            for (int c = 0; c < 3; ++c) {
                const u16 *val = value_[c].data(), *lo = low_[c].data(), *hi = high_[c].data();
                for (int p = 0; p < n; ++p) {
                    const int a = val[p], b = val[p + s];
                    const int ab = std::max({0, a - hi[p + s], lo[p + s] - a});
                    const int ba = std::max({0, b - hi[p], lo[p] - b});
                    d[p] = u16(d[p] + std::min(ab, ba));
                }
            }
            if (img_.any_transparent)
                for (int p = 0; p < n; ++p)
                    if (!op[p] || !op[p + s]) d[p] = kMismatch;
        }
        cached_[slot] = r;
        return diff_[slot].data();
    }

    // cost_[x * stride + 1 + k]: the difference of the pair centred on x at separation smin + k, summed over the
    // rows y - 1 .. y + 1 (the edge row counted twice at the picture's top and bottom). The pair (p, p + s) is
    // centred on p + (s + 1) / 2, where the effect places the left pixel of a tie. Pairs that leave the row get the
    // row's typical cost, so that they neither attract the path nor push it away.
    void gatherCosts(int y) {
        const int h = img_.height;
        const u16 *rows[3] = {rowDifferences(std::max(0, y - 1)), rowDifferences(y), rowDifferences(std::min(h - 1, y + 1))};
        std::uint64_t total = 0, cells = 0;
        std::fill(typical_.begin(), typical_.end(), 0u);
        std::vector<std::uint32_t> &valid = valid_count_;
        valid.assign(std::size_t(w_), 0u);
        for (int k = 0; k < count_; ++k) {
            const int s = smin_ + k, n = w_ - s, half = (s + 1) / 2;
            if (n <= 0) continue;
            const std::size_t at = std::size_t(k) * std::size_t(w_);
            for (int p = 0; p < n; ++p) sum_[std::size_t(p)] = u16(rows[0][at + p] + rows[1][at + p] + rows[2][at + p]);
            u16 *column = cost_.data() + 1 + k;
            for (int p = 0; p < n; ++p) {
                const std::size_t x = std::size_t(p + half);
                column[x * std::size_t(stride_)] = sum_[std::size_t(p)];
                typical_[x] += sum_[std::size_t(p)];
                ++valid[x];
            }
            for (int p = 0; p < n; ++p) total += sum_[std::size_t(p)];
            cells += std::uint64_t(n);
        }
        // How much each pixel's neighbourhood differs from itself a few pixels along (values doubled, as the costs):
        // a pair that matches no better than that says nothing, as in smooth photographs and plain shading.
        for (int x = 0; x < w_; ++x) {
            std::uint32_t d = 0;
            const int a = std::max(0, x - 1), b = std::min(w_ - 1, x + kSelfDistance - 1);
            for (int r = std::max(0, y - 1); r <= std::min(h - 1, y + 1); ++r)
                for (int c = 0; c < 3; ++c) {
                    const std::uint8_t *v = img_.row(c, r);
                    d += std::uint32_t(2 * std::abs(int(v[a]) - int(v[b])));
                }
            self_[std::size_t(x)] = d;
        }
        const u16 neutral = u16(cells ? total / cells : kMismatch);
        level_ = neutral;
        for (int x = 0; x < w_; ++x) {
            const std::size_t i = std::size_t(x);
            typical_[i] = valid[i] ? typical_[i] / valid[i] : neutral;
            u16 *c = cost_.data() + i * std::size_t(stride_) + 1;
            for (int k = 0; k < count_; ++k) {
                const int s = smin_ + k, p = x - (s + 1) / 2;
                if (p < 0 || p + s >= w_) c[k] = neutral;
            }
        }
    }

    // Gathers the costs along the row from the left (kept for every pixel) and from the right, as semi-global
    // matching does on one path each way, and keeps each pixel's cheapest separation.
    void aggregate() {
        // Penalties in proportion to what a typical pair costs: a change of one pixel, which a slope makes every
        // few pixels, costs a third of it; a jump costs about what two mismatched pixels cost (measured: weaker
        // penalties let chance matches break up flat depth, stronger ones lose little).
        const int p1 = std::max(1, level_ / 3), p2 = std::max(2, level_ * 2);
        const std::size_t stride = std::size_t(stride_);
        auto step = [&](const u16 *prev, const u16 *cost, u16 *cur) {
            u16 low = kWall;
            for (int k = 1; k <= count_; ++k) low = std::min(low, prev[k]);
            const u16 cap = u16(low + p2), pen = u16(p1);
            for (int k = 1; k <= count_; ++k) {
                u16 m = std::min<u16>(prev[k], cap);
                m = std::min<u16>(m, u16(prev[k - 1] + pen));
                m = std::min<u16>(m, u16(prev[k + 1] + pen));
                cur[k] = u16(cost[k] + m - low);
            }
        };
        std::copy(cost_.begin(), cost_.begin() + long(stride), forward_.begin());
        for (int x = 1; x < w_; ++x)
            step(&forward_[std::size_t(x - 1) * stride], &cost_[std::size_t(x) * stride], &forward_[std::size_t(x) * stride]);
        u16 *prev = back_[0].data(), *cur = back_[1].data();
        for (int x = w_ - 1; x >= 0; --x) {
            const u16 *cost = &cost_[std::size_t(x) * stride];
            if (x == w_ - 1) std::copy(cost, cost + stride, cur);
            else step(prev, cost, cur);
            cur[0] = cur[stride - 1] = kWall;
            const u16 *fwd = &forward_[std::size_t(x) * stride];
            int best = 0, best_sum = 1 << 30;
            for (int k = 1; k <= count_; ++k) {
                const int total = fwd[k] + cur[k] - cost[k];
                if (total < best_sum) best_sum = total, best = k - 1;
            }
            best_[std::size_t(x)] = best;
            std::swap(prev, cur);
        }
    }

    u16 costAt(int x, int k) const { return cost_[std::size_t(x) * std::size_t(stride_) + 1 + std::size_t(k)]; }

    bool inside(int x, int k) const {
        const int s = smin_ + k, p = x - (s + 1) / 2;
        return p >= 0 && p + s < w_;
    }

    // Keeps the pixels whose run of chosen pairs matches clearly, at their whole separation.
    void judge(float *out) {
        // window_[k]: the costs at separation smin + k summed over the pixels x - kJudgeHalf .. x + kJudgeHalf,
        // kept up to date as x moves (pixels beyond the row add nothing).
        std::fill(window_.begin(), window_.end(), 0u);
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= w_) return;
            const u16 *c = &cost_[std::size_t(i) * std::size_t(stride_) + 1];
            for (int k = 0; k < count_; ++k) window_[std::size_t(k)] += std::uint32_t(sign * int(c[k]));
        };
        for (int i = 0; i < kJudgeHalf; ++i) add(i, 1);
        for (int x = 0; x < w_; ++x) {
            add(x + kJudgeHalf, 1);
            add(x - kJudgeHalf - 1, -1);
            out[x] = -1.0f;
            const int k = best_[std::size_t(x)];
            // Near the picture's sides a separation wider than the one chosen may have no pair there to rule it
            // out (the far background's, in the first half strip): only pixels where every separation fits count.
            if (!inside(x, 0) || !inside(x, count_ - 1)) continue;
            const int a = std::max(0, x - kJudgeHalf), b = std::min(w_ - 1, x + kJudgeHalf);
            std::uint32_t run = 0, typical = 0, self = 0;
            int kmin = k, kmax = k;
            for (int i = a; i <= b; ++i) {
                const int ki = best_[std::size_t(i)];
                run += costAt(i, ki);
                typical += typical_[std::size_t(i)];
                self += self_[std::size_t(i)];
                kmin = std::min(kmin, ki), kmax = std::max(kmax, ki);
            }
            if (std::uint64_t(run) * kJudgeDenominator >= std::uint64_t(typical) * kJudgeNumerator) continue;
            if (std::uint64_t(run) * kSelfDenominator >= std::uint64_t(self) * kSelfNumerator) continue;
            // Unique: the run along the chosen separations must match clearly better than the same pixels at any
            // one separation two pixels or more from all of them. Where two repetitions hold (an object's pattern
            // echoed beside it, the pixels one eye cannot see beside a jump) neither is kept. On a slope the run
            // follows the separations it crosses; across a jump it would span both sides, so there the pixel's
            // window at its own separation (or a neighbour) is what competes.
            std::uint32_t chosen = run;
            if (kmax - kmin > kSlopeSpan) {
                kmin = std::max(0, k - 1), kmax = std::min(count_ - 1, k + 1);
                chosen = ~0u;
                for (int j = kmin; j <= kmax; ++j) chosen = std::min(chosen, window_[std::size_t(j)]);
            }
            std::uint32_t rival = ~0u;
            for (int j = 0; j < count_; ++j)
                if (j < kmin - 1 || j > kmax + 1) rival = std::min(rival, window_[std::size_t(j)]);
            if (std::uint64_t(chosen) * kUniqueDenominator >= std::uint64_t(rival) * kUniqueNumerator) continue;
            out[x] = float(smin_ + k);
        }
    }

    const Planes8 &img_;
    const int w_, smin_, count_, stride_;
    std::vector<u16> diff_[3];
    std::vector<u16> value_[3], low_[3], high_[3];  // one row's doubled values and their half-pixel ranges
    int cached_[3] = {-1, -1, -1};
    std::vector<u16> sum_, cost_, forward_, back_[2];
    std::vector<std::uint32_t> typical_, valid_count_, self_;
    std::vector<int> best_;
    std::vector<std::uint32_t> window_;
    int level_ = 0;
};

// The separation between whole pixels of the pair centred on (x, y), near the whole separation s the path chose:
// the plain colour differences (not the half-pixel tolerant ones, which are flat there) of the shifts s - 2 ..
// s + 2, summed over a few pixels of this row and of the rows within kRefineRows that chose the same s (a row at
// another depth would pull the estimate its way), outline a V whose tip is the true separation. The path can
// settle a pixel beside the tip, where the tolerant costs are as low, so the V is taken around the cheapest of
// s - 1 .. s + 1.
float refineSeparation(const Planes8 &img, const std::vector<float> &whole, int x, int y) {
    const int w = img.width, s = int(whole[std::size_t(y) * std::size_t(w) + std::size_t(x)]);
    if (s - 2 < 1) return float(s);
    int cost[5] = {0, 0, 0, 0, 0};
    for (int r = std::max(0, y - kRefineRows); r <= std::min(img.height - 1, y + kRefineRows); ++r) {
        if (whole[std::size_t(r) * std::size_t(w) + std::size_t(x)] != float(s)) continue;
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t *v = img.row(c, r);
            for (int j = 0; j < 5; ++j) {
                const int t = s - 2 + j, half = (t + 1) / 2;
                for (int i = std::max(0, x - kRefineHalf); i <= std::min(w - 1, x + kRefineHalf); ++i) {
                    const int p = i - half;
                    if (p < 0 || p + t >= w) return float(s);
                    cost[j] += std::abs(v[p] - v[p + t]);
                }
            }
        }
    }
    int j = 1;
    for (int k = 2; k <= 3; ++k)
        if (cost[k] < cost[j]) j = k;
    // Within a pixel of the tip the V is straight and its floor about nothing, so the tip divides the way from
    // the cheapest shift to its cheaper neighbour in the ratio of their costs; an exact whole-pixel match (no
    // oversampling) stays whole.
    const int near = std::min(cost[j - 1], cost[j + 1]);
    if (cost[j] + near <= 0) return float(s - 2 + j);
    const float t = float(cost[j]) / float(cost[j] + near);
    return float(s - 2 + j) + (cost[j + 1] <= cost[j - 1] ? t : -t);
}

// Keeps a pixel only where it agrees, within `tolerance` pixels, with the median of the pixels found around it (7
// columns of three rows): a whole separation that stands alone is a chance match, as occlusions beside depth
// jumps make; a refined one that strays is a V that noise shifted.
constexpr float kAgreeWhole = 1.5f, kAgreeRefined = 0.5f;
constexpr int kAgreeHalfWidth = 3;

bool agrees(const std::vector<float> &in, int w, int h, int x, int y, float tolerance) {
    // The median (the element at n / 2 of the n found, sorted) lies within the tolerance of this pixel's value
    // exactly when at most n / 2 of them lie below the tolerance and at most n - 1 - n / 2 above it: counted,
    // not sorted.
    const float v = in[std::size_t(y) * std::size_t(w) + std::size_t(x)];
    int n = 0, below = 0, above = 0;
    for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
        for (int xx = std::max(0, x - kAgreeHalfWidth); xx <= std::min(w - 1, x + kAgreeHalfWidth); ++xx) {
            const float u = in[std::size_t(yy) * std::size_t(w) + std::size_t(xx)];
            if (u < 0.0f) continue;
            ++n;
            below += u < v - tolerance ? 1 : 0;
            above += u > v + tolerance ? 1 : 0;
        }
    return n >= 6 && below <= n / 2 && above <= n - 1 - n / 2;
}

// Rows y0 .. y1 - 1: the whole separations that agree with their neighbours, refined between pixels.
void keepAndRefine(const Planes8 &img, const std::vector<float> &whole, int y0, int y1, float *out) {
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < img.width; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(img.width) + std::size_t(x);
            out[i] = whole[i] >= 0.0f && agrees(whole, img.width, img.height, x, y, kAgreeWhole)
                         ? refineSeparation(img, whole, x, y) : -1.0f;
        }
}

// Rows y0 .. y1 - 1: the refined separations that agree with their neighbours.
void keepAgreeingRefined(const std::vector<float> &refined, int w, int h, int y0, int y1, float *out) {
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            out[i] = refined[i] >= 0.0f && agrees(refined, w, h, x, y, kAgreeRefined) ? refined[i] : -1.0f;
        }
}

}  // namespace

std::vector<float> MatchRows(const Planes8 &image, const MatchOptions &options) {
    const int w = image.width, h = image.height;
    std::vector<float> found(std::size_t(w) * std::size_t(h), -1.0f);
    const int smax = std::min(options.smax, w - 1);
    if (options.smin < 1 || smax < options.smin || h <= 0) return found;
    const int run = 16;
    std::atomic<int> next{0}, done{0};
    std::mutex report;
    auto work = [&] {
        RowMatcher matcher(image, options.smin, smax);
        for (int y0 = next.fetch_add(run); y0 < h; y0 = next.fetch_add(run)) {
            const int y1 = std::min(h, y0 + run);
            for (int y = y0; y < y1; ++y) matcher.Match(y, &found[std::size_t(y) * std::size_t(w)]);
            const int finished = done.fetch_add(y1 - y0) + (y1 - y0);
            if (options.progress) {
                std::lock_guard<std::mutex> lock(report);
                options.progress(finished);
            }
        }
    };
    const int threads = ThreadCount(options.threads, (h + run - 1) / run);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();
    // Two more passes over the rows: keep and refine, then keep the refined values that agree.
    auto pass = [&](auto &&body) {
        pool.clear();
        std::atomic<int> next_rows{0};
        auto rows = [&] {
            for (int y0 = next_rows.fetch_add(run); y0 < h; y0 = next_rows.fetch_add(run)) body(y0, std::min(h, y0 + run));
        };
        for (int t = 1; t < threads; ++t) pool.emplace_back(rows);
        rows();
        for (auto &t : pool) t.join();
    };
    std::vector<float> refined(found.size()), out(found.size());
    pass([&](int y0, int y1) { keepAndRefine(image, found, y0, y1, refined.data()); });
    pass([&](int y0, int y1) { keepAgreeingRefined(refined, w, h, y0, y1, out.data()); });
    return out;
}

}  // namespace vbdecode
