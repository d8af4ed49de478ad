// `vellumbra decode`: a stereogram read, its depth recovered by the decoder, written, and the share decoded told.
#include "cli/commands.h"
#include "cli/decode/decode.h"
#include "cli/decode/far_end.h"
#include "cli/job/cpu_cores.h"
#include "cli/job/heap_tuning.h"
#include "cli/job/memory_budget.h"
#include "cli/job/render_job.h"
#include "cli/options.h"
#include "cli/pictures/picture.h"
#include "shell/param_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace vbcli {
namespace {

// Refuses, before the picture is read, one that cannot be decoded in the memory available.
void checkDecodeMemory(const std::string &path, int threads) {
    PictureShape shape;
    // Standard input and a picture the probe cannot read go on unchecked, so this check never
    // throws for them; the load that follows reports any fault in them itself.
    if (path == kStandardStream || !ProbePicture(path, &shape)) return;  // the reader will say what is wrong
    // The estimate grows with the thread count as well as the picture's size, which is why the
    // caller settles the count (0 becomes the usable cores) before calling.
    const std::uint64_t need = EstimateDecodeBytes(shape.width, shape.height, shape.channels, threads);
    const MemoryAvailable available = AvailableMemory();
    // Only a need strictly above what is available is refused: a need of exactly the available
    // bytes passes.
    if (need > available.bytes)
        throw CliError(2, "decode: the picture (" + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                              ") needs about " + FormatBytes(need) + " of memory to decode, and " +
                              FormatBytes(available.bytes) + " is available (" + available.limit + ")");
}

// How the period was come by, for the report's period line.
std::string periodSource(const DecodeResult &r) {
    // A period given on the command line is reported as given, whatever the decoder's other fields
    // say.
    if (!r.period_estimated) return "given";
    // A lower bound of 0 marks that no period fits at all, and is checked before sureness, so it
    // wins over both of the flags below.
    if (r.period_lo == 0) return "found, unsure: no period of the effect allows every separation found";
    // Either the decoder is sure, or the background at the far plane picked the period: no range
    // is told on this line, though the background case may still get its own range line below.
    if (r.period_sure || r.period_background) return "found";
    return "found, unsure: " + std::to_string(r.period_lo) + " to " + std::to_string(r.period_hi) + " fit";
}

// The report's lines go to `report` (standard output, or standard error when the depth map takes
// standard output); the notes and the warning always go to standard error.
void printDecodeReport(std::FILE *report, const std::string &name, const DecodeResult &r) {
    std::fprintf(report, "period: %g (%s)\n", r.period, periodSource(r).c_str());
    // Only depth that spans black to white pins the period; otherwise the range the separations allow is told.
    if (r.period_estimated && !r.period_sure && r.period_background && r.period_lo < r.period_hi)
        std::fprintf(report, "periods that fit: %d to %d; the background is taken for the far plane\n", r.period_lo,
                     r.period_hi);
    // When the mode is found, the sureness is printed either way; below kModeSure, the line also
    // says divergence was taken as the effect's default.
    if (!r.mode_estimated)
        std::fprintf(report, "mode: %s (given)\n", r.convergence ? "convergence" : "divergence");
    else
        std::fprintf(report, "mode: %s (found, %s %.2f%s)\n", r.convergence ? "convergence" : "divergence",
                     r.mode_sureness >= vbdecode::kModeSure ? "sureness" : "unsure, sureness", r.mode_sureness,
                     r.mode_sureness >= vbdecode::kModeSure ? "" : ": the effect's default");
    std::fprintf(report, "separations: %.1f px (far) to %.1f px (near)\n", r.far_sep, r.near_sep);
    // The filled share is a part of the decoded share, so it is printed only when some gaps were
    // actually filled.
    if (r.filled_share > 0.0)
        std::fprintf(report, "decoded: %.1f%% of the stereogram's pixels (%.1f%% filled in short gaps between matches "
                             "along a slope)\n", 100.0 * r.decoded_share, 100.0 * r.filled_share);
    else
        std::fprintf(report, "decoded: %.1f%% of the stereogram's pixels\n", 100.0 * r.decoded_share);
    // Stripes get their own note here; the caller skips its little-repeats note for them.
    if (r.stripes)
        std::fprintf(stderr, "vellumbra: note: every row of '%s' repeats the one above it: stripes, whose repetition is "
                             "not depth; nothing decoded\n", name.c_str());
    // This note, and the two after it, are given only when at least a quarter of the picture
    // decoded; below that, the caller's not-a-stereogram note speaks instead.
    if (r.period_estimated && !r.period_sure && !r.period_background && r.period_lo > 0 && r.decoded_share >= 0.25)
        std::fprintf(stderr, "vellumbra: note: '%s' shows no background at the far plane and its depth does not span "
                             "black to white, so nothing pins the period: %d to %d fit equally and the middle was "
                             "taken; the depth is right up to an affine map (give --period if known)\n", name.c_str(),
                     r.period_lo, r.period_hi);
    if (r.mode_estimated && r.mode_sureness < vbdecode::kModeSure && r.decoded_share >= 0.25)
        std::fprintf(stderr, "vellumbra: note: the viewing mode of '%s' is a guess: neither a background plateau nor the "
                             "border tells which end of its depth is far, and either mode makes the same picture; the "
                             "depth may be inverted (give --mode if known)\n", name.c_str());
    // The question names the other mode: a picture decoded as convergence asks about divergence.
    if (r.looks_inverted && r.decoded_share >= 0.25)
        std::fprintf(stderr, "vellumbra: warning: the depth of '%s' looks inverted (most of it decodes near); was it made "
                             "for %s viewing?\n", name.c_str(), r.convergence ? "divergence" : "convergence");
}

}  // namespace

// Returns 0 on success; every refusal and every image or decoding error leaves as a CliError with
// status 2.
int DecodeCommand(const std::vector<std::string> &args) {
    DecodeOptions opt;
    std::string out;
    bool quiet = false;
    // The period's valid range and the oversampling's default and range come from the shared
    // parameter table, so the checks below accept what its declarations accept.
    const vellumbra::ParamDecl *period = vellumbra::FindParamDecl(PARAM_PERIOD);
    const vellumbra::ParamDecl *over = vellumbra::FindParamDecl(PARAM_OVERSAMPLING);
    // The default is set before parsing, so a given --oversampling replaces it.
    opt.oversampling = int(over->dephault);
    // This records whether a format was given; without one, the format is taken from the output's
    // name later.
    bool out_format_set = false;
    FileFormat out_format = FileFormat::kPam;
    std::vector<Option> options = {
        {"-o", "DEPTH", [&](const std::string &v) { out = FileName("-o", v); }},
        {"--out-format", "png|pam|ppm|pgm|jpg",
         [&](const std::string &v) {
             out_format = OutFormatOption(v);
             out_format_set = true;
         }},
        {"--period", "PX",
         [&](const std::string &v) {
             opt.period = ParseNumber("--period", v);
             // Both ends of the range are allowed; only a value outside them is refused.
             if (opt.period < period->valid_min || opt.period > period->valid_max)
                 throw CliError(2, "--period: " + v + " is out of range (" + NumberText(period->valid_min) +
                                       " to " + NumberText(period->valid_max) + ")");
         }},
        {"--mode", "divergence|convergence",
         [&](const std::string &v) {
             opt.mode = OneOf("--mode", v, {"divergence", "convergence"}) == "convergence" ? ViewingMode::kConvergence
                                                                                       : ViewingMode::kDivergence;
         }},
        {"--oversampling", "N",
         [&](const std::string &v) {
             opt.oversampling = int(ParseWhole("--oversampling", v, long(over->valid_min), long(over->valid_max)));
         }},
        {"--threads", "N", [&](const std::string &v) { opt.threads = int(ParseWhole("--threads", v, 0, 1024)); }},
        {"--quiet", "", [&](const std::string &) { quiet = true; }},
    };
    std::string help =
        "usage: vellumbra decode STEREOGRAM [-o DEPTH] [--period PX] [--mode divergence|convergence]\n"
        "                        [--oversampling N] [--threads N] [--quiet]\n"
        "\n"
        "Recovers the depth map of a stereogram: for every pixel the horizontal distance at which the picture\n"
        "repeats (pixel pairs matched along each row with a preference for smooth depth, refined between pixels),\n"
        "turned back into depth with the effect's geometry. Pixels without a clear repetition are left\n"
        "transparent. Prints the period and mode (found from the picture unless given, and how sure), and the\n"
        "share of the stereogram's pixels decoded (transparent ones do not count).\n"
        "\n"
        "  -o DEPTH                  output file; default: STEREOGRAM with .decoded.png, or standard output\n"
        "                            when STEREOGRAM is - (standard input)\n"
        "  --out-format FORMAT       png, pam, ppm, pgm or jpg: the format written to standard output (-o -)\n"
        "                            or to an output whose name has no extension (/dev/null, a pipe)\n"
        "  --period PX               the period it was rendered with; default: found from the picture: the\n"
        "                            periods whose range holds its separations, the one that puts its background\n"
        "                            at the far plane, else their middle (\"unsure\": only depth from black to\n"
        "                            white pins the period)\n"
        "  --mode MODE               divergence or convergence, as rendered; default: found from the picture (the\n"
        "                            mode that puts its background, a plateau of depth or its border, far; else\n"
        "                            \"unsure\" and divergence: both modes make the same picture of inverted depth)\n"
        "  --oversampling N          as rendered (matters only for very wide pictures); default " +
        NumberText(over->dephault) + "\n"
        "  --threads N               rows matched at once, 1 to 1024; 0 or default: the cores this process\n"
        "                            may use (CPU affinity, cgroup CPU quota)\n"
        "  --quiet                   no progress line\n";
    // Any options are parsed out, leaving the positional arguments: exactly one, the stereogram,
    // is wanted.
    std::vector<std::string> pos = ParseArgs("decode", args, options, help);
    if (pos.empty()) throw CliError(2, "decode: no STEREOGRAM file given (see vellumbra decode --help)");
    if (pos.size() > 1) throw CliError(2, "decode: unexpected argument '" + pos[1] + "'");
    // Without -o, "scene.png" gives "scene.decoded.png", and a stereogram read from standard input
    // gives its depth map on standard output.
    if (out.empty()) out = pos[0] == kStandardStream ? pos[0] : ReplaceExtension(pos[0], ".decoded.png");
    // The same-file check only compares named files: standard input or output is never compared.
    if (out != kStandardStream && pos[0] != kStandardStream && SameFile(out, pos[0]))
        throw CliError(2, "DEPTH '" + out + "' would overwrite the stereogram");
    CheckStandardOutput(out, out_format_set);
    // With the depth map on standard output, the report goes to standard error.
    std::FILE *report = out == kStandardStream ? stderr : stdout;
    try {
        const FileFormat format = out_format_set ? out_format : FormatFromPath(out);
        // EXR and TIFF are refused on standard output even when the format was set explicitly.
        if (out == kStandardStream && (format == FileFormat::kExr || format == FileFormat::kTiff))
            throw CliError(2, std::string(FormatName(format)) + " pictures are written to files only");
        // 0: the cores this process may use, as render counts them (CPU affinity, cgroup quota).
        if (opt.threads == 0) opt.threads = UsableCores();
        // This runs after the thread count is settled and before the picture is loaded, so a
        // picture too large for memory is refused without reading all of it.
        checkDecodeMemory(pos[0], opt.threads);
        // The picture, its planes and the matcher's arrays are tens of bytes a pixel of fresh memory: taken from
        // huge pages, a 1080p stereogram's decoding faults about 20,000 small pages fewer.
        PrepareHeapForPictures();
        // The picture is moved into the decoder below, so its height is read first, for the
        // progress callback.
        LoadedPicture pic = LoadPicture(pos[0]);
        const int height = pic.height();
        DecodeResult r;
        // Progress is shown only when standard error is a terminal and --quiet was not given.
        const bool progress = !quiet && ::isatty(2);
        if (progress)
            opt.progress = [height](int rows) {
                // For example, 540 rows of 1080 print 50%; the 64-bit product keeps 100 times the
                // rows from overflowing, and max guards a height of 0.
                std::fprintf(stderr, "\rdecoding: %3d%%", int(100LL * rows / std::max(1, height)));
                std::fflush(stderr);
            };
        try {
            r = DecodeStereogram(std::move(pic), opt);
        } catch (const std::invalid_argument &e) {
            // This ends the progress line so the error message starts on a fresh line.
            if (progress) std::fprintf(stderr, "\n");
            // The decoder's refusal becomes a command error that names the file.
            throw CliError(2, "cannot decode '" + pos[0] + "': " + e.what());
        }
        // A carriage return, spaces and another carriage return wipe the progress line before the
        // report is printed.
        if (progress) std::fprintf(stderr, "\r              \r");
        // The depth map is always written with 16 bits.
        WritePicture(out, r.depth, 16, format);
        printDecodeReport(report, pos[0], r);
        std::fprintf(report, "depth map: %s\n", out == kStandardStream ? "standard output" : out.c_str());
        // Skipped for stripes, which already got their own note; when the period was given, the
        // note adds "at that period" and "of that period".
        if (r.decoded_share < 0.25 && !r.stripes)
            std::fprintf(stderr, "vellumbra: note: little of '%s' repeats%s; is it a stereogram%s?\n", pos[0].c_str(),
                         r.period_estimated ? "" : " at that period", r.period_estimated ? "" : " of that period");
    } catch (const ImageError &e) {
        // Image errors from probing, loading or writing, and the format checks, become status 2 as
        // well.
        throw CliError(2, e.what());
    }
    return 0;
}

}  // namespace vbcli
