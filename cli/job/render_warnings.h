// What vellumbra render says of a frame before it renders: settings the effect ignores, depth maps too narrow to
// draw anything, smaller than the input or with an alpha the effect ignores, settings the output cannot use,
// layers larger than the host takes.
#pragma once

#include "cli/job/render_job.h"
#include "cli/pictures/picture.h"
#include "host/host.h"

#include <atomic>
#include <string>

namespace vbcli {

// Warns on stderr of every setting the effect ignores: the controls it disables in the host for the chosen
// pattern and post-processing switch, asked of the effect itself (in `probe`) through a parameter-UI update.
void WarnOfIgnoredSettings(vbhost::Host &probe, const RenderJob &job);
// The warning for a depth map `width` pixels wide too narrow for one strip of the period, which the effect leaves
// transparent, or nothing when it is wide enough; names the largest whole period that would fit. `which` names
// the frame ("frame 3: ") or is empty.
std::string NarrowDepthWarning(const RenderJob &job, const std::string &which, int width);
// Warns on stderr of the job's own settings that the output cannot use: a PNG compression level for another
// format (`png_level_given`), a seed with a texture for pattern, colour dots written to a grey-only format.
void WarnOfUnusedOutputSettings(const RenderJob &job, FileFormat format, bool png_level_given);
// The warning, given once for the job, for a depth map smaller than the input layer, which the effect draws at
// the layer's top left leaving the rest transparent; "" when it is not smaller or `told` (the job's) says it was
// told already.
std::string SmallerDepthWarning(const RenderJob &job, const std::string &which, const LoadedPicture &depth,
                                const LoadedPicture &input, int frame, std::atomic<bool> &told);
// Whether a picture has an alpha channel that is not opaque everywhere.
bool HasTransparency(const LoadedPicture &picture);
// Refuses (exit 2) a picture larger than the host makes layers of, before anything renders.
void CheckLayerSize(const LoadedPicture &picture, const std::string &what, const std::string &path);

}  // namespace vbcli
