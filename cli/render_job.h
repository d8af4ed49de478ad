// Rendering through the plug-in module with the stand-in host: one frame or a numbered sequence of frames.
#pragma once

#include "cli/frames.h"
#include "cli/picture.h"
#include "host/host.h"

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
    std::string out;
    bool out_format_set = false;  // the format given for standard output, instead of out's extension
    FileFormat out_format = FileFormat::kPam;
    std::vector<ParamSetting> params;
    int project_bits = 0;  // 0: chosen from the sources
    int out_bits = 0;      // 0: follow the project
    int downsample = 1;
    bool sequence = false;
    FrameRange frames;
    int threads = 1;
    bool seed_set = false;
    unsigned seed = 0;       // with seed_set false, kDefaultSeed (cli/thread_random.h)
    bool skip_existing = false;  // render only the frames whose output does not exist yet
    bool no_clobber = false;     // refuse to replace an existing output
    bool keep_going = false;     // a failed frame does not stop the others; the failures are listed at the end
    std::string plugin;
    bool quiet = false;
    bool progress = false;  // a progress line on stderr
};

struct RenderSummary {
    int frames = 0;           // frames written
    int skipped = 0;          // frames left alone because their output exists (skip_existing)
    int width = 0, height = 0;  // of the last frame written
    std::set<std::pair<int, int>> sizes;  // every width and height the frames written had
    int project_bits = 8;
    int file_bits = 8;
    std::string first_output;
};

// Picture <-> host image. Grey becomes R = G = B; a picture without alpha is opaque. Values go to the depth's
// nominal range with rounding to nearest (16-bit: 0..32768).
// The host's depth for a picture's bits: 8, 16, or float for 32.
vbhost::Depth DepthOfBits(int bits);
vbhost::Image ToHostImage(const Picture &picture);
// From the host's picture in its depth to a normalised picture; RGB when fully opaque, RGBA otherwise.
Picture FromHostImage(const vbhost::Image &image);

// The same for an 8-bit project without the float pictures in between: the packed bytes an 8-bit world of
// ToHostImage(picture) holds, for an 8-bit picture, and the 8-bit samples FromHostImage and an 8-bit file make
// of an 8-bit output world.
vbhost::PackedImage ToPacked8(const Picture &picture);
// With grey_as_one_channel, an opaque picture whose every pixel is grey comes as its one grey channel: what a PNG
// of it holds (a PNG keeps only the channels its picture needs), at a third of the size.
Picture8 FromPacked8(const vbhost::PackedImage &image, bool grey_as_one_channel = false);
// The same made in the host picture's own bytes, which it takes over: no second copy of the frame.
Picture8 FromPacked8(vbhost::PackedImage &&image, bool grey_as_one_channel = false);
// The packed bytes an 8-bit world holds of 8-bit samples, as ToPacked8 makes them of the same samples / 255.
vbhost::PackedImage ToPacked8(const Picture8 &picture);
// The packed pixels a world of the picture's own depth holds of ToHostImage(picture), as the host lends them.
vbhost::PackedImage ToPackedAtOwnDepth(const Picture &picture);
// The normalised picture FromHostImage makes of a world holding these packed pixels, of any depth.
Picture FromPacked(const vbhost::PackedImage &image);

// Loads the plug-in module, or throws CliError(2) naming the file and what is wrong with it.
std::unique_ptr<vbhost::Module> LoadPlugin(const std::string &path);

// A host with the effect set up: announced, global setup and parameter setup sent. Throws CliError(1) with the
// effect's error code when one of those commands fails. The effect may spread a frame over `threads` threads
// (the host's pool, shared by all frames in flight), each row drawing its dots from the frame's seed and its own
// index alone.
std::unique_ptr<vbhost::Host> MakeEffectHost(const vbhost::Module &module, vbhost::Depth depth, int threads = 1);

// Applies the settings through the host, which rejects values out of range; throws CliError(2) naming the flag.
void ApplyParams(vbhost::Host &host, const std::vector<ParamSetting> &params);

// The shortest decimal text that reads back as the same double: 400.0001 stays 400.0001, 100 stays 100.
std::string NumberText(double v);

// Renders every frame of the job and writes the outputs; throws CliError on the first failure. Warns on standard
// error, whatever job.quiet says, of settings the effect ignores, of depth maps too narrow for anything to be
// drawn, and once of a depth map's transparency, which the effect ignores. Refuses pictures larger than the
// host's layers.
RenderSummary RunRender(const RenderJob &job);

}  // namespace vbcli
