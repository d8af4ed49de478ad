// Short gaps between a row's matches along a slope, where the stereogram holds no pair, filled in a straight line.
#pragma once

#include <cstdint>
#include <vector>

namespace vbdecode {

// The longest gap filled. A gap of up to kShortGap pixels needs only its two ends decoded; a longer one needs runs of
// kFillRun decoded pixels either side whose own slopes agree with the slope across it within kFillAgree (pixels per
// pixel). Across any gap the separation may change by at most kFillSlope per pixel (more is a jump, left as it is),
// and no two decoded pixels that follow each other within kJumpReach of it may differ by more than that, plus one
// pixel: beside a jump lie the pixels one eye cannot see and echoes of the object's pattern, which no surface joins.
constexpr int kFillGap = 16, kShortGap = 2, kFillRun = 4, kJumpReach = 24;
constexpr float kFillSlope = 1.0f, kFillAgree = 0.3f;

// Fills the gaps those rules allow in each row of `separation` (width pixels a row; negative where nothing was
// found), in a straight line between the decoded pixels at their ends. Returns 1 for each pixel it filled.
std::vector<std::uint8_t> FillShortGaps(std::vector<float> &separation, int width);

}  // namespace vbdecode
