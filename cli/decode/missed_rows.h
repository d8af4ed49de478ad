// Rows whose depth lies outside the band of separations the sample rows found, matched again beside it.
#pragma once

#include "cli/decode/matching.h"
#include "cli/decode/planes.h"

#include <vector>

namespace vbdecode {

// A row counts as missed when it decodes less than kMissedShare of what the median row decodes, which must be at
// least kMissedMedian; at most one row in kMissedMost may be missed (more says the band is not what is wrong).
constexpr double kMissedShare = 0.5, kMissedMedian = 0.5;
constexpr int kMissedMost = 6;

// The band found from sample rows holds the depths most rows meet; a stroke or a patch a few rows high at another
// depth can fall outside it and decode to nearly nothing. Those rows (with a row either side, for the matcher's
// three-row costs) are matched again twice, over the band widened down to just above half its top and up to
// just below twice its bottom: each widening stays short of the multiples that chains of two pairs match. The
// widening that fills more of the missed rows' holes is taken whole (the one down on a tie: chains make
// multiples, not halves, of a true separation), and only pixels the first matching left undecoded take its
// values. `first` is the first matching's band; `separation` its result, width by height, negative where nothing
// was found. Returns the number of pixels decoded here.
std::size_t MatchMissedRows(const Planes8 &image, const MatchOptions &first, std::vector<float> &separation);

}  // namespace vbdecode
