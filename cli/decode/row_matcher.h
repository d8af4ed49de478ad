// The whole-pixel matcher of one stereogram row: integer pair costs, aggregated along the row, and the judge.
#pragma once

#include "cli/decode/planes.h"
#include "cli/decode/vector_clones.h"

#include <cstdint>
#include <vector>

namespace vbdecode {

// Matches rows of one picture over the separations smin .. smax (1 <= smin <= smax < width). Costs live in one
// record per pixel: the even separations, then the odd ones, each set padded with walls, so that a pixel's pairs
// read contiguous (one of them mirrored) columns and the aggregation over every separation runs as plain vector
// loops (a separation's neighbours s - 1 and s + 1 sit in the other set at the same or the next place). Memory is
// set up once; matching rows in increasing order reuses the costs of the rows before.
class RowMatcher {
public:
    // `grey`: the image's three colours are one (IsGrey), so that only the first is prepared and differenced.
    RowMatcher(const Planes8 &image, int smin, int smax, bool grey);

    // The whole separations of row y into out[0..width): negative where the row does not clearly repeat.
    void Match(int y, float *out);

private:
    using u16 = std::uint16_t;
    using i16 = std::int16_t;

    // The functions built for several vector units (VB_DECODE_VECTOR_CLONES) say so where they are declared:
    // clang takes the attribute only there.
    void prepareRow(int r);
    void pairRecord(int x, u16 *d) const;
    VB_DECODE_VECTOR_CLONES const u16 *rowDifferences(int r);
    VB_DECODE_VECTOR_CLONES void gatherCosts(int y);
    void selfDifferences(int y);
    i16 step(const i16 *prev, i16 low, const u16 *cost, i16 *cur) const;
    VB_DECODE_VECTOR_CLONES void aggregate();
    u16 minWindowOutside(int sa, int sb) const;
    VB_DECODE_VECTOR_CLONES void judge(float *out);

    int slot(int s) const { return (s & 1) ? o0_ + (s - 1) / 2 - mb_ : e0_ + s / 2 - mb_; }
    bool inside(int x, int s) const {
        const int p = x - (s + 1) / 2;
        return p >= 0 && p + s < w_;
    }

    const Planes8 &img_;
    const int w_, h_, smin_, smax_;
    const bool grey_;  // the three colours are one: only the first is prepared and differenced
    int mb_ = 0, n_ = 0, e0_ = 1, o0_ = 0, stride_ = 0;
    int eLo_ = 0, eHi_ = 0, oLo_ = 0, oHi_ = 0;  // the set places of the separations searched
    std::vector<int> eEnd_, oEnd_;               // per pixel, the last place whose pair stays in the row
    // One row's values and their half-pixel ranges, in order and mirrored, padded past the row's end.
    std::vector<std::uint8_t> val_[3], low_[3], high_[3], rval_[3], rlow_[3], rhigh_[3];
    std::vector<u16> opaque_, ropaque_;
    std::vector<u16> mask_, base_;  // per record place: all ones / 0 where searched, else 0 / the wall
    std::vector<u16> ring_[3], record_, sum_;
    int ringRow_[3] = {-1, -1, -1};
    int sumRow_ = -2;
    std::vector<i16> forward_, back_[2], total_, order_;
    std::vector<std::uint32_t> typical_, self_, prefix_[3];
    std::vector<int> best_;
    std::vector<u16> window_;
    int level_ = 0;
    i16 p1_ = 1, p2_ = 2;
};

}  // namespace vbdecode
