// `vellumbra render`: its options and help, the checks of what they ask for, and the summary of what was written;
// the rendering itself is RunRender's (cli/job/render_job.cpp).
#include "cli/commands.h"

#include "cli/job/cpu_cores.h"
#include "cli/job/frames.h"
#include "cli/job/render_job.h"
#include "cli/job/render_warnings.h"
#include "cli/options.h"
#include "cli/pictures/output_file.h"
#include "cli/pictures/picture.h"
#include "shell/param_table.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vbcli {
namespace fs = std::filesystem;
namespace {

// --depth-range NEAR:FAR: two finite numbers that differ.
void parseDepthRange(const std::string &text, DepthReading *reading) {
    // Only the first colon splits the text: "-1:0" gives NEAR "-1" and FAR "0", and everything
    // after the first colon, further colons included, is handed to ParseNumber as FAR.
    const std::size_t colon = text.find(':');
    // Text with no colon at all is refused with exit code 2, quoting the text as it was given.
    if (colon == std::string::npos) throw CliError(2, "--depth-range: '" + text + "' is not NEAR:FAR");
    // NEAR and FAR are written into the reading as soon as each one parses, so a later throw in
    // this function can leave them changed.
    reading->near = ParseNumber("--depth-range", text.substr(0, colon));
    reading->far = ParseNumber("--depth-range", text.substr(colon + 1));
    // The check compares the parsed numbers, not their texts; the message then quotes NEAR's text
    // as typed.
    if (reading->near == reading->far)
        throw CliError(2, "--depth-range: near and far are both " + text.substr(0, colon) + "; they must differ");
    // ranged is set only after both values have parsed and differ, so a failed --depth-range never
    // marks the reading as ranged.
    reading->ranged = true;
}

}  // namespace

namespace {

// The command's options, setting the job; --frames's text and whether --pattern was given are kept for the checks.
std::vector<Option> renderOptions(RenderJob &job, std::string &frames_text, bool &pattern_given,
                                  bool &png_level_given) {
    // Each option holds a flag, its metavar (empty for a switch that takes no value) and a lambda
    // run with the value; the lambdas capture the job and the three out-parameters by reference,
    // so those must outlive the vector, as RenderCommand's locals do.
    std::vector<Option> options = {
        {"-o", "OUT", [&](const std::string &v) { job.out = FileName("-o", v); }},
        {"--out-format", "png|pam|ppm|pgm|jpg",
         [&](const std::string &v) {
             // out_format_set records that a format was asked for, so completeJob and
             // CheckStandardOutput can choose between it and the format given by OUT's extension.
             job.out_format = OutFormatOption(v);
             job.out_format_set = true;
         }},
        {"--input", "FILE", [&](const std::string &v) { job.input = FileName("--input", v); }},
        {"--texture", "FILE", [&](const std::string &v) { job.texture = FileName("--texture", v); }},
        {"--depth-channel", "NAME",
         [&](const std::string &v) { job.depth_reading.channel = FileName("--depth-channel", v); }},
        {"--depth-range", "NEAR:FAR", [&](const std::string &v) { parseDepthRange(v, &job.depth_reading); }},
        {"--invert-depth", "", [&](const std::string &) { job.depth_reading.invert = true; }},
        {"--bit-depth", "8|16|32",
         [&](const std::string &v) { job.project_bits = std::stoi(OneOf("--bit-depth", v, {"8", "16", "32"})); }},
        {"--out-bits", "8|16|32",
         [&](const std::string &v) { job.out_bits = std::stoi(OneOf("--out-bits", v, {"8", "16", "32"})); }},
        {"--downsample", "N", [&](const std::string &v) { job.downsample = int(ParseWhole("--downsample", v, 1, 64)); }},
        {"--png-compression", "0-9",
         [&](const std::string &v) {
             // The level goes into a setting outside the job; png_level_given lets
             // WarnOfUnusedOutputSettings know that a level was asked for.
             SetPngCompression(int(ParseWhole("--png-compression", v, 0, 9)));
             png_level_given = true;
         }},
        {"--frames", "LIST", [&](const std::string &v) { frames_text = v; }},
        {"--threads", "N", [&](const std::string &v) { job.threads = int(ParseWhole("--threads", v, 0, 1024)); }},
        {"--seed", "N",
         [&](const std::string &v) {
             // The upper bound is the largest 32-bit unsigned value; seed_set tells RunRender to
             // use this seed instead of kDefaultSeed, even when it is 0.
             job.seed = unsigned(ParseWhole("--seed", v, 0, 4294967295L));
             job.seed_set = true;
         }},
        {"--plugin", "PATH", [&](const std::string &v) { job.plugin = v; }},
        {"--quiet", "", [&](const std::string &) { job.quiet = true; }},
        {"--skip-existing", "", [&](const std::string &) { job.skip_existing = true; }},
        {"--claim", "", [&](const std::string &) { job.claim = job.skip_existing = true; }},
        {"--no-create-dirs", "", [&](const std::string &) { job.create_dirs = false; }},
        {"--no-clobber", "", [&](const std::string &) { job.no_clobber = true; }},
        {"--force", "", [&](const std::string &) { SetReplaceWriteProtected(true); }},
        {"--keep-going", "", [&](const std::string &) { job.keep_going = true; }},
    };
    // Effect flags are added after the fixed options; each use appends a setting in the order
    // given, so a repeated flag leaves two settings and the later one wins where they are read.
    for (const EffectFlag &f : EffectFlags()) {
        options.push_back({f.flag, f.metavar, [&job, &f, &pattern_given](const std::string &v) {
                               ParamSetting s = EffectSetting(f, v);
                               // pattern_given stops completeJob from adding the texture pattern
                               // implied by --texture when --pattern was given explicitly.
                               if (f.index == PARAM_PATTERN) pattern_given = true;
                               job.params.push_back(s);
                           }});
    }
    return options;
}

// The help is built at each call; the effect's own flags, the default PNG level and kMaxHostsAlive
// are spliced in, so the text follows those values.
std::string renderHelp() {
    return
        "usage: vellumbra render DEPTH [-o OUT] [options]\n"
        "\n"
        "Renders the stereogram of the depth map DEPTH (lighter is nearer) with the Vellumbra plug-in module.\n"
        "Pictures: PNG (8/16-bit), OpenEXR, TIFF, JPEG, PNM/PAM (and reading PBM and PFM); grey, grey+alpha,\n"
        "RGB or RGBA. A file named - is standard input (PNG, JPEG, PNM/PAM/PFM) or, as OUT, standard output.\n"
        "\n"
        "files:\n"
        "  -o OUT                              output file; its extension picks the format (.png .exr .tif .jpg\n"
        "                                      .ppm .pgm .pam); default: DEPTH with .stereogram.png, or\n"
        "                                      standard output when DEPTH is -\n"
        "  --out-format png|pam|ppm|pgm|jpg    the format written to standard output (-o -; default pam) or\n"
        "                                      to an output whose name has no extension (/dev/null, a pipe)\n"
        "  --input FILE                        the layer the effect is applied to (sets the output size);\n"
        "                                      default: a transparent layer of the depth map's size\n"
        "  --texture FILE                      texture layer (implies --pattern texture)\n"
        "\n"
        "depth:\n"
        "  --depth-channel NAME                OpenEXR channel holding the depth; default: Z when the file has\n"
        "                                      one, else the brightness of R,G,B or Y\n"
        "  --depth-range NEAR:FAR              the values that are nearest and farthest; values between map\n"
        "                                      linearly, values beyond are clamped (with a warning). Default:\n"
        "                                      1:0 for brightness (lighter is nearer), 0:1 for a distance\n"
        "                                      channel (Z, or a name ending in .Z), which grows away\n"
        "  --invert-depth                      swap near and far\n"
        "\n"
        "effect controls (the plug-in's own ranges and defaults):\n" +
        EffectFlagHelp() +
        "\n"
        "project and output:\n"
        "  --bit-depth 8|16|32                 project depth; default 16 for 16-bit sources, 32 for float, else 8\n"
        "  --out-bits 8|16|32                  output file depth (rounded to nearest); default: the project's\n"
        "  --downsample N                      render at 1/N resolution, like a host's preview\n"
        "  --png-compression 0-9               deflate level of PNG output (0 stores, 9 compresses most); default " +
        std::to_string(kDefaultPngCompression) + "\n"
        "\n"
        "sequences:\n"
        "  --frames LIST                       frames A-B, every Nth A-BxN, or a list in increasing order\n"
        "                                      (1-100x2,150,200-210); DEPTH (and INPUT, TEXTURE, OUT) hold\n"
        "                                      #### or %04d. Without --frames, # and % in names are plain\n"
        "                                      characters\n"
        "  --threads N                         threads of work: frames rendered at once (at most " + std::to_string(kMaxHostsAlive) + "),\n"
        "                                      and a frame's rows when fewer frames than N are left; 0 or\n"
        "                                      default: the cores this process may use (CPU affinity, cgroup\n"
        "                                      CPU quota)\n"
        "  --seed N                            seed of the random dots; a frame's dots depend only on the seed\n"
        "                                      and its frame number; default 1\n"
        "  --skip-existing                     render only the frames without a finished output, looked at as\n"
        "                                      each frame starts; an empty output or one that cannot be read\n"
        "                                      back whole is rendered again\n"
        "  --claim                             share the sequence with other processes (--skip-existing, and a\n"
        "                                      frame is rendered by whoever locks .OUT.claim beside its output;\n"
        "                                      a dead process's claims are free again)\n"
        "  --no-create-dirs                    fail a frame whose output folder does not exist, e.g. a share\n"
        "                                      that is not mounted, instead of creating it\n"
        "  --no-clobber                        refuse to replace an existing output\n"
        "  --force                             replace a write-protected output (refused by default)\n"
        "  --keep-going                        render the other frames when one fails; list the failures\n"
        "\n"
        "  --plugin PATH                       plug-in module; default: Vellumbra.so beside this program\n"
        "  --quiet                             no progress line and no summary\n"
        "\n"
        "An output that is a named pipe or a character device is written straight to it (PNG, JPEG, PNM/PAM).\n"
        "\n"
        "exit status: 0 done; 1 the effect failed; 2 a file or option error (a picture that cannot be read or\n"
        "written, a clash of files, a lack of memory, a bad option); killed by a signal (128+N in a shell) when\n"
        "interrupted, with unfinished files removed.\n";
}

// Completes the job from the checked options: frames, default output, the texture pattern implied by --texture.
// Returns the output's format; throws CliError(2) for options that do not go together.
FileFormat completeJob(RenderJob &job, const std::string &frames_text, bool pattern_given) {
    // Only DEPTH's name decides whether a sequence is possible here; OUT's pattern is checked once
    // OUT is known.
    bool pattern_in_depth = HasFramePattern(job.depth);
    if (!frames_text.empty()) {
        std::string why;
        // ParseFrameSet fills job.frames and, on failure, a reason that is reported after a
        // "--frames: " prefix.
        if (!ParseFrameSet(frames_text, &job.frames, &why)) throw CliError(2, "--frames: " + why);
        // --frames with a DEPTH that has no pattern is refused, rather than rendering the same
        // file for every frame.
        if (!pattern_in_depth)
            throw CliError(2, "--frames given but DEPTH '" + job.depth + "' holds no frame pattern (#### or %04d)");
        // This is the only place that sets sequence, so every later sequence check follows from
        // --frames.
        job.sequence = true;
    } else if (std::error_code ec; pattern_in_depth && !fs::exists(job.depth, ec)) {
        // Without --frames a name is a file's name, '#' and '%' included; one that names no file was meant as a
        // sequence.
        throw CliError(2, "DEPTH '" + job.depth + "' holds a frame pattern but no --frames A-B was given (and no "
                              "file has that name)");
    }
    // Without -o, a DEPTH of - sends the picture to standard output; any other DEPTH gets a name
    // derived by ReplaceExtension. The default is set before the sequence check, so a derived name
    // is checked too.
    if (job.out.empty())
        job.out = job.depth == kStandardStream ? job.depth : ReplaceExtension(job.depth, ".stereogram.png");
    // A sequence needs a pattern in OUT, or every frame would write the same file.
    if (job.sequence && !HasFramePattern(job.out))
        throw CliError(2, "OUT '" + job.out + "' needs a frame pattern (#### or %04d) for a sequence");
    // This counts how many of DEPTH, --input and --texture are "-"; an empty name never equals
    // "-". For example, DEPTH - together with --texture - counts 2 and is refused.
    int from_standard_input = 0;
    for (const std::string *source : {&job.depth, &job.input, &job.texture})
        from_standard_input += *source == kStandardStream;
    if (from_standard_input > 1) throw CliError(2, "standard input (-) can give only one of DEPTH, --input and --texture");
    // Standard output is checked before the format is chosen, using the same out_format_set flag
    // that decides the choice below.
    CheckStandardOutput(job.out, job.out_format_set);
    FileFormat format;
    // FormatFromPath reports an unusable name by throwing ImageError, which is turned into exit
    // code 2 like every other option error here.
    try {
        format = job.out_format_set ? job.out_format : FormatFromPath(job.out);
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    // EXR and TIFF are refused on standard output whichever way they were chosen, by --out-format
    // or by the name.
    if (job.out == kStandardStream && (format == FileFormat::kExr || format == FileFormat::kTiff))
        throw CliError(2, std::string(FormatName(format)) + " pictures are written to files only, not to standard output");
    // An out_bits of 0 means --out-bits was not given, so the check is skipped; otherwise, for
    // example, 32 bits into a PNG is refused if FormatHolds says the format cannot hold them.
    if (job.out_bits && !FormatHolds(format, job.out_bits))
        throw CliError(2, "--out-bits " + std::to_string(job.out_bits) + ": " + FormatName(format) +
                              " files cannot hold " + std::to_string(job.out_bits) + "-bit values");
    // The implied setting is appended last, but only when no --pattern was given, so an explicit
    // --pattern wins wherever it stands among the flags.
    if (!job.texture.empty() && !pattern_given) {
        ParamSetting s;
        s.index = PARAM_PATTERN;
        s.value = PATTERN_TEXTURE;
        s.flag = "--texture";
        job.params.push_back(s);
    }
    double pattern = 0.0;  // the last setting wins, as it does in the host
    for (const ParamSetting &s : job.params)
        if (s.index == PARAM_PATTERN) pattern = s.value;
    // This catches an explicit --pattern texture without --texture; the implied case above always
    // has a texture.
    if (pattern == PATTERN_TEXTURE && job.texture.empty())
        throw CliError(2, "--pattern texture needs a texture: --texture FILE");
    // The progress line is drawn only when not quiet and only when standard error is a terminal,
    // so redirected logs stay free of carriage-return updates.
    job.progress = !job.quiet && ::isatty(2);
    return format;
}

// What was written, on standard output: the frames, their sizes, the project and file depths.
void printSummary(const RenderJob &job, const RenderSummary &sum, FileFormat format) {
    // Standard output holds the picture: the summary would corrupt it.
    if (!job.quiet && job.out != kStandardStream && sum.frames == 0) {
        // A zero frame count reaching here means RunRender found every output already present and
        // returned before loading the plug-in.
        std::printf("nothing to render: all %d outputs exist\n", sum.skipped);
    } else if (!job.quiet && job.out != kStandardStream) {
        // Frames of a sequence need not share one size: name each one (or the smallest and largest of many).
        std::string size;
        auto text = [](const std::pair<int, int> &s) { return std::to_string(s.first) + "x" + std::to_string(s.second); };
        // With one size, or none, the line shows the width and height of the last frame that
        // finished.
        if (sum.sizes.size() <= 1) {
            size = std::to_string(sum.width) + "x" + std::to_string(sum.height);
        } else if (sum.sizes.size() <= 4) {
            // Two to four sizes are all listed, for example "2 sizes: 1280x720 1920x1080", in the
            // order the container holds them.
            size = std::to_string(sum.sizes.size()) + " sizes:";
            for (const auto &s : sum.sizes) size += " " + text(s);
        } else {
            // Five or more sizes show only the count and the first and last entries, for example
            // "7 sizes, 640x480 to 3840x2160".
            size = std::to_string(sum.sizes.size()) + " sizes, " + text(*sum.sizes.begin()) + " to " +
                   text(*sum.sizes.rbegin());
        }
        std::string what = size + ", " +
                           std::to_string(sum.project_bits) + "-bit project, " + std::to_string(sum.file_bits) +
                           "-bit " + FormatName(format);
        // A sequence line names the first frame's output and the pattern expanded with the set's
        // last frame, which may itself have been skipped; the skipped and claimed parts appear
        // only when their counts are nonzero.
        if (job.sequence)
            std::printf("wrote %d frames (%s): %s ... %s%s\n", sum.frames, what.c_str(), sum.first_output.c_str(),
                        ExpandFramePattern(job.out, job.frames.last()).c_str(),
                        (std::string(sum.skipped ? ", " + std::to_string(sum.skipped) + " existing skipped" : "") +
                         (sum.claimed ? ", " + std::to_string(sum.claimed) + " claimed by other processes" : ""))
                            .c_str());
        else
            std::printf("wrote %s (%s)\n", sum.first_output.c_str(), what.c_str());
    }
}

}  // namespace

// The steps run in order: options are built, arguments parsed, DEPTH taken, the job completed and
// checked, warnings given, the render run, and the summary printed.
int RenderCommand(const std::vector<std::string> &args) {
    RenderJob job;
    // The default plug-in is set before parsing, so --plugin can override it.
    job.plugin = DefaultPlugin();
    std::string frames_text;
    bool pattern_given = false, png_level_given = false;
    const std::vector<Option> options = renderOptions(job, frames_text, pattern_given, png_level_given);
    std::vector<std::string> pos = ParseArgs("render", args, options, renderHelp());
    if (pos.empty()) throw CliError(2, "render: no DEPTH file given (see vellumbra render --help)");
    // Exactly one positional argument, DEPTH, is accepted; the first extra one is named in the
    // error.
    if (pos.size() > 1) throw CliError(2, "render: unexpected argument '" + pos[1] + "'");
    job.depth = pos[0];
    // Every clash of options ends with exit code 2 here, before RunRender loads the plug-in or
    // touches any file.
    const FileFormat format = completeJob(job, frames_text, pattern_given);
    WarnOfUnusedOutputSettings(job, format, png_level_given);
    // RunRender throws on any failure, so the summary is printed and 0 returned only when the
    // render succeeded.
    printSummary(job, RunRender(job), format);
    return 0;
}

}  // namespace vbcli
