// Views of a world's pixels, rectangles checked against them and the channel conversions between depths:
// what the stand-in host's pixel operations share, for their source files only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "api/effect_api.h"
#include "host/host.h"

namespace vbhost {
namespace {


inline int PixelSize(Depth d) {
    switch (d) {
        case Depth::k8: return 4;
        case Depth::k16: return 8;
        case Depth::k32: return 16;
    }
    return 0;
}

// A checked view of a world's pixels. A world without pixels (zero width or height) is valid and may have no
// address; one with pixels needs an address and a stride that holds a whole row.
struct View {
    unsigned char *data = nullptr;
    std::ptrdiff_t rowbytes = 0;
    int width = 0;
    int height = 0;
    int psize = 0;

    unsigned char *row(int y) const { return data + std::ptrdiff_t(y) * rowbytes; }
    bool empty() const { return width == 0 || height == 0; }
    // The bytes the pixels span, for telling whether two worlds share memory.
    const unsigned char *lowest() const { return rowbytes >= 0 ? data : row(height - 1); }
    const unsigned char *beyond() const {
        return (rowbytes >= 0 ? row(height - 1) : data) + std::ptrdiff_t(width) * psize;
    }
};

inline bool MakeView(const PF_EffectWorld &w, Depth d, View *v) {
    const int psize = PixelSize(d);
    if (psize == 0 || w.width < 0 || w.height < 0) return false;
    v->data = static_cast<unsigned char *>(w.data);
    v->rowbytes = w.rowbytes;
    v->width = w.width;
    v->height = w.height;
    v->psize = psize;
    if (v->empty()) return true;
    if (!v->data) return false;
    const std::int64_t stride = w.rowbytes < 0 ? -std::int64_t(w.rowbytes) : std::int64_t(w.rowbytes);
    return stride >= std::int64_t(w.width) * psize;
}

inline bool Overlap(const View &a, const View &b) {
    if (a.empty() || b.empty()) return false;
    return a.lowest() < b.beyond() && b.lowest() < a.beyond();
}

// A copy of a view's pixels in memory of our own, for operations whose source and destination share pixels.
struct Detached {
    std::vector<unsigned char> bytes;
    View view;
    explicit Detached(const View &v) : view(v) {
        const std::size_t row = std::size_t(v.width) * v.psize;
        bytes.resize(row * v.height);
        for (int y = 0; y < v.height; ++y) std::memcpy(bytes.data() + row * y, v.row(y), row);
        view.data = bytes.data();
        view.rowbytes = std::ptrdiff_t(row);
    }
};

// Rect [left, right) x [top, bottom) checked to lie within a view; null means the whole view.
inline bool ResolveRect(const PF_Rect *r, const View &v, PF_LRect *out) {
    if (!r) {
        *out = PF_LRect{0, 0, v.width, v.height};
        return true;
    }
    if (r->left < 0 || r->top < 0 || r->right < r->left || r->bottom < r->top || r->right > v.width ||
        r->bottom > v.height)
        return false;
    *out = *r;
    return true;
}

// ---- channel conversions ----

template <typename T> struct Range;
template <> struct Range<std::uint8_t> { static constexpr double max = 255.0; };
template <> struct Range<std::uint16_t> { static constexpr double max = 32768.0; };

inline const std::uint16_t *Widen8To16Table() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(256);
        for (int v = 0; v < 256; ++v) {
            const float f = Widen8(std::uint8_t(v), Depth::k16);
            t[v] = std::uint16_t(std::clamp(std::lround(f), 0L, 32768L));
        }
        return t;
    }();
    return table.data();
}

inline const float *Widen8To32Table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(256);
        for (int v = 0; v < 256; ++v) t[v] = Widen8(std::uint8_t(v), Depth::k32);
        return t;
    }();
    return table.data();
}

inline std::uint8_t Narrow16(std::uint16_t v) {
    const std::uint32_t q = (std::uint32_t(v) * 255u + 16384u) >> 15;
    return std::uint8_t(q > 255u ? 255u : q);
}

// Rounds a value in 0..1 (clamped, NaN to 0) onto an integer scale.
inline long FloatToScale(float v, long scale) {
    if (!(v > 0.0f)) return 0;  // NaN and negatives
    if (v >= 1.0f) return scale;
    return long(double(v) * scale + 0.5);
}

// Converts one channel from S to D. Integer sources that are not 8-bit go through the table-free rules.
struct ChannelConverter {
    const std::uint16_t *w16 = nullptr;
    const float *w32 = nullptr;

    template <typename S, typename D> D convert(S v) const;
};

template <> inline std::uint8_t ChannelConverter::convert(std::uint8_t v) const { return v; }
template <> inline std::uint16_t ChannelConverter::convert(std::uint8_t v) const { return w16[v]; }
template <> inline float ChannelConverter::convert(std::uint8_t v) const { return w32[v]; }
template <> inline std::uint8_t ChannelConverter::convert(std::uint16_t v) const { return Narrow16(v); }
template <> inline std::uint16_t ChannelConverter::convert(std::uint16_t v) const { return v; }
template <> inline float ChannelConverter::convert(std::uint16_t v) const { return float(v) / 32768.0f; }
template <> inline std::uint8_t ChannelConverter::convert(float v) const {
    return std::uint8_t(FloatToScale(v, 255));
}
template <> inline std::uint16_t ChannelConverter::convert(float v) const {
    return std::uint16_t(FloatToScale(v, 32768));
}
template <> inline float ChannelConverter::convert(float v) const { return v; }

inline ChannelConverter MakeConverter(Depth sd, Depth dd) {
    ChannelConverter c;
    if (sd == Depth::k8 && dd == Depth::k16) c.w16 = Widen8To16Table();
    if (sd == Depth::k8 && dd == Depth::k32) c.w32 = Widen8To32Table();
    return c;
}

template <typename S, typename D>
void ConvertRows(const View &src, const PF_LRect &sr, const View &dst, const PF_LRect &dr,
                 const ChannelConverter &conv) {
    const int w = sr.right - sr.left;
    const int h = sr.bottom - sr.top;
    for (int y = 0; y < h; ++y) {
        const S *s = reinterpret_cast<const S *>(src.row(sr.top + y)) + std::size_t(sr.left) * 4;
        D *d = reinterpret_cast<D *>(dst.row(dr.top + y)) + std::size_t(dr.left) * 4;
        for (int i = 0; i < w * 4; ++i) d[i] = conv.convert<S, D>(s[i]);
    }
}

template <typename S>
void ConvertFrom(Depth dd, const View &src, const PF_LRect &sr, const View &dst, const PF_LRect &dr,
                 const ChannelConverter &conv) {
    switch (dd) {
        case Depth::k8: ConvertRows<S, std::uint8_t>(src, sr, dst, dr, conv); break;
        case Depth::k16: ConvertRows<S, std::uint16_t>(src, sr, dst, dr, conv); break;
        case Depth::k32: ConvertRows<S, float>(src, sr, dst, dr, conv); break;
    }
}

inline void ConvertRegion(Depth sd, const View &src, const PF_LRect &sr, Depth dd, const View &dst,
                          const PF_LRect &dr) {
    if (sd == dd) {
        const std::size_t bytes = std::size_t(sr.right - sr.left) * src.psize;
        for (int y = 0; y < sr.bottom - sr.top; ++y)
            std::memcpy(dst.row(dr.top + y) + std::size_t(dr.left) * dst.psize,
                        src.row(sr.top + y) + std::size_t(sr.left) * src.psize, bytes);
        return;
    }
    const ChannelConverter conv = MakeConverter(sd, dd);
    switch (sd) {
        case Depth::k8: ConvertFrom<std::uint8_t>(dd, src, sr, dst, dr, conv); break;
        case Depth::k16: ConvertFrom<std::uint16_t>(dd, src, sr, dst, dr, conv); break;
        case Depth::k32: ConvertFrom<float>(dd, src, sr, dst, dr, conv); break;
    }
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace
}  // namespace vbhost
