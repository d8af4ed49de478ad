// `vellumbra`: renders stereograms with the plug-in module from the command line, decodes them, shows the demo.
#include "cli/decode.h"
#include "cli/demo_scene.h"
#include "cli/exports.h"
#include "cli/frames.h"
#include "cli/memory_budget.h"
#include "cli/options.h"
#include "cli/picture.h"
#include "cli/render_command.h"
#include "cli/render_job.h"
#include "shell/identity.h"
#include "shell/param_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vbcli {
namespace {

const char *kUsage =
    "usage: vellumbra <command> [options]\n"
    "\n"
    "commands:\n"
    "  render DEPTH     render the stereogram of a depth map (or a numbered sequence of them)\n"
    "  demo             render the built-in demo scene\n"
    "  decode IMAGE     recover the depth map from a stereogram\n"
    "  info             show the plug-in's identity, parameters and exports\n"
    "\n"
    "`vellumbra --version` prints the program's version and the effect's.\n"
    "`vellumbra <command> --help` describes each command's options.\n";

// ---------------------------------------------------------------- demo

int cmdDemo(const std::vector<std::string> &args) {
    std::string out = "vellumbra-demo.png";
    std::string plugin = defaultPlugin();
    bool quiet = false;
    std::vector<Option> options = {
        {"-o", "OUT", [&](const std::string &v) { out = fileName("-o", v); }},
        {"--plugin", "PATH", [&](const std::string &v) { plugin = v; }},
        {"--quiet", "", [&](const std::string &) { quiet = true; }},
    };
    std::string help =
        "usage: vellumbra demo [-o OUT]\n"
        "\n"
        "Renders a built-in scene (a torus and spheres over rippled ground, 1280x720) as a textured\n"
        "stereogram into OUT (default vellumbra-demo.png) and writes its depth map and texture beside it\n"
        "(OUT's name with .depth.png and .texture.png). View it in divergence: look through the picture, as if\n"
        "at something far behind it.\n"
        "\n"
        "  -o OUT          the stereogram file\n"
        "  --plugin PATH   plug-in module; default: Vellumbra.so beside this program\n"
        "  --quiet         print nothing\n";
    std::vector<std::string> pos = parseArgs("demo", args, options, help);
    if (!pos.empty()) throw CliError(2, "demo: unexpected argument '" + pos[0] + "'");
    try {
        FormatFromPath(out);
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    std::string depth_path = replaceExtension(out, ".depth.png");
    std::string texture_path = replaceExtension(out, ".texture.png");
    try {
        WritePicture(depth_path, MakeDemoDepth(1280, 720), 16);
        WritePicture(texture_path, MakeDemoTexture(128, 128), 8);
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    RenderJob job;
    job.depth = depth_path;
    job.texture = texture_path;
    job.out = out;
    job.plugin = plugin;
    job.project_bits = 8;
    job.quiet = true;
    job.params.push_back({PARAM_PATTERN, double(PATTERN_TEXTURE), "--pattern texture"});
    RunRender(job);
    if (!quiet) {
        std::printf("stereogram: %s\n", out.c_str());
        std::printf("depth map:  %s\n", depth_path.c_str());
        std::printf("texture:    %s\n", texture_path.c_str());
        std::printf("To see it, look through the picture as if at something far behind it (divergence).\n");
    }
    return 0;
}

// ---------------------------------------------------------------- decode

// Refuses, before the picture is read, one that cannot be decoded in the memory available.
void checkDecodeMemory(const std::string &path, int threads) {
    PictureShape shape;
    if (path == kStandardStream || !ProbePicture(path, &shape)) return;  // the reader will say what is wrong
    const int n = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    const std::uint64_t need = EstimateDecodeBytes(shape.width, shape.height, shape.channels, n);
    const MemoryAvailable available = AvailableMemory();
    if (need > available.bytes)
        throw CliError(2, "decode: the picture (" + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                              ") needs about " + FormatBytes(need) + " of memory to decode, and " +
                              FormatBytes(available.bytes) + " is available (" + available.limit + ")");
}

void printDecodeReport(std::FILE *report, const std::string &name, const DecodeResult &r) {
    std::fprintf(report, "period: %g (%s)\n", r.period,
                 !r.period_estimated ? "given" : r.period_sure ? "found" : "found, unsure: no plateau at the far plane");
    std::fprintf(report, "mode: %s (%s)\n", r.convergence ? "convergence" : "divergence",
                 !r.mode_estimated ? "given" : r.mode_sureness >= 0.3 ? "found" : "found, unsure");
    std::fprintf(report, "separations: %.1f px (far) to %.1f px (near)\n", r.far_sep, r.near_sep);
    std::fprintf(report, "decoded: %.1f%% of the stereogram's pixels\n", 100.0 * r.decoded_share);
    if (r.stripes)
        std::fprintf(stderr, "vellumbra: note: every row of '%s' repeats the one above it: stripes, whose repetition is "
                             "not depth; nothing decoded\n", name.c_str());
    if (r.period_estimated && !r.period_sure && r.decoded_share >= 0.25)
        std::fprintf(stderr, "vellumbra: note: '%s' shows no plateau at the far plane; the period assumes its farthest "
                             "depth is the far plane (give --period if known)\n", name.c_str());
    if (r.mode_estimated && r.mode_sureness < 0.3 && r.decoded_share >= 0.25)
        std::fprintf(stderr, "vellumbra: note: the viewing mode of '%s' is a guess; the depth may be inverted (give --mode "
                             "if known)\n", name.c_str());
    if (r.looks_inverted && r.decoded_share >= 0.25)
        std::fprintf(stderr, "vellumbra: warning: the depth of '%s' looks inverted (most of it decodes near); was it made "
                             "for %s viewing?\n", name.c_str(), r.convergence ? "divergence" : "convergence");
}

int cmdDecode(const std::vector<std::string> &args) {
    DecodeOptions opt;
    std::string out;
    bool quiet = false;
    const vellumbra::ParamDecl *period = vellumbra::FindParamDecl(PARAM_PERIOD);
    const vellumbra::ParamDecl *over = vellumbra::FindParamDecl(PARAM_OVERSAMPLING);
    opt.oversampling = int(over->dephault);
    bool out_format_set = false;
    FileFormat out_format = FileFormat::kPam;
    std::vector<Option> options = {
        {"-o", "DEPTH", [&](const std::string &v) { out = fileName("-o", v); }},
        {"--out-format", "png|pam|ppm|pgm|jpg",
         [&](const std::string &v) {
             out_format = outFormatOption(v);
             out_format_set = true;
         }},
        {"--period", "PX",
         [&](const std::string &v) {
             opt.period = parseNumber("--period", v);
             if (opt.period < period->valid_min || opt.period > period->valid_max)
                 throw CliError(2, "--period: " + v + " is out of range (" + numberText(period->valid_min) +
                                       " to " + numberText(period->valid_max) + ")");
         }},
        {"--mode", "divergence|convergence",
         [&](const std::string &v) {
             opt.mode = oneOf("--mode", v, {"divergence", "convergence"}) == "convergence" ? ViewingMode::kConvergence
                                                                                       : ViewingMode::kDivergence;
         }},
        {"--oversampling", "N",
         [&](const std::string &v) {
             opt.oversampling = int(parseWhole("--oversampling", v, long(over->valid_min), long(over->valid_max)));
         }},
        {"--threads", "N", [&](const std::string &v) { opt.threads = int(parseWhole("--threads", v, 1, 1024)); }},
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
        "  --period PX               the period it was rendered with; default: found from the picture (its far\n"
        "                            plane: a plateau of the farthest separations, else the farthest depth seen)\n"
        "  --mode MODE               divergence or convergence, as rendered; default: found from the picture\n"
        "                            (the mode that puts most of the picture, its background, far)\n"
        "  --oversampling N          as rendered (matters only for very wide pictures); default " +
        numberText(over->dephault) + "\n"
        "  --threads N               rows matched at once; default: number of cores\n"
        "  --quiet                   no progress line\n";
    std::vector<std::string> pos = parseArgs("decode", args, options, help);
    if (pos.empty()) throw CliError(2, "decode: no STEREOGRAM file given (see vellumbra decode --help)");
    if (pos.size() > 1) throw CliError(2, "decode: unexpected argument '" + pos[1] + "'");
    if (out.empty()) out = pos[0] == kStandardStream ? pos[0] : replaceExtension(pos[0], ".decoded.png");
    if (out != kStandardStream && pos[0] != kStandardStream && sameFile(out, pos[0]))
        throw CliError(2, "DEPTH '" + out + "' would overwrite the stereogram");
    checkStandardOutput(out, out_format_set);
    // With the depth map on standard output, the report goes to standard error.
    std::FILE *report = out == kStandardStream ? stderr : stdout;
    try {
        const FileFormat format = out_format_set ? out_format : FormatFromPath(out);
        if (out == kStandardStream && (format == FileFormat::kExr || format == FileFormat::kTiff))
            throw CliError(2, std::string(FormatName(format)) + " pictures are written to files only");
        checkDecodeMemory(pos[0], opt.threads);
        Picture pic = ReadPicture(pos[0]);
        DecodeResult r;
        const bool progress = !quiet && ::isatty(2);
        if (progress)
            opt.progress = [&pic](int rows) {
                std::fprintf(stderr, "\rdecoding: %3d%%", int(100LL * rows / std::max(1, pic.height)));
                std::fflush(stderr);
            };
        try {
            r = DecodeStereogram(pic, opt);
        } catch (const std::invalid_argument &e) {
            if (progress) std::fprintf(stderr, "\n");
            throw CliError(2, "cannot decode '" + pos[0] + "': " + e.what());
        }
        if (progress) std::fprintf(stderr, "\r              \r");
        WritePicture(out, r.depth, 16, format);
        printDecodeReport(report, pos[0], r);
        std::fprintf(report, "depth map: %s\n", out == kStandardStream ? "standard output" : out.c_str());
        if (r.decoded_share < 0.25 && !r.stripes)
            std::fprintf(stderr, "vellumbra: note: little of '%s' repeats%s; is it a stereogram%s?\n", pos[0].c_str(),
                         r.period_estimated ? "" : " at that period", r.period_estimated ? "" : " of that period");
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    return 0;
}

// ---------------------------------------------------------------- info

const char *typeName(PF_ParamType t) {
    switch (t) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_SLIDER: return "slider";
    case PF_Param_FLOAT_SLIDER: return "float slider";
    case PF_Param_POPUP: return "popup";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_GROUP_START: return "group start";
    case PF_Param_GROUP_END: return "group end";
    default: return "other";
    }
}

int cmdInfo(const std::vector<std::string> &args) {
    std::string plugin = defaultPlugin();
    std::vector<Option> options = {{"--plugin", "PATH", [&](const std::string &v) { plugin = v; }}};
    std::string help =
        "usage: vellumbra info [--plugin PATH]\n"
        "\n"
        "Loads the plug-in module and shows what a host sees: its announcement, version, About text, the\n"
        "parameters as the host received them, and the symbols the module exports.\n";
    std::vector<std::string> pos = parseArgs("info", args, options, help);
    if (!pos.empty()) throw CliError(2, "info: unexpected argument '" + pos[0] + "'");
    auto module = LoadPlugin(plugin);
    vbhost::Host host;
    host.SetEffect(module->effect_main(), module->entry());
    vbhost::Host::Announcement a;
    PF_Err err = host.Announce(&a);
    if (err != PF_Err_NONE) throw CliError(1, "the plug-in's announcement failed with error " + std::to_string(err));
    std::printf("plug-in:      %s\n", plugin.c_str());
    std::printf("name:         %s\n", a.name.c_str());
    std::printf("match name:   %s\n", a.match_name.c_str());
    std::printf("category:     %s\n", a.category.c_str());
    std::printf("entry point:  %s\n", a.entry_point.c_str());
    std::printf("API version:  %d.%d\n", int(a.api_version), int(a.api_subversion));
    err = host.Send(PF_Cmd_GLOBAL_SETUP);
    if (err != PF_Err_NONE) throw CliError(1, "the effect's global setup failed with error " + std::to_string(err));
    A_u_long v = host.out_data().my_version;
    static const char *kStages[] = {"develop", "alpha", "beta", "release"};
    std::printf("version:      %u.%u.%u %s build %u\n", unsigned(((v >> 26) & 0xF) << 3 | ((v >> 19) & 0x7)),
                unsigned((v >> 15) & 0xF), unsigned((v >> 11) & 0xF), kStages[(v >> 9) & 0x3], unsigned(v & 0x1FF));
    std::printf("out flags:    0x%08x, 0x%08x\n", unsigned(host.out_data().out_flags),
                unsigned(host.out_data().out_flags2));
    err = host.Send(PF_Cmd_ABOUT);
    if (err != PF_Err_NONE) throw CliError(1, "the effect's About failed with error " + std::to_string(err));
    std::string about = host.out_data().return_msg;
    std::printf("about:        ");
    for (char c : about) std::putchar(c == '\r' ? '\n' : c);
    std::printf("\n");
    err = host.Send(PF_Cmd_PARAMS_SETUP);
    if (err != PF_Err_NONE) throw CliError(1, "the effect's parameter setup failed with error " + std::to_string(err));
    std::printf("parameters (%d, with the input layer):\n", int(host.out_data().num_params));
    const auto &defs = host.param_defs();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const PF_ParamDef &d = defs[i];
        std::string line = "  " + std::to_string(i) + "  " + typeName(d.param_type) + "  \"" + d.name + "\"";
        switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            line += "  valid " + numberText(d.u.fs_d.valid_min) + " to " + numberText(d.u.fs_d.valid_max) +
                    ", slider " + numberText(d.u.fs_d.slider_min) + " to " + numberText(d.u.fs_d.slider_max) +
                    ", default " + numberText(d.u.fs_d.dephault);
            break;
        case PF_Param_SLIDER:
            line += "  valid " + std::to_string(d.u.sd.valid_min) + " to " + std::to_string(d.u.sd.valid_max) +
                    ", slider " + std::to_string(d.u.sd.slider_min) + " to " + std::to_string(d.u.sd.slider_max) +
                    ", default " + std::to_string(d.u.sd.dephault);
            break;
        case PF_Param_POPUP:
            line += "  \"" + std::string(d.u.pd.u.namesptr ? d.u.pd.u.namesptr : "") + "\", default " +
                    std::to_string(d.u.pd.dephault);
            break;
        case PF_Param_CHECKBOX:
            line += std::string("  default ") + (d.u.bd.dephault ? "on" : "off");
            break;
        default:
            break;
        }
        if (i > 0) line += "  (id " + std::to_string(d.uu.id) + ")";
        std::printf("%s\n", line.c_str());
    }
    std::vector<std::string> names;
    std::string why;
    std::printf("exported symbols:");
    if (ListExportedSymbols(plugin, &names, &why)) {
        for (const std::string &n : names) std::printf(" %s", n.c_str());
        std::printf("\n");
    } else {
        std::printf(" (%s; entry points found: EffectMain, PluginDataEntryFunction)\n", why.c_str());
    }
    return 0;
}

}  // namespace
}  // namespace vbcli

int main(int argc, char **argv) {
    using namespace vbcli;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
        std::printf("vellumbra %s\n%s effect %s (%s), effect API %d.%d\n", VELLUMBRA_VERSION,
                    vellumbra::kIdentity.name, vellumbra::kIdentity.about_version, vellumbra::kIdentity.match_name,
                    int(vellumbra::kIdentity.api_version), int(vellumbra::kIdentity.api_subversion));
        return 0;
    }
    std::string command = args[0];
    args.erase(args.begin());
    RemoveUnfinishedFilesOnInterrupt();
    try {
        if (command == "render") return cmdRender(args);
        if (command == "demo") return cmdDemo(args);
        if (command == "decode") return cmdDecode(args);
        if (command == "info") return cmdInfo(args);
        throw CliError(2, "unknown command '" + command + "' (commands: render, demo, decode, info)");
    } catch (const CliError &e) {
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        return e.exit_code;
    } catch (const ImageError &e) {
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        return 2;
    }
}
