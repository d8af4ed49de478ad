// Loading the plug-in, setting up a host with its effect and its controls' values, and the text of its errors.
#include "cli/job/effect_host.h"

#include "cli/job/thread_random.h"
#include "shell/param_table.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vbcli {

std::string DescribeError(PF_Err err) {
    switch (err) {
    case PF_Err_OUT_OF_MEMORY: return std::to_string(err) + " (out of memory)";
    case PF_Err_INTERNAL_STRUCT_DAMAGED: return std::to_string(err) + " (internal structure damaged)";
    case PF_Err_INVALID_INDEX: return std::to_string(err) + " (invalid index)";
    case PF_Err_UNRECOGNIZED_PARAM_TYPE: return std::to_string(err) + " (unrecognized parameter type)";
    case PF_Err_INVALID_CALLBACK: return std::to_string(err) + " (invalid callback)";
    case PF_Err_BAD_CALLBACK_PARAM: return std::to_string(err) + " (bad callback parameter)";
    case A_Err_MISSING_SUITE: return std::to_string(err) + " (missing host suite)";
    default: return std::to_string(err);
    }
}

std::string WithMessage(const std::string &text, const std::string &message) {
    return message.empty() ? text : text + ": " + message;
}

std::unique_ptr<vbhost::Module> LoadPlugin(const std::string &path) {
    auto module = std::make_unique<vbhost::Module>(path);
    if (!module->ok()) throw CliError(2, "cannot load plug-in '" + path + "': " + module->error());
    return module;
}

std::unique_ptr<vbhost::Host> MakeEffectHost(const vbhost::Module &module, vbhost::Depth depth, int threads) {
    vbhost::HostOptions options;
    options.threads = threads;
    options.seed_thread_random = &SeedThreadRandom;
    options.project_depth = depth;
    // Our own effect, trusted: layers lent as the host holds them, the output handed over as it was drawn.
    // Frames are tens of megabytes; copies and the checks that need them cost more than the render.
    options.row_padding_bytes = 0;
    options.lend_in_place = true;
    auto host = std::make_unique<vbhost::Host>(options);
    host->SetEffect(module.effect_main(), module.entry());
    vbhost::Host::Announcement announcement;
    PF_Err err = host->Announce(&announcement);
    if (err != PF_Err_NONE) throw CliError(1, "the plug-in's announcement failed with error " + DescribeError(err));
    const std::pair<PF_Cmd, const char *> setup[] = {{PF_Cmd_GLOBAL_SETUP, "global setup"},
                                                     {PF_Cmd_PARAMS_SETUP, "parameter setup"}};
    for (const auto &[cmd, what] : setup) {
        err = host->Send(cmd);
        if (err != PF_Err_NONE)
            throw CliError(1, WithMessage("the effect's " + std::string(what) + " failed with error " + DescribeError(err),
                                          host->out_data().return_msg));
    }
    return host;
}

void ApplyParams(vbhost::Host &host, const std::vector<ParamSetting> &params) {
    for (const ParamSetting &p : params) {
        std::string why;
        if (host.SetParamValue(p.index, p.value, &why)) continue;
        // The host's message shows the value rounded; a value just outside the range is then named as one inside
        // it. Ranges are the effect's own declarations, so the message can say the value as it was given.
        const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(p.index);
        if (decl != nullptr && (decl->type == PF_Param_FLOAT_SLIDER || decl->type == PF_Param_SLIDER) &&
            !(p.value >= decl->valid_min && p.value <= decl->valid_max))
            why = "\"" + std::string(decl->name) + "\": " + NumberText(p.value) +
                  " is out of range; enter a value between " + NumberText(decl->valid_min) + " and " +
                  NumberText(decl->valid_max) + ".";
        throw CliError(2, p.flag + ": " + why);
    }
}

std::string NumberText(double v) {
    char text[32];
    // Fifteen significant digits print every value a person types as typed; the rare double that needs more
    // gets them.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

}  // namespace vbcli
