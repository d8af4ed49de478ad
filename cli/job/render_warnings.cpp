// What vellumbra render says of a frame before it renders: settings the effect ignores, depth maps too narrow to
// draw anything, smaller than the input or with an alpha the effect ignores, settings the output cannot use,
// layers larger than the host takes.
#include "cli/job/render_warnings.h"

#include "cli/job/effect_host.h"
#include "cli/job/frame_plan.h"
#include "render/smart_render.h"
#include "shell/param_index.h"
#include "shell/param_table.h"
#include "synthesis/geometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vbcli {

namespace {

// The value the job gives a parameter (the last setting wins, as in the host), or its default.
double settingOf(const RenderJob &job, int index) {
    double value = vellumbra::FindParamDecl(index)->dephault;
    for (const ParamSetting &s : job.params)
        if (s.index == index) value = s.value;
    return value;
}

// The geometry of a frame whose depth map is `width` pixels wide at full resolution, as the effect computes it.
StereogramGeometry frameGeometry(const RenderJob &job, int width, double period) {
    const int render_width = (width + job.downsample - 1) / job.downsample;
    const double scaled = ScalePeriodToRender(period, PF_RationalScale{1, A_u_long(job.downsample)});
    return ComputeGeometry(render_width, scaled, int32_t(settingOf(job, PARAM_OVERSAMPLING)),
                           int32_t(settingOf(job, PARAM_STEREOGRAM_TYPE)));
}

}  // namespace

// Warns of every setting the effect ignores: the controls it disables in the host for the chosen pattern and
// post-processing switch, asked of the effect itself through a parameter-UI update.
void WarnOfIgnoredSettings(vbhost::Host &probe, const RenderJob &job) {
    if (probe.Send(PF_Cmd_UPDATE_PARAMS_UI) != PF_Err_NONE) return;
    const auto &defs = probe.param_defs();
    auto disabled = [&](int index) {
        return std::size_t(index) < defs.size() && (defs[std::size_t(index)].ui_flags & PF_PUI_DISABLED) != 0;
    };
    const vellumbra::ParamDecl *pattern = vellumbra::FindParamDecl(PARAM_PATTERN);
    std::string pattern_name = pattern->choices;
    for (int i = 1, start = 0; ; ++i) {
        const std::size_t bar = pattern_name.find('|', std::size_t(start));
        if (i == int(settingOf(job, PARAM_PATTERN))) {
            pattern_name = pattern_name.substr(std::size_t(start), bar == std::string::npos ? bar : bar - start);
            break;
        }
        if (bar == std::string::npos) break;
        start = int(bar) + 1;
    }
    auto why = [&](int index) {
        if (index == PARAM_BLUR || index == PARAM_SHARPEN) return std::string("post-processing is off (--post)");
        return "the pattern is " + pattern_name;
    };
    std::vector<int> warned;
    // The last spelling of each setting is the one that counts.
    for (auto it = job.params.rbegin(); it != job.params.rend(); ++it) {
        if (!disabled(it->index) || std::find(warned.begin(), warned.end(), it->index) != warned.end()) continue;
        warned.push_back(it->index);
        std::fprintf(stderr, "vellumbra: warning: %s is ignored: the effect disables \"%s\" while %s\n",
                     it->flag.c_str(), vellumbra::FindParamDecl(it->index)->name, why(it->index).c_str());
    }
    if (!job.texture.empty() && disabled(PARAM_TEXTURE_LAYER))
        std::fprintf(stderr, "vellumbra: warning: --texture %s is ignored: the effect disables \"%s\" while %s\n",
                     job.texture.c_str(), vellumbra::FindParamDecl(PARAM_TEXTURE_LAYER)->name,
                     why(PARAM_TEXTURE_LAYER).c_str());
}

// The warning for a depth map too narrow for one strip of the period, which the effect leaves transparent, or
// nothing when it is wide enough; names the largest whole period that would fit.
std::string NarrowDepthWarning(const RenderJob &job, const std::string &which, int width) {
    const double period = settingOf(job, PARAM_PERIOD);
    if (frameGeometry(job, width, period).drawable()) return "";
    const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(PARAM_PERIOD);
    int fits = 0;
    for (int p = int(std::floor(std::min(period, decl->valid_max))); p >= int(decl->valid_min) && fits == 0; --p)
        if (frameGeometry(job, width, p).drawable()) fits = p;
    std::string text = which + "nothing is drawn: the depth map is " + std::to_string(width) +
                       " px wide, narrower than one repetition at period " + NumberText(period);
    if (fits > 0) return text + "; a period of at most " + std::to_string(fits) + " fits";
    return text + "; not even the smallest period, " + NumberText(decl->valid_min) + ", fits";
}

void WarnOfUnusedOutputSettings(const RenderJob &job, FileFormat format, bool png_level_given) {
    auto warn = [](const std::string &text) { std::fprintf(stderr, "vellumbra: warning: %s\n", text.c_str()); };
    if (png_level_given && format != FileFormat::kPng)
        warn(std::string("--png-compression is ignored: the output is ") + FormatName(format) + ", not PNG");
    const int pattern = int(settingOf(job, PARAM_PATTERN));
    if (job.seed_set && pattern == PATTERN_TEXTURE)
        warn("--seed is ignored: it seeds the random dots, and the pattern is a texture");
    if (pattern == PATTERN_RANDOM_COLOR_DOTS && format == FileFormat::kPgm)
        warn(std::string("the colour dots are written as grey: ") + FormatName(format) +
             " stores grey only (a .png or .ppm output keeps the colours)");
}

std::string SmallerDepthWarning(const RenderJob &job, const std::string &which, const LoadedPicture &depth,
                                const LoadedPicture &input, int frame, std::atomic<bool> &told) {
    if (depth.width() >= input.width() && depth.height() >= input.height()) return "";
    if (told.exchange(true)) return "";
    auto size = [](const LoadedPicture &p) { return std::to_string(p.width()) + "x" + std::to_string(p.height()); };
    return which + "the depth map '" + FramePath(job, job.depth, frame) + "' (" + size(depth) +
           ") is smaller than the input '" + FramePath(job, job.input, frame) + "' (" + size(input) +
           "): the stereogram covers only its top left, the rest of the output is transparent";
}

// Whether a picture has an alpha channel that is not opaque everywhere.
bool HasTransparency(const LoadedPicture &loaded) {
    const int c = loaded.channels();
    if (c != 2 && c != 4) return false;
    if (loaded.eight) {
        const std::vector<unsigned char> &data = loaded.picture8.data;
        for (std::size_t i = std::size_t(c - 1); i < data.size(); i += std::size_t(c))
            if (data[i] < 255) return true;
        return false;
    }
    const std::vector<float> &data = loaded.picture.data;
    for (std::size_t i = std::size_t(c - 1); i < data.size(); i += std::size_t(c))
        if (data[i] < 1.0f) return true;
    return false;
}

// Refuses a picture larger than the host makes layers of, before anything renders.
void CheckLayerSize(const LoadedPicture &picture, const std::string &what, const std::string &path) {
    if (picture.width() > PF_MAX_WORLD_WIDTH || picture.height() > PF_MAX_WORLD_HEIGHT)
        throw CliError(2, what + " '" + path + "' is " + std::to_string(picture.width()) + "x" +
                              std::to_string(picture.height()) + " pixels; the host takes layers of at most " +
                              std::to_string(PF_MAX_WORLD_WIDTH) + " pixels a side");
}

}  // namespace vbcli
