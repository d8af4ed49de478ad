// `vellumbra info`: the plug-in module loaded and shown as a host sees it, with the symbols it exports.
#include "cli/commands.h"
#include "cli/exports.h"
#include "cli/job/effect_host.h"
#include "cli/job/render_job.h"
#include "cli/options.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vbcli {
namespace {

// Any parameter type without its own case, such as colour or point controls, is printed as
// "other".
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

}  // namespace

int InfoCommand(const std::vector<std::string> &args) {
    std::string plugin = DefaultPlugin();
    // The option's callback writes straight into plugin, so after parsing it holds either the
    // given path or the DefaultPlugin value.
    std::vector<Option> options = {{"--plugin", "PATH", [&](const std::string &v) { plugin = v; }}};
    std::string help =
        "usage: vellumbra info [--plugin PATH]\n"
        "\n"
        "Loads the plug-in module and shows what a host sees: its announcement, version, About text, the\n"
        "parameters as the host received them, and the symbols the module exports.\n";
    std::vector<std::string> pos = ParseArgs("info", args, options, help);
    // Unexpected positional arguments are a usage error and exit with status 2; the plug-in's own
    // failures below exit with status 1.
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
    // The version and flags printed next are read from out_data after global setup, since that is
    // where the effect fills them in.
    err = host.Send(PF_Cmd_GLOBAL_SETUP);
    if (err != PF_Err_NONE) throw CliError(1, "the effect's global setup failed with error " + std::to_string(err));
    A_u_long v = host.out_data().my_version;
    static const char *kStages[] = {"develop", "alpha", "beta", "release"};
    // The version is unpacked from bit fields of my_version. The major number is bits 26–29
    // shifted left by three, combined with bits 19–21: 1 and 1 give 1<<3 | 1 = 9. Minor is bits
    // 15–18, bug-fix is bits 11–14, the stage index is bits 9–10, and the build is bits 0–8.
    std::printf("version:      %u.%u.%u %s build %u\n", unsigned(((v >> 26) & 0xF) << 3 | ((v >> 19) & 0x7)),
                unsigned((v >> 15) & 0xF), unsigned((v >> 11) & 0xF), kStages[(v >> 9) & 0x3], unsigned(v & 0x1FF));
    std::printf("out flags:    0x%08x, 0x%08x\n", unsigned(host.out_data().out_flags),
                unsigned(host.out_data().out_flags2));
    err = host.Send(PF_Cmd_ABOUT);
    if (err != PF_Err_NONE) throw CliError(1, "the effect's About failed with error " + std::to_string(err));
    std::string about = host.out_data().return_msg;
    std::printf("about:        ");
    // The About text separates its lines with carriage returns; turning each into a newline keeps
    // the lines from overwriting one another on a terminal.
    for (char c : about) std::putchar(c == '\r' ? '\n' : c);
    std::printf("\n");
    // Only after parameter setup does param_defs hold the definitions listed below; the count
    // includes the input layer at index 0.
    err = host.Send(PF_Cmd_PARAMS_SETUP);
    if (err != PF_Err_NONE) throw CliError(1, "the effect's parameter setup failed with error " + std::to_string(err));
    std::printf("parameters (%d, with the input layer):\n", int(host.out_data().num_params));
    const auto &defs = host.param_defs();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const PF_ParamDef &d = defs[i];
        std::string line = "  " + std::to_string(i) + "  " + typeName(d.param_type) + "  \"" + d.name + "\"";
        switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            line += "  valid " + NumberText(d.u.fs_d.valid_min) + " to " + NumberText(d.u.fs_d.valid_max) +
                    ", slider " + NumberText(d.u.fs_d.slider_min) + " to " + NumberText(d.u.fs_d.slider_max) +
                    ", default " + NumberText(d.u.fs_d.dephault);
            break;
        case PF_Param_SLIDER:
            line += "  valid " + std::to_string(d.u.sd.valid_min) + " to " + std::to_string(d.u.sd.valid_max) +
                    ", slider " + std::to_string(d.u.sd.slider_min) + " to " + std::to_string(d.u.sd.slider_max) +
                    ", default " + std::to_string(d.u.sd.dephault);
            break;
        case PF_Param_POPUP:
            // A popup whose names pointer is null prints as an empty quoted string rather than
            // dereferencing it.
            line += "  \"" + std::string(d.u.pd.u.namesptr ? d.u.pd.u.namesptr : "") + "\", default " +
                    std::to_string(d.u.pd.dephault);
            break;
        case PF_Param_CHECKBOX:
            line += std::string("  default ") + (d.u.bd.dephault ? "on" : "off");
            break;
        default:
            break;
        }
        // Index 0 is the input layer, so only the effect's own controls get their id printed.
        if (i > 0) line += "  (id " + std::to_string(d.uu.id) + ")";
        std::printf("%s\n", line.c_str());
    }
    std::vector<std::string> names;
    std::string why;
    std::printf("exported symbols:");
    // When the module's symbol table cannot be listed, the reason is printed in place of the list,
    // along with the two entry-point names the module was loaded through.
    if (ListExportedSymbols(plugin, &names, &why)) {
        for (const std::string &n : names) std::printf(" %s", n.c_str());
        std::printf("\n");
    } else {
        std::printf(" (%s; entry points found: EffectMain, PluginDataEntryFunction)\n", why.c_str());
    }
    return 0;
}

}  // namespace vbcli
