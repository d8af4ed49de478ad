// The stand-in host's pixel arithmetic: depth-converting copy, radius-independent blur and integer convolution,
// all addressing pixels through each world's own (possibly padded or negative) stride.
#include "host/image_ops.h"
#include "host/pixel_views.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace vbhost {
namespace {

// ---- blur ----

// Extended box filtering: three passes per axis of a box of 2l + 1 taps of weight 1 with one more tap of weight
// alpha (0 <= alpha < 1) at each end, all divided by their sum. The variance of one such box,
// (l (l + 1) (2l + 1) / 3 + 2 alpha (l + 1)^2) / (2l + 1 + 2 alpha), grows continuously from 0 (l = 0, alpha = 0)
// through every value, so three of them reach a total of exactly sigma^2 for any sigma: the blur grows with
// its radius from nothing, at a cost that does not depend on it. Samples between passes keep 8 fractional bits
// (0..255 * 256), so that a small blur is not lost to rounding between its passes.
struct ExtendedBox {
    int l = 0;
    double inner = 1.0;  // the weight of each of the 2l + 1 whole taps, 1 / (2l + 1 + 2 alpha)
    double outer = 0.0;  // the weight of each end tap, alpha / (2l + 1 + 2 alpha)
};

ExtendedBox ExtendedBoxForVariance(double variance) {
    ExtendedBox box;
    // The widest plain box (alpha 0) whose variance l (l + 1) / 3 does not exceed the target.
    double l = std::floor(0.5 * std::sqrt(12.0 * variance + 1.0) - 0.5);
    if (!(l >= 0.0)) l = 0.0;
    while (l > 0.0 && l * (l + 1.0) > 3.0 * variance) l -= 1.0;
    while ((l + 1.0) * (l + 2.0) <= 3.0 * variance) l += 1.0;
    const double taps = 2.0 * l + 1.0;
    double alpha = taps * (l * (l + 1.0) - 3.0 * variance) / (6.0 * (variance - (l + 1.0) * (l + 1.0)));
    alpha = std::clamp(alpha, 0.0, 1.0);
    box.l = int(l);
    box.inner = 1.0 / (taps + 2.0 * alpha);
    box.outer = alpha / (taps + 2.0 * alpha);
    return box;
}

// Boxes up to this many taps keep their running sums of samples below 2^16 within a signed 32-bit integer and
// weigh them in single precision, four lanes to a vector; wider ones take 64-bit sums and double precision.
// Either way a flat picture stays flat: the weights' rounding moves a result by far less than half a step.
constexpr std::int64_t kMaxSinglePrecisionTaps = 32896;

// One extended box pass down the columns of a buffer of 8.8 fixed-point samples `row` wide and h high, edges
// clamped, with a running sum of the whole taps per column: each row of it is one loop over independent lanes,
// which vectorises. The horizontal passes use it too, on bands of rows laid out transposed. Each result is the
// weighted sum, Real throughout, rounded to the nearest step.
template <typename Sum, typename Real>
void ExtendedBoxPassColumns(const std::uint16_t *in, std::uint16_t *out, std::size_t row, int h,
                            const ExtendedBox &box, std::vector<Sum> &sums) {
    const int r = box.l;
    const int last = h - 1;
    const int inner = std::min(r, last);
    const Sum beyond = Sum(r - inner);
    const Real wi = Real(box.inner), wo = Real(box.outer);
    sums.assign(row, 0);
    Sum *s = sums.data();
    const std::uint16_t *first = in;
    const std::uint16_t *lastrow = in + row * last;
    for (std::size_t i = 0; i < row; ++i) s[i] = Sum(r + 1) * first[i] + beyond * lastrow[i];
    for (int j = 1; j <= inner; ++j) {
        const std::uint16_t *p = in + row * j;
        for (std::size_t i = 0; i < row; ++i) s[i] += p[i];
    }
    for (int y = 0; y < h; ++y) {
        std::uint16_t *o = out + row * y;
        // The row entering the window next is also the lower end tap; the upper end tap is the row just left.
        const std::uint16_t *add = in + row * std::min(y + r + 1, last);
        const std::uint16_t *before = in + row * std::max(y - r - 1, 0);
        const std::uint16_t *sub = in + row * std::max(y - r, 0);
        for (std::size_t i = 0; i < row; ++i) {
            const Real ends = Real(std::int32_t(add[i]) + std::int32_t(before[i]));
            o[i] = std::uint16_t(std::int32_t(Real(s[i]) * wi + ends * wo + Real(0.5)));
            s[i] += Sum(std::int32_t(add[i]) - std::int32_t(sub[i]));
        }
    }
}

// ---- convolution ----

struct Tap {
    int dx, dy;
    std::int64_t w[4];  // alpha, red, green, blue: the pixel's channel order
};

// A weighted sum divided by the weights' sum, rounded to nearest and clamped to 0..top, without a 64-bit
// division per channel: a negative sum rounds to 0 or below and a sum of at least (top + 1) * d - d / 2 to
// above top, so only sums in between are divided, and those in double when n + d / 2 stays below 2^53 and
// (top + 1) * d below 2^52, where the correctly rounded quotient truncates to the integer one.
class ClampedDivider {
public:
    ClampedDivider(std::int64_t d, std::int64_t top)
        : d_(d), half_(d / 2), top_(top), above_((top + 1) * d - d / 2),
          inDouble_((top + 1) * d < (std::int64_t(1) << 52)) {}
    std::int64_t operator()(std::int64_t n) const {
        if (n < 0) return 0;
        if (n >= above_) return top_;
        if (inDouble_) return std::int64_t(double(n + half_) / double(d_));
        return (n + half_) / d_;
    }

private:
    std::int64_t d_, half_, top_, above_;
    bool inDouble_;
};

template <typename T>
void ConvolveRows(const View &src, const View &dst, const PF_LRect &area, const std::vector<Tap> &taps,
                  const std::int64_t den[4]) {
    const int maxx = src.width - 1;
    const int maxy = src.height - 1;
    std::vector<const T *> rows(taps.size());
    ClampedDivider divide[4] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
    if constexpr (std::is_integral_v<T>) {
        for (int c = 0; c < 4; ++c) divide[c] = ClampedDivider(den[c], std::int64_t(Range<T>::max));
    }
    for (int y = area.top; y < area.bottom; ++y) {
        for (std::size_t t = 0; t < taps.size(); ++t)
            rows[t] = reinterpret_cast<const T *>(src.row(Clamp(y + taps[t].dy, 0, maxy)));
        T *out = reinterpret_cast<T *>(dst.row(y));
        for (int x = area.left; x < area.right; ++x) {
            if constexpr (std::is_integral_v<T>) {
                std::int64_t acc[4] = {0, 0, 0, 0};
                for (std::size_t t = 0; t < taps.size(); ++t) {
                    const T *p = rows[t] + std::size_t(Clamp(x + taps[t].dx, 0, maxx)) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += taps[t].w[c] * std::int64_t(p[c]);
                }
                for (int c = 0; c < 4; ++c) out[std::size_t(x) * 4 + c] = T(divide[c](acc[c]));
            } else {
                double acc[4] = {0, 0, 0, 0};
                for (std::size_t t = 0; t < taps.size(); ++t) {
                    const T *p = rows[t] + std::size_t(Clamp(x + taps[t].dx, 0, maxx)) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += double(taps[t].w[c]) * double(p[c]);
                }
                for (int c = 0; c < 4; ++c) {
                    const double v = acc[c] / double(den[c]);
                    out[std::size_t(x) * 4 + c] = T(v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0);  // NaN falls to 0
                }
            }
        }
    }
}

}  // namespace

PF_Err CopyPixels(const PF_EffectWorld &src, Depth sd, const PF_Rect *src_r, PF_EffectWorld &dst, Depth dd,
                  const PF_Rect *dst_r) {
    View s, d;
    if (!MakeView(src, sd, &s) || !MakeView(dst, dd, &d)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_LRect sr, dr;
    if (!ResolveRect(src_r, s, &sr) || !ResolveRect(dst_r, d, &dr)) return PF_Err_BAD_CALLBACK_PARAM;
    if (sr.right - sr.left != dr.right - dr.left || sr.bottom - sr.top != dr.bottom - dr.top)
        return PF_Err_BAD_CALLBACK_PARAM;
    if (sr.right == sr.left || sr.bottom == sr.top) return PF_Err_NONE;
    std::optional<Detached> copy;
    if (Overlap(s, d)) copy.emplace(s);
    ConvertRegion(sd, copy ? copy->view : s, sr, dd, d, dr);
    return PF_Err_NONE;
}

void FastBlur8(PF_EffectWorld &world, double radius) {
    if (!(radius > 0.0)) return;  // also NaN
    View v;
    if (!MakeView(world, Depth::k8, &v) || v.empty()) return;
    // Beyond this the result hardly changes on any world the host makes; the cap keeps the sums within 64 bits.
    const double sigma = std::min(radius, 200000.0);
    constexpr int kPasses = 3;
    const ExtendedBox box = ExtendedBoxForVariance(sigma * sigma / kPasses);

    const int w = v.width, h = v.height;
    const bool single = 2 * std::int64_t(box.l) + 1 <= kMaxSinglePrecisionTaps;
    std::vector<std::int32_t> sums32;
    std::vector<std::int64_t> sums64;
    auto passes_over = [&](std::vector<std::uint16_t> &from, std::vector<std::uint16_t> &to, std::size_t lanes,
                           int length) {
        for (int p = 0; p < kPasses; ++p) {
            if (single) {
                ExtendedBoxPassColumns<std::int32_t, float>(from.data(), to.data(), lanes, length, box, sums32);
            } else {
                ExtendedBoxPassColumns<std::int64_t, double>(from.data(), to.data(), lanes, length, box, sums64);
            }
            from.swap(to);
        }
    };
    // Horizontal passes on bands of rows turned on their side (pixel x of each row of the band side by side),
    // kept at full precision in a picture of 8.8 samples; then vertical passes on strips of its columns, rounded
    // to 8 bits only as they go back into the world.
    const std::size_t row_samples = std::size_t(w) * 4;
    std::vector<std::uint16_t> between(row_samples * std::size_t(h));
    const int band = 16;
    std::vector<std::uint16_t> ta(std::size_t(band) * row_samples), tb(ta.size());
    for (int y0 = 0; y0 < h; y0 += band) {
        const int bh = std::min(band, h - y0);
        const std::size_t lanes = std::size_t(bh) * 4;
        for (int j = 0; j < bh; ++j) {
            const std::uint8_t *src = v.row(y0 + j);
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    ta[lanes * x + 4 * j + c] = std::uint16_t(src[std::size_t(x) * 4 + c] << 8);
        }
        passes_over(ta, tb, lanes, w);
        for (int j = 0; j < bh; ++j) {
            std::uint16_t *dst = between.data() + row_samples * std::size_t(y0 + j);
            for (int x = 0; x < w; ++x) std::memcpy(dst + std::size_t(x) * 4, ta.data() + lanes * x + 4 * j, 8);
        }
    }
    const int strip = 64;
    std::vector<std::uint16_t> sa(std::size_t(strip) * 4 * h), sb(sa.size());
    for (int x0 = 0; x0 < w; x0 += strip) {
        const int sw = std::min(strip, w - x0);
        const std::size_t lanes = std::size_t(sw) * 4;
        for (int y = 0; y < h; ++y)
            std::memcpy(sa.data() + lanes * y, between.data() + row_samples * y + std::size_t(x0) * 4, lanes * 2);
        passes_over(sa, sb, lanes, h);
        for (int y = 0; y < h; ++y) {
            std::uint8_t *dst = v.row(y) + std::size_t(x0) * 4;
            const std::uint16_t *src = sa.data() + lanes * y;
            for (std::size_t i = 0; i < lanes; ++i) dst[i] = std::uint8_t((src[i] + 128u) >> 8);
        }
    }
}

PF_Err Convolve(const PF_EffectWorld &src, Depth d, const PF_LRect &area, int kernel_size, const A_long *a,
                const A_long *r, const A_long *g, const A_long *b, PF_EffectWorld &dst) {
    View s, o;
    if (!MakeView(src, d, &s) || !MakeView(dst, d, &o)) return PF_Err_BAD_CALLBACK_PARAM;
    if (kernel_size < 1 || kernel_size > 15 || kernel_size % 2 == 0) return PF_Err_BAD_CALLBACK_PARAM;
    if (!a || !r || !g || !b) return PF_Err_BAD_CALLBACK_PARAM;

    const PF_LRect clip{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, o.width),
                        std::min(area.bottom, o.height)};
    if (clip.left >= clip.right || clip.top >= clip.bottom) return PF_Err_NONE;
    if (s.empty()) return PF_Err_BAD_CALLBACK_PARAM;  // nothing to replicate into the area

    const A_long *kernels[4] = {a, r, g, b};
    std::int64_t den[4];
    std::int64_t sign[4];
    for (int c = 0; c < 4; ++c) {
        std::int64_t sum = 0;
        for (int i = 0; i < kernel_size * kernel_size; ++i) sum += kernels[c][i];
        if (sum == 0) sum = 1;
        // A negative sum divides by its magnitude with the weights negated, so the divisor stays positive.
        sign[c] = sum < 0 ? -1 : 1;
        den[c] = sum * sign[c];
    }
    const int half = kernel_size / 2;
    std::vector<Tap> taps;
    for (int ky = 0; ky < kernel_size; ++ky) {
        for (int kx = 0; kx < kernel_size; ++kx) {
            Tap t{kx - half, ky - half, {0, 0, 0, 0}};
            bool any = false;
            for (int c = 0; c < 4; ++c) {
                t.w[c] = std::int64_t(kernels[c][ky * kernel_size + kx]) * sign[c];
                any = any || t.w[c] != 0;
            }
            if (any) taps.push_back(t);
        }
    }

    std::optional<Detached> copy;
    if (Overlap(s, o)) copy.emplace(s);
    const View &from = copy ? copy->view : s;
    switch (d) {
        case Depth::k8: ConvolveRows<std::uint8_t>(from, o, clip, taps, den); break;
        case Depth::k16: ConvolveRows<std::uint16_t>(from, o, clip, taps, den); break;
        case Depth::k32: ConvolveRows<float>(from, o, clip, taps, den); break;
    }
    return PF_Err_NONE;
}

}  // namespace vbhost
