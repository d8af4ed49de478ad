// The stand-in host's filtered matrix transform: a world drawn into another through a 3x3 matrix, averaging the
// source footprint when shrinking and interpolating otherwise.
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

struct Mat3 {
    double m[3][3];
};

// Inverts by cofactors: c00, c01 and c02 are the cofactors of the first row, which give the
// determinant and, divided by it, the inverse's first column. It fails on a zero or non-finite
// determinant, so TransformWorld rejects the matrix instead of drawing through infinities.
bool Invert(const Mat3 &a, Mat3 *inv) {
    const auto &m = a.m;
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    // Written as !(det != 0.0) so that a NaN determinant is refused too.
    if (!(det != 0.0) || !std::isfinite(det)) return false;
    const double k = 1.0 / det;
    auto &o = inv->m;
    o[0][0] = c00 * k;
    o[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k;
    o[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k;
    o[1][0] = c01 * k;
    o[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k;
    o[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k;
    o[2][0] = c02 * k;
    o[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k;
    o[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k;
    // A finite but tiny determinant can still overflow some entries once divided, so every entry
    // is checked as well.
    for (auto &row : o)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

// [x y 1] * M with the projective divide; false when the point lands at or behind infinity.
inline bool Apply(const Mat3 &a, double x, double y, double *ox, double *oy) {
    const auto &m = a.m;
    // w is the homogeneous coordinate; for an affine matrix (m[0][2] = m[1][2] = 0) it is just
    // m[2][2]. The test also fails on NaN.
    const double w = x * m[0][2] + y * m[1][2] + m[2][2];
    if (!(w > 1e-12)) return false;
    *ox = (x * m[0][0] + y * m[1][0] + m[2][0]) / w;
    *oy = (x * m[0][1] + y * m[1][1] + m[2][1]) / w;
    return std::isfinite(*ox) && std::isfinite(*oy);
}

// Accumulates straight-alpha pixels: colours weighted by alpha so that transparent pixels lend no colour, with
// a plain average kept for footprints that are wholly transparent.
struct Accum {
    // weight sums the sample weights and alpha the weighted alphas; premul adds colour times
    // weight times alpha, and plain adds colour times weight alone.
    double weight = 0, alpha = 0;
    double premul[3] = {0, 0, 0};
    double plain[3] = {0, 0, 0};
    // p points at one pixel's four channels, alpha first.
    template <typename T> void add(const T *p, double w) {
        const double a = double(p[0]);
        weight += w;
        alpha += w * a;
        for (int c = 0; c < 3; ++c) {
            const double v = double(p[c + 1]);
            premul[c] += w * a * v;
            plain[c] += w * v;
        }
    }
    // The filtered pixel, channels in the source's own scale.
    void result(double out[4]) const {
        // Colour is divided by the summed alpha. Example: weights 0.5 on opaque red (255, 255) and
        // on transparent black (0, 0) give alpha 127.5 and red 0.5*255*255 / 127.5 = 255, so the
        // edge keeps its colour instead of darkening to 127.5.
        out[0] = alpha / weight;
        for (int c = 0; c < 3; ++c) out[c + 1] = alpha > 0.0 ? premul[c] / alpha : plain[c] / weight;
    }
};

// For integer samples it rounds to nearest and clamps to 0..max of T, with NaN and negatives going
// to 0. Float samples pass through unchanged.
template <typename T> T StoreInScale(double v) {
    if constexpr (std::is_integral_v<T>) {
        if (!(v > 0.0)) return T(0);
        const double top = double(std::numeric_limits<T>::max());
        return T(v >= top ? top : std::floor(v + 0.5));
    } else {
        return T(v);
    }
}

// Maps each destination pixel centre in rect back through d2s. Centres landing outside the source
// become zero in all four channels. Low quality takes the pixel under the mapped point. High
// quality either interpolates or box-averages, depending on the footprint size.
template <typename S, typename D>
void TransformRows(const View &src, const Mat3 &d2s, const PF_LRect &rect, const View &dst, PF_Quality quality,
                   Depth sd, Depth dd) {
    const ChannelConverter conv = MakeConverter(sd, dd);
    const double sw = src.width, sh = src.height;
    const auto &m = d2s.m;
    const bool affine = m[0][2] == 0.0 && m[1][2] == 0.0;
    // For an affine map the derivatives are constant, so the half extents are computed once.
    // Example: m00 = m11 = 4 and m22 = 1 give ex = ey = 2, so each destination pixel averages a
    // 4x4 source area.
    const double affine_ex = affine ? 0.5 * (std::fabs(m[0][0]) + std::fabs(m[1][0])) / std::fabs(m[2][2]) : 0.5;
    const double affine_ey = affine ? 0.5 * (std::fabs(m[0][1]) + std::fabs(m[1][1])) / std::fabs(m[2][2]) : 0.5;
    // Reused across pixels so that the shrinking path does not allocate per pixel.
    std::vector<double> wx, wy;
    for (int y = rect.top; y < rect.bottom; ++y) {
        D *out = reinterpret_cast<D *>(dst.row(y));
        for (int x = rect.left; x < rect.right; ++x) {
            D *o = out + std::size_t(x) * 4;
            // Pixel centres sit at +0.5, so an identity map samples source centres exactly.
            const double cx = x + 0.5, cy = y + 0.5;
            double sx, sy;
            if (!Apply(d2s, cx, cy, &sx, &sy) || !(sx >= 0.0 && sx < sw && sy >= 0.0 && sy < sh)) {
                o[0] = o[1] = o[2] = o[3] = D(0);
                continue;
            }
            if (quality != PF_Quality_HI) {
                // sx and sy are non-negative here, so int() floors them to the pixel whose cell
                // contains the point.
                const S *p = reinterpret_cast<const S *>(src.row(int(sy))) + std::size_t(int(sx)) * 4;
                for (int c = 0; c < 4; ++c) o[c] = conv.convert<S, D>(p[c]);
                continue;
            }
            // Half extents of the source footprint of this destination pixel, from the map's local derivatives
            // (the same everywhere for an affine map).
            double ex = affine_ex, ey = affine_ey;
            if (!affine) {
                double ax, ay, bx, by;
                // Falls back to 0.5, the bilinear case, when a neighbouring centre cannot be
                // mapped.
                ex = ey = 0.5;
                if (Apply(d2s, cx + 1.0, cy, &ax, &ay) && Apply(d2s, cx, cy + 1.0, &bx, &by)) {
                    ex = 0.5 * (std::fabs(ax - sx) + std::fabs(bx - sx));
                    ey = 0.5 * (std::fabs(ay - sy) + std::fabs(by - sy));
                }
            }
            Accum acc;
            // Half extents of at most 0.5 mean one destination pixel spans no more than one source
            // pixel along each axis.
            if (ex <= 0.5 && ey <= 0.5) {
                // Enlarging or keeping size: bilinear between the four nearest pixel centres, edges clamped.
                const double fx = sx - 0.5, fy = sy - 0.5;
                const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
                const double tx = fx - x0, ty = fy - y0;
                const int xs[2] = {Clamp(x0, 0, src.width - 1), Clamp(x0 + 1, 0, src.width - 1)};
                const int ys[2] = {Clamp(y0, 0, src.height - 1), Clamp(y0 + 1, 0, src.height - 1)};
                const double wxs[2] = {1.0 - tx, tx}, wys[2] = {1.0 - ty, ty};
                for (int j = 0; j < 2; ++j) {
                    if (wys[j] == 0.0) continue;
                    const S *row = reinterpret_cast<const S *>(src.row(ys[j]));
                    for (int i = 0; i < 2; ++i)
                        if (wxs[i] != 0.0) acc.add(row + std::size_t(xs[i]) * 4, wxs[i] * wys[j]);
                }
            } else {
                // Shrinking: the area average of the footprint's bounding box, clipped to the source.
                ex = std::max(ex, 0.5);
                // Only one extent may exceed 0.5 here; raising the other keeps the box at least
                // one pixel across.
                ey = std::max(ey, 0.5);
                const double l = std::max(sx - ex, 0.0), r = std::min(sx + ex, sw);
                const double t = std::max(sy - ey, 0.0), b = std::min(sy + ey, sh);
                // Example: sx = 10.3 and ex = 2 give l = 8.3 and r = 12.3, so columns 8..12 are
                // covered with weights 0.7, 1, 1, 1, 0.3.
                const int i0 = int(std::floor(l)), i1 = std::min(int(std::ceil(r)), src.width);
                const int j0 = int(std::floor(t)), j1 = std::min(int(std::ceil(b)), src.height);
                wx.assign(std::size_t(i1 - i0), 0.0);
                wy.assign(std::size_t(j1 - j0), 0.0);
                // Each weight is the overlap of cell [i, i+1) with [l, r).
                for (int i = i0; i < i1; ++i) wx[i - i0] = std::min(r, i + 1.0) - std::max(l, double(i));
                for (int j = j0; j < j1; ++j) wy[j - j0] = std::min(b, j + 1.0) - std::max(t, double(j));
                for (int j = j0; j < j1; ++j) {
                    if (!(wy[j - j0] > 0.0)) continue;
                    const S *row = reinterpret_cast<const S *>(src.row(j));
                    for (int i = i0; i < i1; ++i)
                        if (wx[i - i0] > 0.0) acc.add(row + std::size_t(i) * 4, wx[i - i0] * wy[j - j0]);
                }
            }
            double v[4];
            acc.result(v);
            // Rounded in the source's own depth first, so that a same-size draw converts exactly like a copy.
            for (int c = 0; c < 4; ++c) o[c] = conv.convert<S, D>(StoreInScale<S>(v[c]));
        }
    }
}

// A second dispatch on the destination depth, so that every source/destination pair gets its own
// instantiation.
template <typename S>
void TransformFrom(Depth dd, const View &src, const Mat3 &d2s, const PF_LRect &rect, const View &dst,
                   PF_Quality quality, Depth sd) {
    switch (dd) {
        case Depth::k8: TransformRows<S, std::uint8_t>(src, d2s, rect, dst, quality, sd, dd); break;
        case Depth::k16: TransformRows<S, std::uint16_t>(src, d2s, rect, dst, quality, sd, dd); break;
        case Depth::k32: TransformRows<S, float>(src, d2s, rect, dst, quality, sd, dd); break;
    }
}

}  // namespace

PF_Err TransformWorld(const PF_EffectWorld &src, Depth sd, const PF_FloatMatrix &m, bool src2dst,
                      const PF_Rect *dest_rect, PF_EffectWorld &dst, Depth dd, PF_Quality quality) {
    View s, o;
    if (!MakeView(src, sd, &s) || !MakeView(dst, dd, &o)) return PF_Err_BAD_CALLBACK_PARAM;
    Mat3 given;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Non-finite entries are refused before any inversion or mapping.
            if (!std::isfinite(m.mat[i][j])) return PF_Err_BAD_CALLBACK_PARAM;
            given.m[i][j] = m.mat[i][j];
        }
    Mat3 d2s = given;
    // The pixel loop needs a destination-to-source map, so a source-to-destination matrix is
    // inverted first, and a singular one is an error.
    if (src2dst && !Invert(given, &d2s)) return PF_Err_BAD_CALLBACK_PARAM;

    PF_LRect rect{0, 0, o.width, o.height};
    if (dest_rect) {
        // Clipped to dst's bounds; an empty or inverted result draws nothing and still succeeds.
        rect = PF_LRect{std::max(dest_rect->left, 0), std::max(dest_rect->top, 0),
                        std::min(dest_rect->right, o.width), std::min(dest_rect->bottom, o.height)};
    }
    if (rect.left >= rect.right || rect.top >= rect.bottom) return PF_Err_NONE;

    std::optional<Detached> copy;
    // When the two worlds share pixels, reads come from a detached copy that holds the source as
    // it was before the call and lives until the function returns.
    if (Overlap(s, o)) copy.emplace(s);
    const View &from = copy ? copy->view : s;
    switch (sd) {
        case Depth::k8: TransformFrom<std::uint8_t>(dd, from, d2s, rect, o, quality, sd); break;
        case Depth::k16: TransformFrom<std::uint16_t>(dd, from, d2s, rect, o, quality, sd); break;
        case Depth::k32: TransformFrom<float>(dd, from, d2s, rect, o, quality, sd); break;
    }
    return PF_Err_NONE;
}

}  // namespace vbhost
