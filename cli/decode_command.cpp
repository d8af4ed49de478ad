// `vellumbra decode`: a stereogram read, its depth recovered by the decoder, written, and the share decoded told.
#include "cli/commands.h"
#include "cli/decode/decode.h"
#include "cli/job/render_job.h"
#include "cli/options.h"
#include "cli/pictures/picture.h"
#include "shell/param_table.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vbcli {

int DecodeCommand(const std::vector<std::string> &args) {
    DecodeOptions opt;
    std::string out;
    const vellumbra::ParamDecl *period = vellumbra::FindParamDecl(PARAM_PERIOD);
    const vellumbra::ParamDecl *over = vellumbra::FindParamDecl(PARAM_OVERSAMPLING);
    opt.oversampling = int(over->dephault);
    opt.convergence = int(vellumbra::FindParamDecl(PARAM_STEREOGRAM_TYPE)->dephault) == STEREOGRAM_CONVERGENCE;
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
             if (opt.period < period->valid_min || opt.period > period->valid_max)
                 throw CliError(2, "--period: " + v + " is out of range (" + NumberText(period->valid_min) +
                                       " to " + NumberText(period->valid_max) + ")");
         }},
        {"--mode", "divergence|convergence",
         [&](const std::string &v) { opt.convergence = OneOf("--mode", v, {"divergence", "convergence"}) == "convergence"; }},
        {"--oversampling", "N",
         [&](const std::string &v) {
             opt.oversampling = int(ParseWhole("--oversampling", v, long(over->valid_min), long(over->valid_max)));
         }},
        {"--threads", "N", [&](const std::string &v) { opt.threads = int(ParseWhole("--threads", v, 1, 1024)); }},
    };
    std::string help =
        "usage: vellumbra decode STEREOGRAM [-o DEPTH] [--period PX] [--mode divergence|convergence]\n"
        "                        [--oversampling N]\n"
        "\n"
        "Recovers the depth map of a stereogram: for every pixel the horizontal distance at which the picture\n"
        "repeats (block matching, refined between pixels), turned back into depth with the effect's geometry.\n"
        "Pixels without a clear repetition are left transparent. Prints the period and the share of pixels\n"
        "decoded: those whose repetition is clearly the best and agrees from left and right.\n"
        "\n"
        "  -o DEPTH                  output file; default: STEREOGRAM with .decoded.png, or standard output\n"
        "                            when STEREOGRAM is - (standard input)\n"
        "  --out-format FORMAT       png, pam, ppm, pgm or jpg: the format written to standard output (-o -)\n"
        "  --period PX               the period it was rendered with; default: estimated from the picture,\n"
        "                            assuming its farthest depth is the far plane\n"
        "  --mode MODE               divergence (default) or convergence, as rendered\n"
        "  --oversampling N          as rendered (matters only for very wide pictures); default " +
        NumberText(over->dephault) + "\n"
        "  --threads N               rows matched at once; default: number of cores\n";
    std::vector<std::string> pos = ParseArgs("decode", args, options, help);
    if (pos.empty()) throw CliError(2, "decode: no STEREOGRAM file given (see vellumbra decode --help)");
    if (pos.size() > 1) throw CliError(2, "decode: unexpected argument '" + pos[1] + "'");
    if (out.empty()) out = pos[0] == kStandardStream ? pos[0] : ReplaceExtension(pos[0], ".decoded.png");
    if (out != kStandardStream && pos[0] != kStandardStream && SameFile(out, pos[0]))
        throw CliError(2, "DEPTH '" + out + "' would overwrite the stereogram");
    CheckStandardOutput(out, out_format_set);
    // With the depth map on standard output, the report goes to standard error.
    std::FILE *report = out == kStandardStream ? stderr : stdout;
    try {
        const FileFormat format = out_format_set ? out_format : FormatFromPath(out);
        if (out == kStandardStream && (format == FileFormat::kExr || format == FileFormat::kTiff))
            throw CliError(2, std::string(FormatName(format)) + " pictures are written to files only");
        Picture pic = ReadPicture(pos[0]);
        DecodeResult r;
        try {
            r = DecodeStereogram(pic, opt);
        } catch (const std::invalid_argument &e) {
            throw CliError(2, "cannot decode '" + pos[0] + "': " + e.what());
        }
        WritePicture(out, r.depth, 16, format);
        std::fprintf(report, "period: %g (%s)\n", r.period, r.period_estimated ? "found" : "given");
        std::fprintf(report, "decoded: %.1f%% of pixels\n", 100.0 * r.decoded_share);
        std::fprintf(report, "depth map: %s\n", out == kStandardStream ? "standard output" : out.c_str());
        if (r.decoded_share < 0.25)
            std::fprintf(stderr, "vellumbra: note: little of '%s' repeats%s; is it a stereogram%s?\n", pos[0].c_str(),
                         r.period_estimated ? "" : " at that period", r.period_estimated ? "" : " of that period");
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    return 0;
}

}  // namespace vbcli
