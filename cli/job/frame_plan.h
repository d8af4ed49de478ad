// Planning a render's frames: every frame's files, the shapes and memory of its sources, how messages name it,
// and its pictures read from their files.
#pragma once

#include "cli/job/memory_budget.h"
#include "cli/job/output_safety.h"
#include "cli/job/render_job.h"
#include "cli/pictures/picture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vbcli {

// A file of a frame: the name with the frame number in its pattern in a sequence; a single picture's name as it
// is, '#' and '%' included.
std::string FramePath(const RenderJob &job, const std::string &name, int frame);

// Every frame's files, with the frames whose output exists (and is not empty) marked as not written when the job
// skips them.
std::vector<FrameFiles> PlanFrameFiles(const RenderJob &job, const std::vector<int> &frames);

// The frames of `set` whose file under `pattern` exists, in order. A pattern in the file's own name is matched
// against one reading of its folder, so that a range of a billion frames with a few files costs the files, not
// the range; a pattern in a folder's name has each frame's file looked at.
std::vector<int> ExistingFrames(const std::string &pattern, const FrameSet &set);

// The frames of `set` that are not in `present` (a sorted subset of it), as runs.
std::vector<FrameRun> FramesMissing(const FrameSet &set, const std::vector<int> &present);

// Whether a finished output is there: false, saying why in *why, when it is missing, empty, or cannot be read back
// whole (a file cut off by a crash or a full disk).
bool OutputComplete(const std::string &path, std::string *why);

// The shapes of a frame's sources as their headers give them, the layer that sets the output size first; false
// when a header cannot be read (the reader then says why).
bool FrameShapes(const RenderJob &job, int frame, std::vector<PictureShape> *shapes);

// The memory a frame needs in *bytes, for an output of `format`; left as it was when a header cannot be read
// (the reader then says why). False, with the refusal naming the frame, its size and the limit, when that is
// more than `memory` leaves.
bool EstimateFrame(const RenderJob &job, int frame, FileFormat format, const MemoryAvailable &memory,
                   std::uint64_t *bytes, std::string *refusal);

// What a message about one frame starts with: "frame 12: " in a sequence, nothing for a single picture.
std::string FrameLabel(const RenderJob &job, int frame);

// The pictures of one frame, read from their files; standard input is read once and serves every frame.
struct FramePictures {
    LoadedPicture depth, input, texture;
    bool has_input = false, has_texture = false;
    std::string depth_warning;  // depth values clamped to the depth range
};
FramePictures ReadFrame(const RenderJob &job, int frame);

}  // namespace vbcli
