// One frame's render: its pictures checked and warned of, given to a host of the effect as layers, rendered, and
// the output written.
#pragma once

#include "cli/job/frame_plan.h"
#include "cli/job/render_job.h"
#include "cli/pictures/picture.h"
#include "host/host.h"

#include <atomic>
#include <mutex>

namespace vbcli {

// What every frame of a job renders with, decided once before the first frame.
struct FrameSetup {
    const RenderJob &job;
    const vbhost::Module &module;
    vbhost::Depth depth;  // the project's
    FileFormat format;    // the output's
    int file_bits;        // what the output file stores
    // The threads each frame's host may spread the frame's rows over, its own included: the job's threads shared
    // among the frames in flight, so that frames and rows together never run on more threads than asked for.
    int spread_threads = 1;
};

// What the frames rendering on their threads share: the lock for standard error and for the summary, and the
// warning of a transparent depth map, said once for the whole job.
struct FrameShared {
    std::mutex mu;
    std::atomic<bool> alpha_told{false};
    std::atomic<bool> smaller_depth_told{false};
    RenderSummary summary;
};

// Renders the frame from its pictures, which it takes over and frees as soon as the host holds them, and writes
// its output; records the output's size in the summary. Throws CliError (the effect's failure: 1; a picture too
// large for the host: 2) or ImageError.
void RenderFrame(const FrameSetup &setup, int frame, FramePictures pics, FrameShared &shared);

}  // namespace vbcli
