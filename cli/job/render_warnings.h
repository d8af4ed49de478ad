// What vellumbra render says of a frame before it renders: settings the effect ignores, depth maps too narrow to
// draw anything or with an alpha the effect ignores, layers larger than the host takes.
#pragma once

#include "cli/job/render_job.h"
#include "cli/pictures/picture.h"
#include "host/host.h"

#include <string>

namespace vbcli {

// Warns on stderr of every setting the effect ignores: the controls it disables in the host for the chosen
// pattern and post-processing switch, asked of the effect itself (in `probe`) through a parameter-UI update.
void WarnOfIgnoredSettings(vbhost::Host &probe, const RenderJob &job);
// The warning for a depth map `width` pixels wide too narrow for one strip of the period, which the effect leaves
// transparent, or nothing when it is wide enough; names the largest whole period that would fit. `which` names
// the frame ("frame 3: ") or is empty.
std::string NarrowDepthWarning(const RenderJob &job, const std::string &which, int width);
// Whether a picture has an alpha channel that is not opaque everywhere.
bool HasTransparency(const LoadedPicture &picture);
// Refuses (exit 2) a picture larger than the host makes layers of, before anything renders.
void CheckLayerSize(const LoadedPicture &picture, const std::string &what, const std::string &path);

}  // namespace vbcli
