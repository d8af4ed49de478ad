// Short gaps between a row's matches along a slope, where the stereogram holds no pair, filled in a straight line.
#pragma once

#include <cstdint>
#include <vector>

namespace vbdecode {

// The longest gap filled; the decoded pixels needed on each side of it; the most its two sides' separations may
// differ per pixel across it (more is a jump, which is left as it is); and the most the slope across it may differ
// from the slope of the run on either side, in pixels per pixel (more is a chance match beside an object, an echo
// of its pattern, which a gap follows, and not a surface).
constexpr int kFillGap = 16, kFillRun = 4;
constexpr float kFillSlope = 1.0f, kFillAgree = 0.3f;

// Fills, in each row of `separation` (width pixels a row; negative where nothing was found), every gap of at most
// kFillGap pixels between runs of at least kFillRun decoded pixels whose separations either side differ by no more
// than kFillSlope per pixel across it, and whose runs' own slopes agree with that within kFillAgree, in a straight
// line between the two. Returns 1 for each pixel it filled.
std::vector<std::uint8_t> FillShortGaps(std::vector<float> &separation, int width);

}  // namespace vbdecode
