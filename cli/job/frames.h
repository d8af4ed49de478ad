// Frame-number patterns in file names ("####" or "%04d") and the frames of a sequence ("1-100x2,150,200-210").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbcli {

// Whether the name holds a frame-number pattern: a run of '#' or a printf-style "%d" / "%0Nd".
bool HasFramePattern(const std::string &name);

// The name with its pattern replaced by the frame number, zero-padded to the pattern's width (the number of
// '#', or N of "%0Nd"). A name without a pattern comes back unchanged.
std::string ExpandFramePattern(const std::string &name, int frame);

// The frame number a file name stands for under the pattern, or -1 when the name is not one of its expansions.
int FrameOfName(const std::string &pattern, const std::string &name);

struct FrameRange {
    int first = 0;
    int last = 0;
    int count() const { return last - first + 1; }
};

// Parses "A-B" or "A" (non-negative, A <= B); returns false with a reason otherwise.
bool ParseFrameRange(const std::string &text, FrameRange *range, std::string *error);

// Frames first, first + step, ... up to last (which is on the step).
struct FrameRun {
    int first = 0;
    int last = 0;
    int step = 1;
    std::int64_t count() const { return (std::int64_t(last) - first) / step + 1; }
};

// The frames of a sequence as a list of runs, each starting after the one before ends: held in the size of its
// text, whatever the number of frames.
struct FrameSet {
    std::vector<FrameRun> runs;
    std::int64_t count() const;
    int first() const { return runs.front().first; }
    int last() const { return runs.back().last; }
    // The frame at position i (0 <= i < count()), in order.
    int at(std::int64_t i) const;
    static FrameSet Range(int first, int last) { return FrameSet{{FrameRun{first, last, 1}}}; }
};

// Parses a comma-separated list of "A", "A-B" and "A-BxN" (every Nth frame from A to B), in increasing order and
// without overlaps; returns false with a reason otherwise.
bool ParseFrameSet(const std::string &text, FrameSet *set, std::string *error);

// Runs as the text --frames reads back: "1-3,7,9-15x2". Runs of consecutive single frames are joined.
std::string FrameSetText(const std::vector<FrameRun> &runs);

}  // namespace vbcli
