// A render job as the command line gives it, what it wrote, the error that ends it, and RunRender, which renders
// it through the plug-in module with the stand-in host: one frame or a numbered sequence of frames.
#pragma once

#include "cli/job/frames.h"
#include "cli/pictures/picture.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vbcli {

// A failure that ends the command: the message is one line naming the culprit; exit_code 2 for bad input or
// set-up, 1 for a render the effect itself failed.
class CliError : public std::runtime_error {
public:
    CliError(int code, const std::string &message) : std::runtime_error(message), exit_code(code) {}
    int exit_code;
};

// One effect control as set on the command line: the parameter's index and the value the host should store.
struct ParamSetting {
    int index = 0;
    double value = 0.0;
    std::string flag;  // how the user spelled it, for messages
};

struct RenderJob {
    std::string depth;    // file name, may hold a frame pattern
    std::string input;    // optional
    std::string texture;  // optional
    DepthReading depth_reading;  // how the depth map's values become depth
    std::string out;
    bool out_format_set = false;  // the format given for standard output, instead of out's extension
    FileFormat out_format = FileFormat::kPam;
    std::vector<ParamSetting> params;
    int project_bits = 0;  // 0: chosen from the sources
    int out_bits = 0;      // 0: follow the project
    int downsample = 1;
    bool sequence = false;
    FrameSet frames;
    int threads = 0;  // frames at once; 0: the cores this process may use (UsableCores)
    bool seed_set = false;
    unsigned seed = 0;       // with seed_set false, kDefaultSeed (cli/job/thread_random.h)
    bool skip_existing = false;  // render only the frames without a finished output, looked at as each frame starts
    bool claim = false;          // share the sequence with other processes: a frame is rendered by whoever claims it
    bool create_dirs = true;     // create an output's missing folders
    bool no_clobber = false;     // refuse to replace an existing output
    bool keep_going = false;     // a failed frame does not stop the others; the failures are listed at the end
    std::string plugin;
    bool quiet = false;
    bool progress = false;  // a progress line on stderr
};

struct RenderSummary {
    int frames = 0;           // frames written
    int skipped = 0;          // frames left alone because their output exists (skip_existing)
    int claimed = 0;          // frames left to another process that claimed them (claim)
    int width = 0, height = 0;  // of the last frame written
    std::set<std::pair<int, int>> sizes;  // every width and height the frames written had
    int project_bits = 8;
    int file_bits = 8;
    std::string first_output;
};

// Renders every frame of the job and writes the outputs; throws CliError on the first failure. Warns on standard
// error, whatever job.quiet says, of settings the effect ignores, of depth maps too narrow for anything to be
// drawn, and once of a depth map's transparency, which the effect ignores. Refuses pictures larger than the
// host's layers.
RenderSummary RunRender(const RenderJob &job);


}  // namespace vbcli
