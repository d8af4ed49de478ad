// One row's matching: 16-bit pair costs per pixel record, summed over three rows, aggregated both ways, judged.
#include "cli/decode/row_matcher.h"

#include "cli/decode/vector_clones.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vbdecode {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using i16 = std::int16_t;

// A pair that touches a transparent pixel costs what the most different colours cost (values doubled).
constexpr u16 kMismatch = 3 * 510;
// Where no separation is searched. Costs stay below 3 rows x kMismatch; an aggregated cost is a cost plus at most
// the jump penalty (twice the typical cost), so below a wall where searched, and a wall's plus that and a small
// penalty; a pixel's total of both ways is a cost plus two jump penalties at most. Everything fits a signed 16-bit
// value, whose minimum every vector unit (SSE2 included) takes in one instruction.
constexpr i16 kWall = 0x3FFF;
constexpr int kMaxCost = 3 * kMismatch, kMaxJump = 2 * kMaxCost;
static_assert(kMaxCost + kMaxJump < kWall, "a wall costs more than any aggregated cost where searched");
static_assert(kWall + kMaxJump + kMaxCost < std::numeric_limits<i16>::max(), "aggregated walls fit 16 bits");
static_assert(kMaxCost + 2 * kMaxJump < std::numeric_limits<i16>::max(), "totals of both ways fit 16 bits");
// Half the run of pixels, along the chosen separations, whose costs judge a pixel's match.
constexpr int kJudgeHalf = 4;
// The costs of a window of 2 * kJudgeHalf + 1 pixels at one separation fit 16 bits.
static_assert((2 * kJudgeHalf + 1) * kMaxCost < 0xFFFF, "window sums fit 16 bits");
// A pixel's match counts when its run's cost is below this share of what a typical pair costs there.
constexpr int kJudgeNumerator = 1, kJudgeDenominator = 3;
// A pixel's match is unique when its window's cost is below this share of the best rival separation's.
constexpr int kUniqueNumerator = 4, kUniqueDenominator = 5;
// A pixel's run must also cost less than this share of what its pixels differ from those kSelfDistance along.
constexpr int kSelfDistance = 3;
constexpr int kSelfNumerator = 1, kSelfDenominator = 3;
// The most the separations along a run may spread (in pixels) and still be taken for a slope, not a jump.
constexpr int kSlopeSpan = 4;
// Each set of places is padded to a multiple of this many 16-bit values: whole vectors or half ones.
constexpr int kLanes = 16;

// a - b, or 0 where b is larger, in the two instructions every vector unit has for bytes.
inline u8 subs(u8 a, u8 b) { return u8(std::max(a, b) - b); }

// One set (even or odd) of a pixel's pair costs: left and right pixels' values and half-pixel ranges run along i
// (the left mirrored). Each colour differs by how far one pixel's value lies outside the values the other's row
// takes within half a pixel of it, the smaller of the two ways round (Birchfield and Tomasi's measure): pairs whose
// separation falls between whole pixels, as oversampling and blur make them, still cost about nothing. Bytes, 16 to
// a vector; the sum of the colours doubled, as the costs are counted.
struct Side {
    const u8 *v[3], *lo[3], *hi[3];
    const u16 *opaque;
};

// In a grey picture the three colours are one: it is differenced once and counted three times, to the same costs.
template <bool kGrey>
VB_DECODE_INLINE void pairCosts(const Side &a, const Side &b, const u16 *__restrict mask, bool transparent,
                                u16 *__restrict d, int n) {
    const u8 *av0 = a.v[0], *av1 = a.v[1], *av2 = a.v[2], *al0 = a.lo[0], *al1 = a.lo[1], *al2 = a.lo[2];
    const u8 *ah0 = a.hi[0], *ah1 = a.hi[1], *ah2 = a.hi[2], *bv0 = b.v[0], *bv1 = b.v[1], *bv2 = b.v[2];
    const u8 *bl0 = b.lo[0], *bl1 = b.lo[1], *bl2 = b.lo[2], *bh0 = b.hi[0], *bh1 = b.hi[1], *bh2 = b.hi[2];
    auto one = [](u8 av, u8 al, u8 ah, u8 bv, u8 bl, u8 bh) {
        const u8 ab = u8(subs(av, bh) | subs(bl, av)), ba = u8(subs(bv, ah) | subs(al, bv));  // one of each is 0
        return std::min(ab, ba);
    };
    if (kGrey) {
        for (int i = 0; i < n; ++i) d[i] = u16((6 * one(av0[i], al0[i], ah0[i], bv0[i], bl0[i], bh0[i])) & mask[i]);
    } else {
        for (int i = 0; i < n; ++i)
            d[i] = u16((2 * (one(av0[i], al0[i], ah0[i], bv0[i], bl0[i], bh0[i]) + one(av1[i], al1[i], ah1[i], bv1[i], bl1[i], bh1[i]) +
                             one(av2[i], al2[i], ah2[i], bv2[i], bl2[i], bh2[i]))) & mask[i]);
    }
    if (transparent) {
        const u16 *ao = a.opaque, *bo = b.opaque;
        for (int i = 0; i < n; ++i) {
            const u16 both = u16(ao[i] & bo[i]);
            d[i] = u16(((d[i] & both) | (kMismatch & ~both)) & mask[i]);
        }
    }
}

// t[i] = f[i] + b[i] - c[i]: a place's total of both ways (its own cost counted once), and the least of them.
VB_DECODE_INLINE i16 totals(const i16 *__restrict f, const i16 *__restrict b, const u16 *__restrict c,
                            i16 *__restrict t, int n) {
    i16 least = std::numeric_limits<i16>::max();
    for (int i = 0; i < n; ++i) {
        t[i] = i16(f[i] + b[i] - i16(c[i]));
        least = std::min(least, t[i]);
    }
    return least;
}

// The least order among the places whose total is v, without a branch per place.
VB_DECODE_INLINE i16 firstAt(const i16 *__restrict t, const i16 *__restrict order, int n, i16 v) {
    const i16 none = std::numeric_limits<i16>::max();
    i16 first = none;
    for (int i = 0; i < n; ++i) {
        const i16 at = i16(-i16(t[i] == v));  // all ones where the total is v
        first = std::min(first, i16((order[i] & at) | (none & ~at)));
    }
    return first;
}

}  // namespace

RowMatcher::RowMatcher(const Planes8 &image, int smin, int smax, bool grey)
    : img_(image), w_(image.width), h_(image.height), smin_(smin), smax_(smax), grey_(grey) {
    // Separation s = 2m sits at even place m - mb, s = 2m + 1 at odd place m - mb.
    mb_ = smin / 2;
    eLo_ = (smin + 1) / 2 - mb_, eHi_ = smax / 2 - mb_;
    oLo_ = smin / 2 - mb_, oHi_ = (smax - 1) / 2 - mb_;
    n_ = (std::max(eHi_, oHi_) + 1 + kLanes - 1) / kLanes * kLanes;
    e0_ = 1, o0_ = n_ + 2, stride_ = 2 * n_ + 3;  // a wall before, between and after the two sets
    const std::size_t stride = std::size_t(stride_), cells = std::size_t(w_) * stride;
    mask_.assign(stride, 0);
    base_.assign(stride, u16(kWall));
    for (int i = eLo_; i <= eHi_; ++i) mask_[std::size_t(e0_ + i)] = 0xFFFF, base_[std::size_t(e0_ + i)] = 0;
    for (int i = oLo_; i <= oHi_; ++i) mask_[std::size_t(o0_ + i)] = 0xFFFF, base_[std::size_t(o0_ + i)] = 0;
    if (stride_ < std::numeric_limits<i16>::max()) {
        // Each searched place's rank among the separations, s - 2 mb, to find the smallest of equal totals.
        order_.assign(stride, std::numeric_limits<i16>::max());
        for (int i = eLo_; i <= eHi_; ++i) order_[std::size_t(e0_ + i)] = i16(2 * i);
        for (int i = oLo_; i <= oHi_; ++i) order_[std::size_t(o0_ + i)] = i16(2 * i + 1);
    }
    eEnd_.resize(std::size_t(w_)), oEnd_.resize(std::size_t(w_));
    for (int x = 0; x < w_; ++x) {
        // The pair of s = 2m centred on x is (x - m, x + m); that of s = 2m + 1 is (x - m - 1, x + m).
        eEnd_[std::size_t(x)] = std::min(eHi_, std::min(x, w_ - 1 - x) - mb_);
        oEnd_[std::size_t(x)] = std::min(oHi_, std::min(x - 1, w_ - 1 - x) - mb_);
    }
    const std::size_t span = std::size_t(w_ + mb_ + n_ + kLanes);
    for (int c = 0; c < 3; ++c)
        for (auto *v : {&val_[c], &low_[c], &high_[c], &rval_[c], &rlow_[c], &rhigh_[c]}) v->assign(span, 0);
    opaque_.assign(span, 0), ropaque_.assign(span, 0);
    for (auto &r : ring_) r.assign(cells, 0);
    record_.assign(stride, 0);
    sum_.assign(cells, 0);
    forward_.assign(cells, kWall);
    back_[0].assign(stride, kWall), back_[1].assign(stride, kWall), total_.assign(stride, kWall);
    typical_.resize(std::size_t(w_)), self_.resize(std::size_t(w_)), best_.resize(std::size_t(w_));
    for (auto &p : prefix_) p.resize(std::size_t(w_) + 1);
    window_.resize(2 * std::size_t(n_));
}

void RowMatcher::Match(int y, float *out) {
    gatherCosts(y);
    selfDifferences(y);
    aggregate();
    judge(out);
}

// Row r's values, the least and most its row takes within half a pixel of each (linearly interpolated; the half
// values rounded inwards, which narrows the range by at most half a level: rounded outwards, smooth shading
// matched itself more often), and the same mirrored.
VB_DECODE_INLINE void RowMatcher::prepareRow(int r) {
    const std::size_t w = std::size_t(w_);
    for (int c = 0; c < (grey_ ? 1 : 3); ++c) {
        const u8 *v = img_.row(c, r);
        u8 *val = val_[c].data(), *lo = low_[c].data(), *hi = high_[c].data();
        for (std::size_t x = 0; x < w; ++x) {
            const int here = v[x], left = x > 0 ? v[x - 1] : here, right = x + 1 < w ? v[x + 1] : here;
            val[x] = u8(here);
            lo[x] = u8((std::min({2 * here, here + left, here + right}) + 1) / 2);
            hi[x] = u8(std::max({2 * here, here + left, here + right}) / 2);
        }
        std::reverse_copy(val, val + w, rval_[c].begin());
        std::reverse_copy(lo, lo + w, rlow_[c].begin());
        std::reverse_copy(hi, hi + w, rhigh_[c].begin());
    }
    if (img_.any_transparent) {
        const std::uint8_t *op = img_.opaqueRow(r);
        for (std::size_t x = 0; x < w; ++x) opaque_[x] = op[x] ? 0xFFFF : 0;
        std::reverse_copy(opaque_.begin(), opaque_.begin() + long(w), ropaque_.begin());
    }
}

// The differences of the prepared row's pairs centred on x into record d (the walls left as they are). Places
// whose pair leaves the row get whatever the padding gives; the caller replaces them.
VB_DECODE_INLINE void RowMatcher::pairRecord(int x, u16 *d) const {
    const std::size_t right = std::size_t(x + mb_), left = std::size_t(w_ - 1 - x + mb_);
    Side r{}, le{}, lo{};
    for (int c = 0; c < 3; ++c) {
        r.v[c] = val_[c].data() + right, r.lo[c] = low_[c].data() + right, r.hi[c] = high_[c].data() + right;
        le.v[c] = rval_[c].data() + left, le.lo[c] = rlow_[c].data() + left, le.hi[c] = rhigh_[c].data() + left;
        lo.v[c] = le.v[c] + 1, lo.lo[c] = le.lo[c] + 1, lo.hi[c] = le.hi[c] + 1;
    }
    r.opaque = opaque_.data() + right, le.opaque = ropaque_.data() + left, lo.opaque = le.opaque + 1;
    if (grey_) {
        pairCosts<true>(le, r, mask_.data() + e0_, img_.any_transparent, d + e0_, n_);
        pairCosts<true>(lo, r, mask_.data() + o0_, img_.any_transparent, d + o0_, n_);
    } else {
        pairCosts<false>(le, r, mask_.data() + e0_, img_.any_transparent, d + e0_, n_);
        pairCosts<false>(lo, r, mask_.data() + o0_, img_.any_transparent, d + o0_, n_);
    }
}

VB_DECODE_VECTOR_CLONES const RowMatcher::u16 *RowMatcher::rowDifferences(int r) {
    const int slot = r % 3;
    u16 *d = ring_[slot].data();
    if (ringRow_[slot] == r) return d;
    prepareRow(r);
    for (int x = 0; x < w_; ++x) pairRecord(x, d + std::size_t(x) * std::size_t(stride_));
    ringRow_[slot] = r;
    return d;
}

// sum_: each pixel's pair costs summed over the rows y - 1 .. y + 1 (the edge row counted twice at the picture's
// top and bottom). After row y - 1 the sum moves on by the row entering less the row leaving, whose place in the
// ring the entering row takes. Pairs that leave the row get the row's typical cost, so that they neither attract
// the path nor push it away.
VB_DECODE_VECTOR_CLONES void RowMatcher::gatherCosts(int y) {
    const std::size_t stride = std::size_t(stride_), cells = std::size_t(w_) * stride;
    u16 *sum = sum_.data();
    const int entering = y + 1, leaving = y - 2;
    if (sumRow_ == y - 1 && leaving >= 0 && entering < h_ && ringRow_[entering % 3] == leaving) {
        prepareRow(entering);
        u16 *old = ring_[entering % 3].data(), *rec = record_.data();
        for (int x = 0; x < w_; ++x) {
            pairRecord(x, rec);
            u16 *s = sum + std::size_t(x) * stride, *o = old + std::size_t(x) * stride;
            for (std::size_t i = 0; i < stride; ++i) {
                s[i] = u16(s[i] + rec[i] - o[i]);
                o[i] = rec[i];
            }
        }
        ringRow_[entering % 3] = entering;
    } else {
        const u16 *a = rowDifferences(std::max(0, y - 1)), *b = rowDifferences(y), *c = rowDifferences(std::min(h_ - 1, y + 1));
        const u16 *base = base_.data();
        for (std::size_t at = 0; at < cells; at += stride)
            for (std::size_t i = 0; i < stride; ++i) sum[at + i] = u16(base[i] + a[at + i] + b[at + i] + c[at + i]);
    }
    sumRow_ = y;
    std::uint64_t total = 0, count = 0;
    for (int x = 0; x < w_; ++x) {
        const u16 *s = sum + std::size_t(x) * stride;
        std::uint32_t t = 0;
        for (int i = eLo_; i <= eEnd_[std::size_t(x)]; ++i) t += s[e0_ + i];
        for (int i = oLo_; i <= oEnd_[std::size_t(x)]; ++i) t += s[o0_ + i];
        typical_[std::size_t(x)] = t;
        total += t;
        count += std::uint64_t(std::max(0, eEnd_[std::size_t(x)] - eLo_ + 1) + std::max(0, oEnd_[std::size_t(x)] - oLo_ + 1));
    }
    const u16 neutral = u16(count ? total / count : kMismatch);
    level_ = neutral;
    for (int x = 0; x < w_; ++x) {
        const std::size_t i = std::size_t(x);
        const int valid = std::max(0, eEnd_[i] - eLo_ + 1) + std::max(0, oEnd_[i] - oLo_ + 1);
        typical_[i] = valid ? typical_[i] / std::uint32_t(valid) : neutral;
        u16 *s = sum + i * stride;
        for (int k = std::max(eLo_, eEnd_[i] + 1); k <= eHi_; ++k) s[e0_ + k] = neutral;
        for (int k = std::max(oLo_, oEnd_[i] + 1); k <= oHi_; ++k) s[o0_ + k] = neutral;
    }
}

// How much each pixel's neighbourhood differs from itself a few pixels along (values doubled, as the costs): a pair
// that matches no better than that says nothing, as in smooth photographs and plain shading.
void RowMatcher::selfDifferences(int y) {
    std::fill(self_.begin(), self_.end(), 0u);
    std::uint32_t *self = self_.data();
    const int reach = kSelfDistance - 1;
    // A grey picture's one colour counts three times.
    const int colours = grey_ ? 1 : 3, weight = grey_ ? 6 : 2;
    for (int r = std::max(0, y - 1); r <= std::min(h_ - 1, y + 1); ++r)
        for (int c = 0; c < colours; ++c) {
            const std::uint8_t *v = img_.row(c, r);
            auto at = [&](int x) {
                const int a = std::max(0, x - 1), b = std::min(w_ - 1, x + reach);
                self[x] += std::uint32_t(weight * std::abs(int(v[a]) - int(v[b])));
            };
            const int inner_end = std::max(1, w_ - reach);
            if (w_ > 0) at(0);
            for (int x = 1; x < inner_end; ++x) self[x] += std::uint32_t(weight * std::abs(int(v[x - 1]) - int(v[x + reach])));
            for (int x = inner_end; x < w_; ++x) at(x);
        }
}

// One step of the gathering along the row: each separation keeps its own cost so far, or takes a neighbour's plus
// the small penalty, or the cheapest of all plus the jump penalty; less the cheapest, so that values stay small.
VB_DECODE_INLINE RowMatcher::i16 RowMatcher::step(const i16 *prev, i16 low, const u16 *cost, i16 *cur) const {
    const int n = n_;
    const i16 *pe = prev + e0_, *po = prev + o0_;
    const i16 cap = i16(low + p2_), pen = p1_;
    i16 least = kWall;
    const u16 *ce = cost + e0_, *co = cost + o0_;
    i16 *__restrict ue = cur + e0_;
    for (int i = 0; i < n; ++i) {  // s = 2m: neighbours 2m - 1 and 2m + 1, odd places i - 1 and i
        i16 m = std::min(pe[i], cap);
        m = std::min(m, i16(po[i - 1] + pen));
        m = std::min(m, i16(po[i] + pen));
        ue[i] = i16(ce[i] + m - low);
        least = std::min(least, ue[i]);
    }
    i16 *__restrict uo = cur + o0_;
    for (int i = 0; i < n; ++i) {  // s = 2m + 1: neighbours 2m and 2m + 2, even places i and i + 1
        i16 m = std::min(po[i], cap);
        m = std::min(m, i16(pe[i] + pen));
        m = std::min(m, i16(pe[i + 1] + pen));
        uo[i] = i16(co[i] + m - low);
        least = std::min(least, uo[i]);
    }
    return least;
}

// Gathers the costs along the row from the left (kept for every pixel) and from the right, as semi-global matching
// does on one path each way, and keeps each pixel's cheapest separation (the smallest of equals).
VB_DECODE_VECTOR_CLONES void RowMatcher::aggregate() {
    // Penalties in proportion to what a typical pair costs: a change of one pixel, which a slope makes every few
    // pixels, costs a third of it; a jump costs about what two mismatched pixels cost (measured: weaker penalties
    // let chance matches break up flat depth, stronger ones lose little).
    p1_ = i16(std::max(1, level_ / 3)), p2_ = i16(std::max(2, level_ * 2));
    const std::size_t stride = std::size_t(stride_);
    const u16 *sum = sum_.data();
    i16 *fwd = forward_.data();
    auto start = [&](const u16 *cost, i16 *cur) {
        i16 least = kWall;
        for (std::size_t i = 0; i < stride; ++i) cur[i] = i16(cost[i]), least = std::min(least, cur[i]);
        return least;
    };
    i16 low = start(sum, fwd);
    for (int x = 1; x < w_; ++x)
        low = step(fwd + std::size_t(x - 1) * stride, low, sum + std::size_t(x) * stride, fwd + std::size_t(x) * stride);
    i16 *prev = back_[0].data(), *cur = back_[1].data(), *tot = total_.data();
    const int last = std::max(eHi_, oHi_);
    for (int x = w_ - 1; x >= 0; --x) {
        const u16 *cost = sum + std::size_t(x) * stride;
        low = x == w_ - 1 ? start(cost, cur) : step(prev, low, cost, cur);
        const i16 *f = fwd + std::size_t(x) * stride;
        const int ea = e0_ + eLo_, en = eHi_ - eLo_ + 1, oa = o0_ + oLo_, on = oHi_ - oLo_ + 1;
        const i16 best = std::min(totals(f + ea, cur + ea, cost + ea, tot + ea, en), totals(f + oa, cur + oa, cost + oa, tot + oa, on));
        int s = smin_;
        if (!order_.empty()) {
            const i16 *order = order_.data();
            s = 2 * mb_ + std::min(firstAt(tot + ea, order + ea, en, best), firstAt(tot + oa, order + oa, on, best));
        } else {
            for (int i = 0; i <= last; ++i) {
                if (i >= eLo_ && i <= eHi_ && tot[e0_ + i] == best) { s = 2 * (mb_ + i); break; }
                if (i >= oLo_ && i <= oHi_ && tot[o0_ + i] == best) { s = 2 * (mb_ + i) + 1; break; }
            }
        }
        best_[std::size_t(x)] = s;
        std::swap(prev, cur);
    }
}

// The least of window_ over the separations searched outside sa .. sb (0xFFFF, above any window, if none). The
// values are compared with their top bit flipped, as signed ones, which vector units without an unsigned 16-bit
// minimum (SSE2) take in one instruction.
VB_DECODE_INLINE RowMatcher::u16 RowMatcher::minWindowOutside(int sa, int sb) const {
    const u16 *win = window_.data() - 2 * mb_;  // indexed by separation
    i16 m = std::numeric_limits<i16>::max();
    for (int t = smin_; t < std::min(sa, smax_ + 1); ++t) m = std::min(m, i16(win[t] ^ 0x8000));
    for (int t = std::max(sb + 1, smin_); t <= smax_; ++t) m = std::min(m, i16(win[t] ^ 0x8000));
    return u16(u16(m) ^ 0x8000);
}

// Keeps the pixels whose run of chosen pairs matches clearly, at their whole separation.
VB_DECODE_VECTOR_CLONES void RowMatcher::judge(float *out) {
    const std::size_t stride = std::size_t(stride_);
    const u16 *sum = sum_.data();
    // window_[s - 2 mb]: the costs at s summed over the pixels x - kJudgeHalf .. x + kJudgeHalf, kept up to date as
    // x moves (pixels beyond the row add nothing), in the order of the separations; sums wrap, exactly, as they stay
    // below 16 bits where searched.
    u16 *win = window_.data();
    const int n = n_;
    std::fill(window_.begin(), window_.end(), u16(0));
    auto add = [&](int i) {
        if (i < 0 || i >= w_) return;
        const u16 *ce = sum + std::size_t(i) * stride + e0_, *co = sum + std::size_t(i) * stride + o0_;
        for (int k = 0; k < n; ++k) win[2 * k] = u16(win[2 * k] + ce[k]), win[2 * k + 1] = u16(win[2 * k + 1] + co[k]);
    };
    auto remove = [&](int i) {
        if (i < 0 || i >= w_) return;
        const u16 *ce = sum + std::size_t(i) * stride + e0_, *co = sum + std::size_t(i) * stride + o0_;
        for (int k = 0; k < n; ++k) win[2 * k] = u16(win[2 * k] - ce[k]), win[2 * k + 1] = u16(win[2 * k + 1] - co[k]);
    };
    // Running totals of the chosen pair's cost, the typical cost and the self-difference along the row.
    std::uint32_t *chosen = prefix_[0].data(), *typical = prefix_[1].data(), *self = prefix_[2].data();
    chosen[0] = typical[0] = self[0] = 0;
    for (int x = 0; x < w_; ++x) {
        const std::size_t i = std::size_t(x);
        chosen[i + 1] = chosen[i] + sum[i * stride + std::size_t(slot(best_[i]))];
        typical[i + 1] = typical[i] + typical_[i];
        self[i + 1] = self[i] + self_[i];
    }
    for (int i = 0; i < kJudgeHalf; ++i) add(i);
    for (int x = 0; x < w_; ++x) {
        add(x + kJudgeHalf);
        remove(x - kJudgeHalf - 1);
        out[x] = -1.0f;
        const int s = best_[std::size_t(x)];
        // Near the picture's sides a separation wider than the one chosen may have no pair there to rule it out
        // (the far background's, in the first half strip): only pixels where every separation fits count.
        if (!inside(x, smin_) || !inside(x, smax_)) continue;
        const std::size_t a = std::size_t(std::max(0, x - kJudgeHalf)), b = std::size_t(std::min(w_ - 1, x + kJudgeHalf)) + 1;
        const std::uint32_t run = chosen[b] - chosen[a];
        if (std::uint64_t(run) * kJudgeDenominator >= std::uint64_t(typical[b] - typical[a]) * kJudgeNumerator) continue;
        if (std::uint64_t(run) * kSelfDenominator >= std::uint64_t(self[b] - self[a]) * kSelfNumerator) continue;
        int smin = s, smax = s;
        for (std::size_t i = a; i < b; ++i) smin = std::min(smin, best_[i]), smax = std::max(smax, best_[i]);
        // Unique: the run along the chosen separations must match clearly better than the same pixels at any one
        // separation two pixels or more from all of them. Where two repetitions hold (an object's pattern echoed
        // beside it, the pixels one eye cannot see beside a jump) neither is kept. On a slope the run follows the
        // separations it crosses; across a jump it would span both sides, so there the pixel's window at its own
        // separation (or a neighbour) is what competes.
        std::uint32_t best = run;
        if (smax - smin > kSlopeSpan) {
            smin = std::max(smin_, s - 1), smax = std::min(smax_, s + 1);
            best = ~0u;
            for (int t = smin; t <= smax; ++t) best = std::min<std::uint32_t>(best, window_[std::size_t(t - 2 * mb_)]);
        }
        const std::uint32_t rival = minWindowOutside(smin - 1, smax + 1);
        if (std::uint64_t(best) * kUniqueDenominator >= std::uint64_t(rival) * kUniqueNumerator) continue;
        out[x] = float(s);
    }
}

}  // namespace vbdecode
