// The band of separations a stereogram repeats at, from the autocorrelation of whitened sample rows.
#include "cli/decode/period.h"

#include "cli/decode/matching.h"
#include "cli/decode/vector_clones.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vbdecode {
namespace {

constexpr int kSmallest = 6;     // shorter repetitions are taken for the grain of the pattern, not depth
constexpr int kLargest = 1200;   // the widest separation searched
constexpr int kSampleRows = 32;  // rows sampled (all of them in smaller pictures)
constexpr int kWhitenHalf = 4;  // the local mean taken away is over 9 pixels
constexpr int kRowShift = 3;     // the most a stripe may move sideways from one row to the next
// Rows whose whitened values correlate this well with the next row's (at some small shift) are copies of one
// another: stripes, not a stereogram.
constexpr double kStripeCorrelation = 0.9;
// The near plane's separation over the far one's in the effect's geometry (5 / 25 over 9 / 29), a little less to
// leave room for sub-pixel scatter.
constexpr double kNearToFar = 0.62;
// The widest gap, in pixels, between separations of one band.
constexpr int kBandGap = 14;
// The share of pairs matching at some separation must exceed chance's by this much.
constexpr double kMinExcess = 0.015;

// Row y whitened: each grey (0..255, the mean of the three colours) less the mean of the kWhitenHalf pixels on
// either side of it, 0 where the pixel is transparent. That takes away shading and the slow swings of smooth
// textures and blur, which repeat at any short distance; what is left repeats only where the picture does, and
// still does between whole pixels (differences of neighbours would not).
// `prefix` is scratch, kept by the caller so that nothing is allocated once it has the row's size.
void whitenedRow(const Planes8 &img, int y, std::vector<int> *out, std::vector<int> *prefix) {
    const int w = img.width;
    out->assign(std::size_t(w), 0);
    prefix->assign(std::size_t(w) + 1, 0);
    const std::uint8_t *c0 = img.row(0, y), *c1 = img.row(1, y), *c2 = img.row(2, y), *op = img.opaqueRow(y);
    auto grey = [&](int x) { return (c0[x] + c1[x] + c2[x] + 1) / 3; };
    int *sums = prefix->data();
    for (int x = 0; x < w; ++x) sums[x + 1] = sums[x] + grey(x);
    for (int x = 0; x < w; ++x) {
        if (!op[x]) continue;
        const int a = std::max(0, x - kWhitenHalf), b = std::min(w - 1, x + kWhitenHalf), n = b - a + 1;
        (*out)[std::size_t(x)] = (n * grey(x) - (sums[b + 1] - sums[a])) / n;
    }
}

// A pair's difference: how far the grey of each of its three rows lies outside the other's values within half a
// pixel (doubled, summed over the rows), counted in buckets of this width.
constexpr int kBucketWidth = 4;
constexpr int kBuckets = 64;
// A pair matches when its difference is among the smallest this share of all pairs' (at every separation, most of
// them chance pairs): the tolerance follows the picture, wide for blur and lossy compression, narrow for smooth
// textures whose chance pairs differ little.
constexpr double kMatchShare = 0.1;
// Only pixels that stand out from their neighbours (whitened grey, doubled, summed over the three rows) take part:
// in flat patches and smooth gradients every separation matches, which says nothing.
constexpr int kMinContrast = 2 * 3 * 6;

// For sample row y (with the rows above and below), adds to hits[s] the pixels p whose pair (p, p + s) matches,
// and to tried[s] the pairs whose two pixels both stand out; adds the row's correlation with the next row.
struct RowCounts {
    // hits[s * kBuckets + b]: pairs at separation s whose difference falls in bucket b
    std::vector<std::uint32_t> hits, tried;
    std::int64_t next_row = 0, row_energy = 0, next_energy = 0;
    explicit RowCounts(int smax) : hits((std::size_t(smax) + 1) * kBuckets, 0), tried(std::size_t(smax) + 1, 0) {}
    void add(const RowCounts &o) {
        for (std::size_t i = 0; i < hits.size(); ++i) hits[i] += o.hits[i];
        for (std::size_t s = 0; s < tried.size(); ++s) tried[s] += o.tried[s];
        next_row += o.next_row;
        row_energy += o.row_energy, next_energy += o.next_energy;
    }
};

// The grey of a transparent pixel: no opaque pixel's doubled grey (0..510) comes within a bucket's reach of it,
// and differences with it stay within 16 bits.
constexpr std::int16_t kTransparent = -16000;
// A pair's difference per row is capped here: any difference from kBucketWidth * (kBuckets - 1) up falls in the
// last bucket alike, and the cap keeps the sum of three in 16 bits.
constexpr std::int16_t kCap = kBucketWidth * kBuckets;
// Pairs whose pixels do not both stand out are counted in this extra bucket, and then left out.
constexpr std::uint8_t kUntried = kBuckets;

// The scratch rows countRow works in, kept across the rows a thread counts.
struct RowScratch {
    std::vector<std::int16_t> val, lo, hi;  // three rows each
    std::vector<std::int16_t> difference;
    std::vector<int> contrast, white, next, prefix;
    std::vector<std::uint8_t> stands_out, bucket;
};

// Adds to d[p] the difference of pair (p, p + s) in one row (grey v, its range lo..hi within half a pixel),
// capped at kCap. Every value is 16 bits, with no branch in the loop, so that it runs on vectors.
VB_DECODE_INLINE void addRowDifferences(const std::int16_t *__restrict v, const std::int16_t *__restrict lo,
                                        const std::int16_t *__restrict hi, int s, int n, std::int16_t *__restrict d) {
    for (int p = 0; p < n; ++p) {
        const int q = p + s;
        const std::int16_t ab = std::max<std::int16_t>(std::max<std::int16_t>(0, std::int16_t(v[p] - hi[q])), std::int16_t(lo[q] - v[p]));
        const std::int16_t ba = std::max<std::int16_t>(std::max<std::int16_t>(0, std::int16_t(v[q] - hi[p])), std::int16_t(lo[p] - v[q]));
        d[p] = std::int16_t(d[p] + std::min<std::int16_t>(kCap, std::min(ab, ba)));
    }
}

// The bucket of every pair (p, p + s) of a row from its summed difference d, or kUntried where either pixel
// does not stand out.
VB_DECODE_INLINE void bucketsOf(const std::int16_t *__restrict d, const std::uint8_t *__restrict stands_out, int s,
                                int n, std::uint8_t *__restrict bucket) {
    for (int p = 0; p < n; ++p) {
        const std::uint8_t b = std::uint8_t(std::min<std::int16_t>(kBuckets - 1, std::int16_t(d[p] / kBucketWidth)));
        bucket[p] = (stands_out[p] & stands_out[p + s]) ? b : kUntried;
    }
}

// Built for the widest vectors the processor has (vector_clones.h), with the two loops above inside.
VB_DECODE_VECTOR_CLONES void bucketsAt(RowScratch *sc, int w, int s) {
    const int n = w - s;
    std::fill(sc->difference.begin(), sc->difference.begin() + n, std::int16_t(0));
    for (int r = 0; r < 3; ++r)
        addRowDifferences(sc->val.data() + r * w, sc->lo.data() + r * w, sc->hi.data() + r * w, s, n, sc->difference.data());
    bucketsOf(sc->difference.data(), sc->stands_out.data(), s, n, sc->bucket.data());
}

void countRow(const Planes8 &img, int y, int smax, RowCounts *counts, RowScratch *sc) {
    const int w = img.width, h = img.height;
    const std::size_t wz = std::size_t(w);
    sc->val.resize(3 * wz), sc->lo.resize(3 * wz), sc->hi.resize(3 * wz), sc->bucket.resize(wz), sc->difference.resize(wz);
    sc->contrast.assign(wz, 0), sc->stands_out.resize(wz);
    for (int r = 0; r < 3; ++r) {
        const int yy = std::clamp(y - 1 + r, 0, h - 1);
        const std::uint8_t *c0 = img.row(0, yy), *c1 = img.row(1, yy), *c2 = img.row(2, yy);
        const std::uint8_t *op = img.opaqueRow(yy);
        std::int16_t *val = sc->val.data() + r * w, *lo = sc->lo.data() + r * w, *hi = sc->hi.data() + r * w;
        for (int x = 0; x < w; ++x) {
            // Grey doubled (0..510); a transparent pixel is given a value no pixel has, so it matches nothing.
            val[x] = op[x] ? std::int16_t(2 * (c0[x] + c1[x] + c2[x]) / 3) : kTransparent;
        }
        for (int x = 0; x < w; ++x) {
            const int here = val[x], left = x > 0 ? (val[x - 1] + here) / 2 : here;
            const int right = x + 1 < w ? (here + val[x + 1]) / 2 : here;
            lo[x] = std::int16_t(std::min({here, left, right})), hi[x] = std::int16_t(std::max({here, left, right}));
        }
        whitenedRow(img, yy, &sc->white, &sc->prefix);
        for (int x = 0; x < w; ++x) sc->contrast[std::size_t(x)] += 2 * std::abs(sc->white[std::size_t(x)]);
    }
    for (int x = 0; x < w; ++x) sc->stands_out[std::size_t(x)] = sc->contrast[std::size_t(x)] >= kMinContrast ? 1 : 0;
    for (int s = kSmallest; s <= smax; ++s) {
        bucketsAt(sc, w, s);
        // Four histograms taken in turn, so that runs of one bucket do not wait on one counter.
        std::uint32_t hist[4][kBuckets + 1] = {};
        const std::uint8_t *b = sc->bucket.data();
        const int n = w - s;
        int p = 0;
        for (; p + 4 <= n; p += 4) ++hist[0][b[p]], ++hist[1][b[p + 1]], ++hist[2][b[p + 2]], ++hist[3][b[p + 3]];
        for (; p < n; ++p) ++hist[0][b[p]];
        std::uint32_t tried = 0, *out = &counts->hits[std::size_t(s) * kBuckets];
        for (int k = 0; k < kBuckets; ++k) {
            const std::uint32_t c = hist[0][k] + hist[1][k] + hist[2][k] + hist[3][k];
            out[k] += c, tried += c;
        }
        counts->tried[std::size_t(s)] += tried;
    }
    if (y + 1 >= h) return;
    std::vector<int> &d = sc->white, &next = sc->next;
    whitenedRow(img, y, &d, &sc->prefix);
    whitenedRow(img, y + 1, &next, &sc->prefix);
    // Each row pair at the shift that fits it best: stripes that lean move by a pixel every few rows.
    std::int64_t best = 0;
    for (int k = -kRowShift; k <= kRowShift; ++k) {
        std::int64_t sum = 0;
        for (int x = kRowShift; x + kRowShift < w; ++x) sum += std::int64_t(d[std::size_t(x)]) * next[std::size_t(x + k)];
        best = std::max(best, sum);
    }
    counts->next_row += best;
    for (int x = kRowShift; x + kRowShift < w; ++x) {
        counts->row_energy += std::int64_t(d[std::size_t(x)]) * d[std::size_t(x)];
        counts->next_energy += std::int64_t(next[std::size_t(x)]) * next[std::size_t(x)];
    }
}

// A picture of kStrips strips of kStripRows rows each, taken evenly from img: enough for the matcher to judge a
// band of separations by, at a fraction of the cost of the whole picture.
constexpr int kStrips = 12, kStripRows = 5;

Planes8 sampleStrips(const Planes8 &img) {
    const int strips = std::max(1, std::min(kStrips, img.height / kStripRows));
    std::vector<int> rows(std::size_t(std::min(img.height, strips * kStripRows)));
    for (int r = 0; r < int(rows.size()); ++r) {
        const int strip = r / kStripRows, start = int(std::int64_t(strip) * (img.height - kStripRows) / std::max(1, strips - 1));
        rows[std::size_t(r)] = std::min(img.height - 1, std::max(0, strips > 1 ? start : 0) + r % kStripRows);
    }
    return RowsOf(img, rows);
}

}  // namespace

SeparationBand FindSeparationBand(const Planes8 &img, int threads) {
    SeparationBand band;
    // Beyond about half the width too few pairs fit in a row to judge a separation by (and a chain of pairs
    // across the picture would look like one).
    const int smax = std::min(kLargest, img.width * 3 / 5);
    if (smax < kSmallest + 16 || img.height < 1) return band;
    const int rows = std::min(img.height, kSampleRows);
    RowCounts total(smax);
    std::atomic<int> next{0};
    std::mutex merge;
    auto work = [&] {
        RowCounts mine(smax);
        RowScratch scratch;
        for (int i = next.fetch_add(1); i < rows; i = next.fetch_add(1)) {
            const int y = int((std::int64_t(i) * 2 + 1) * img.height / (2 * rows));
            countRow(img, y, smax, &mine, &scratch);
        }
        std::lock_guard<std::mutex> lock(merge);
        total.add(mine);
    };
    const int n = ThreadCount(threads, rows);
    std::vector<std::thread> pool;
    for (int t = 1; t < n; ++t) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();

    // Rows that repeat the row below them, shifted a little at most, make a one-dimensional picture (stripes):
    // its repetition along the row is the stripes' own, not depth.
    if (total.row_energy > 0 && total.next_energy > 0) {
        const double norm = std::sqrt(double(total.row_energy) * double(total.next_energy));
        const double best = double(total.next_row) / norm;
        band.row_correlation = best;
        if (best >= kStripeCorrelation) {
            band.stripes = true;
            return band;
        }
    }
    // The share of pairs that match at each separation, over what chance gives (the median share): the picture's
    // autocorrelation, high across the band of its separations and again at their multiples, which chains of
    // pairs match too.
    std::vector<std::uint64_t> all(kBuckets, 0);
    std::uint64_t pairs = 0;
    for (int s = kSmallest; s <= smax; ++s)
        for (int b = 0; b < kBuckets; ++b) all[std::size_t(b)] += total.hits[std::size_t(s) * kBuckets + std::size_t(b)];
    for (std::uint64_t v : all) pairs += v;
    if (pairs == 0) return band;
    int tolerance = 0;  // buckets 0 .. tolerance match
    for (std::uint64_t below = all[0]; tolerance + 1 < kBuckets && double(below) < kMatchShare * double(pairs);)
        below += all[std::size_t(++tolerance)];
    std::vector<double> rate(std::size_t(smax) + 1, 0.0);
    for (int s = kSmallest; s <= smax; ++s) {
        std::uint64_t hits = 0;
        for (int b = 0; b <= tolerance; ++b) hits += total.hits[std::size_t(s) * kBuckets + std::size_t(b)];
        if (total.tried[std::size_t(s)] > 0) rate[std::size_t(s)] = double(hits) / double(total.tried[std::size_t(s)]);
    }
    std::vector<double> sorted(rate.begin() + kSmallest, rate.end());
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double chance = sorted[sorted.size() / 2];
    double top = 0.0;
    for (int s = kSmallest; s <= smax; ++s) top = std::max(top, rate[std::size_t(s)] - chance);
    band.strength = top;
    // Nowhere more than one and a half percent of the pairs over chance (noise reaches about a third of that with
    // this many samples; a ramp spreads its pairs over some forty separations, two and a half percent each).
    if (top < kMinExcess) return band;
    // The strongest separation anchors the band: most often a plateau of the depth, the background's. Chains of
    // two pairs repeat it at twice its separation, never as strongly, unless the depth is flat: a strong
    // separation at about half the anchor is then the true one. A pattern that repeats on its own (a texture
    // tile) adds its width and differences with it, weaker than the plateau.
    // Separations between whole pixels split their pairs between two neighbouring ones: compare sums of three.
    auto around = [&](int s) {
        double sum = 0.0;
        for (int t = std::max(kSmallest, s - 1); t <= std::min(smax, s + 1); ++t) sum += rate[std::size_t(t)] - chance;
        return sum;
    };
    // Two anchors: the strongest separation, and the smallest strong one. The strongest is most often a plateau of
    // the depth, the background's; but where the depth has several plateaus, chains of two pairs that cross from
    // one to the next can add up to more, and then the smallest strong separation is a true one. A pattern that
    // repeats on its own (a texture tile) adds its width and its differences with the true separations, which
    // can be the smallest strong ones. Matching sample strips over each anchor's band tells which holds.
    int strongest = kSmallest;
    for (int s = kSmallest; s <= smax; ++s)
        if (around(s) > around(strongest)) strongest = s;
    const double peak = around(strongest);
    // Chains of two pairs over a flat depth repeat it at twice its separation about as strongly: a strong
    // separation at about half the anchor is then the true one.
    for (bool moved = true; moved;) {
        moved = false;
        for (int s = std::max(kSmallest, strongest / 2 - 2); s <= strongest / 2 + 2; ++s)
            if (around(s) >= 0.6 * around(strongest)) {
                strongest = s, moved = true;
                break;
            }
    }
    // The band holds the separations around the anchor whose sums stand above a small share of the peak, with gaps
    // of a few pixels at most between them (steps of depth leave such gaps; chance rarely reaches that high
    // beside the band, and its excursions far from it are not joined to it).
    // Chance's own level: the median size of the sums, most of which are chance's.
    std::vector<double> sizes;
    for (int s = kSmallest; s <= smax; ++s) sizes.push_back(std::fabs(around(s)));
    std::nth_element(sizes.begin(), sizes.begin() + long(sizes.size() / 2), sizes.end());
    const double floor = 1.5 * sizes[sizes.size() / 2];
    auto inBand = [&](int s) { return around(s) >= std::max(0.03 * peak, floor); };
    int smallest = kSmallest;
    while (smallest < strongest && around(smallest) < 0.3 * peak) ++smallest;
    std::vector<SeparationBand> candidates;
    for (int first : {strongest, smallest}) {
        // The band reaches down to half of the anchor and up to below twice its lowest end, where multiples begin.
        SeparationBand c;
        c.lo = c.hi = first;
        for (int s = first; s > first / 2 + 1 && s >= kSmallest && c.lo - s <= kBandGap; --s)
            if (inBand(s)) c.lo = s;
        for (int s = first; s <= std::min(smax, 2 * c.lo - 2) && s - c.hi <= kBandGap; ++s)
            if (inBand(s)) c.hi = s;
        if (candidates.empty() || c.lo != candidates[0].lo || c.hi != candidates[0].hi) candidates.push_back(c);
    }
    // A plateau is most often the background, at the far end of the depths: below it in divergence, above it in
    // convergence, down or up to the near plane's separation, which is about kNearToFar of the far one's.
    SeparationBand below, above;
    below.lo = std::max(kSmallest, int(std::floor(strongest * kNearToFar)) - 2), below.hi = strongest + 2;
    above.lo = std::max(kSmallest, strongest - 2), above.hi = std::min(smax, int(std::ceil(strongest / kNearToFar)) + 2);

    band.lo = candidates[0].lo, band.hi = candidates[0].hi;
    // Matches kept on sample strips over a band: all of them, and those off the plateau (the anchor's).
    const Planes8 strips = sampleStrips(img);
    auto keep = [&](const SeparationBand &c, std::size_t *off_plateau) {
        MatchOptions match;
        match.smin = std::max(2, c.lo - 1), match.smax = std::min(c.hi + 1, img.width - 2);
        match.threads = threads;
        std::size_t kept = 0;
        *off_plateau = 0;
        for (float v : MatchRows(strips, match))
            if (v >= 0.0f) ++kept, *off_plateau += std::fabs(v - float(strongest)) > 2.5f ? 1u : 0u;
        return kept;
    };
    // Of the two sides of the plateau, the one where more of the picture lies off the plateau holds the rest
    // of the depths.
    std::size_t off_below = 0, off_above = 0;
    const std::size_t kept_below = keep(below, &off_below);
    const std::size_t kept_above = above.hi > above.lo + 4 ? keep(above, &off_above) : 0;
    std::vector<std::size_t> kept;
    if (off_above > off_below) candidates.push_back(above), kept.push_back(kept_above);
    else candidates.push_back(below), kept.push_back(kept_below);
    std::rotate(candidates.begin(), candidates.end() - 1, candidates.end());
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        std::size_t unused = 0;
        kept.push_back(keep(candidates[i], &unused));
    }
    // The band that keeps the most matches, or a wider one that keeps nearly as many: a wider band meets more
    // rivals, so loses a few matches, where a band too narrow loses whatever lies beyond it.
    const std::size_t most = *std::max_element(kept.begin(), kept.end());
    int widest = -1;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (kept[i] > 0 && kept[i] * 10 >= most * 9 && candidates[i].hi - candidates[i].lo > widest)
            widest = candidates[i].hi - candidates[i].lo, band.lo = candidates[i].lo, band.hi = candidates[i].hi;
    band.found = true;
    return band;
}

}  // namespace vbdecode
