// The rows a band of separations missed, found by how little they decode, matched again over wider bands.
#include "cli/decode/missed_rows.h"

#include <algorithm>

namespace vbdecode {
namespace {

// The rows that decoded less than kMissedShare of the median row, among rows with enough of the picture in the
// part of the row the band can decode; none when the median is low or too many rows are missed.
std::vector<int> missedRows(const Planes8 &img, int smax, const std::vector<float> &separation) {
    const int w = img.width, h = img.height;
    // Pixels within half the band's top of either side have no partner for every separation: never decoded.
    const int x0 = smax / 2 + 1, x1 = w - smax / 2 - 1;
    std::vector<double> share(std::size_t(h), -1.0);
    std::vector<double> counted;
    for (int y = 0; y < h && x1 - x0 >= 16; ++y) {
        const std::uint8_t *opaque = img.opaqueRow(y);
        const float *row = &separation[std::size_t(y) * std::size_t(w)];
        int in = 0, decoded = 0;
        for (int x = x0; x < x1; ++x) in += opaque[x], decoded += opaque[x] && row[x] >= 0.0f;
        if (in < 16) continue;
        share[std::size_t(y)] = double(decoded) / double(in);
        counted.push_back(share[std::size_t(y)]);
    }
    std::vector<int> missed;
    if (counted.empty()) return missed;
    std::nth_element(counted.begin(), counted.begin() + long(counted.size() / 2), counted.end());
    const double median = counted[counted.size() / 2];
    if (median < kMissedMedian) return missed;
    for (int y = 0; y < h; ++y)
        if (share[std::size_t(y)] >= 0.0 && share[std::size_t(y)] < kMissedShare * median) missed.push_back(y);
    if (std::size_t(missed.size()) * kMissedMost > counted.size()) missed.clear();
    return missed;
}

}  // namespace

std::size_t MatchMissedRows(const Planes8 &img, const MatchOptions &first, std::vector<float> &separation) {
    const std::vector<int> missed = missedRows(img, first.smax, separation);
    if (missed.empty()) return 0;
    // Each missed row with the rows either side, each row once; the missed ones marked.
    std::vector<int> rows;
    for (int y : missed)
        for (int r = std::max(0, y - 1); r <= std::min(img.height - 1, y + 1); ++r)
            if (rows.empty() || r > rows.back()) rows.push_back(r);
    const Planes8 strips = RowsOf(img, rows);
    // The separations the first matching found, the outermost 2 % either side left out as strays: the widenings
    // reach from their ends. Counted by whole pixels.
    std::vector<std::size_t> count(std::size_t(img.width) + 1, 0);
    std::size_t found = 0;
    for (float v : separation)
        if (v >= 0.0f) ++count[std::min(std::size_t(v), std::size_t(img.width))], ++found;
    if (found == 0) return 0;
    const std::size_t stray = found / 50;
    int lowest = 0, highest = img.width;
    for (std::size_t below = 0; below + count[std::size_t(lowest)] <= stray; ++lowest)
        below += count[std::size_t(lowest)];
    for (std::size_t above = 0; above + count[std::size_t(highest)] <= stray; --highest)
        above += count[std::size_t(highest)];
    ++highest;
    MatchOptions down = first, up = first;
    down.smin = std::max(2, (highest + 1) / 2 + 2), down.smax = std::min(img.width - 2, highest + 2);
    up.smin = std::max(2, lowest - 2), up.smax = std::min(img.width - 2, 2 * lowest - 2);
    down.progress = up.progress = RowProgress();
    const std::vector<float> below = down.smin < first.smin ? MatchRows(strips, down) : std::vector<float>();
    const std::vector<float> above = up.smax > first.smax ? MatchRows(strips, up) : std::vector<float>();
    // Each widening also meets false matches: chains of two pairs of the other's depths, echoes beside objects.
    // The one that fills more of the missed rows' holes is taken, whole.
    const std::size_t w = std::size_t(img.width);
    auto fills = [&](const std::vector<float> &found_here) {
        std::size_t n = 0;
        for (std::size_t r = 0; r < rows.size() && !found_here.empty(); ++r) {
            if (!std::binary_search(missed.begin(), missed.end(), rows[r])) continue;
            const float *row = &separation[std::size_t(rows[r]) * w];
            for (std::size_t x = 0; x < w; ++x) n += row[x] < 0.0f && found_here[r * w + x] >= 0.0f;
        }
        return n;
    };
    const std::vector<float> &taken = fills(below) >= fills(above) ? below : above;
    if (taken.empty()) return 0;
    std::size_t added = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!std::binary_search(missed.begin(), missed.end(), rows[r])) continue;
        float *row = &separation[std::size_t(rows[r]) * w];
        for (std::size_t x = 0; x < w; ++x)
            if (row[x] < 0.0f && taken[r * w + x] >= 0.0f) row[x] = taken[r * w + x], ++added;
    }
    return added;
}

}  // namespace vbdecode
