// One frame's render through a host of its own: warnings, layers, the render and its errors, the output written.
#include "cli/job/render_frame.h"

#include "cli/job/effect_host.h"
#include "cli/job/host_pictures.h"
#include "cli/job/render_warnings.h"
#include "cli/job/thread_random.h"
#include "host/huge_pages.h"
#include "shell/param_index.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vbcli {
namespace {

// A one-picture layer that takes the picture over: a braced list would copy it, and a frame's pictures are
// tens of megabytes of floats.
vbhost::Layer stillLayer(vbhost::Image &&picture) {
    vbhost::Layer layer;
    layer.frames.push_back(std::move(picture));
    return layer;
}

// Refuses pictures larger than the host's layers, and warns of a depth map too narrow to draw anything and, once
// for the job, of one with transparency.
void checkAndWarn(const FrameSetup &setup, int frame, const FramePictures &pics, FrameShared &shared) {
    const RenderJob &job = setup.job;
    const std::string which = FrameLabel(job, frame);
    CheckLayerSize(pics.depth, which + "the depth map", FramePath(job, job.depth, frame));
    if (pics.has_input) CheckLayerSize(pics.input, which + "the input", FramePath(job, job.input, frame));
    if (pics.has_texture)
        CheckLayerSize(pics.texture, which + "the texture", FramePath(job, job.texture, frame));
    const std::string narrow = NarrowDepthWarning(job, which, pics.depth.width());
    if (!narrow.empty()) {
        std::lock_guard<std::mutex> lock(shared.mu);
        std::fprintf(stderr, "%svellumbra: warning: %s\n", job.progress ? "\n" : "", narrow.c_str());
    }
    const std::string smaller =
        pics.has_input ? SmallerDepthWarning(job, which, pics.depth, pics.input, frame, shared.smaller_depth_told) : "";
    if (!smaller.empty()) {
        std::lock_guard<std::mutex> lock(shared.mu);
        std::fprintf(stderr, "%svellumbra: warning: %s\n", job.progress ? "\n" : "", smaller.c_str());
    }
    if (!pics.depth_warning.empty()) {
        std::lock_guard<std::mutex> lock(shared.mu);
        std::fprintf(stderr, "%svellumbra: warning: %s%s\n", job.progress ? "\n" : "", which.c_str(),
                     pics.depth_warning.c_str());
    }
    if (HasTransparency(pics.depth) && !shared.alpha_told.exchange(true)) {
        std::lock_guard<std::mutex> lock(shared.mu);
        std::fprintf(stderr, "%svellumbra: warning: %sthe depth map '%s' is partly transparent; the effect ignores "
                     "a depth map's alpha and reads depth from its colours alone\n",
                     job.progress ? "\n" : "", which.c_str(), FramePath(job, job.depth, frame).c_str());
    }
}

// 8-bit samples reach the host packed, whatever the project's depth, without tens of megabytes of floats in
// between: at full resolution widened to the project's depth as the host would widen them, so that the host lends
// them as they are; at a lower one as 8-bit bytes, which the host averages before it widens them. A picture of
// the project's depth is packed as the host would hold it; one of another depth keeps the host's own conversion,
// whose rounding of rounded values a direct rounding would not always match.
int addLayer(vbhost::Host &host, const LoadedPicture &pic, vbhost::Depth depth, int downsample) {
    if (pic.eight)
        return host.AddPackedLayer(downsample > 1 ? ToPacked8(pic.picture8) : ToPackedWidened(pic.picture8, depth));
    if (DepthOfBits(pic.picture.bits) == depth) return host.AddPackedLayer(ToPackedAtOwnDepth(pic.picture));
    return host.AddLayer(stillLayer(ToHostImage(pic.picture)));
}

// Gives the frame's pictures to the host as its layers. Once the host holds a layer's picture in its own form,
// the file's picture is not needed any more: freed at once, it is not there when the render's own pictures are
// made.
void addLayers(vbhost::Host &host, FramePictures &pics, vbhost::Depth depth, int downsample) {
    auto release = [](LoadedPicture &pic) { pic = LoadedPicture(); };
    // Without an input file the layer is transparent black, which needs no pixels to say so.
    int input_id = pics.has_input ? addLayer(host, pics.input, depth, downsample)
                                  : host.AddPackedLayer(
                                        vbhost::PackedImage{pics.depth.width(), pics.depth.height(), depth, {}});
    release(pics.input);
    host.SetInputLayer(input_id);
    host.SetLayerParam(PARAM_DEPTH_LAYER, addLayer(host, pics.depth, depth, downsample));
    release(pics.depth);
    if (pics.has_texture) host.SetLayerParam(PARAM_TEXTURE_LAYER, addLayer(host, pics.texture, depth, downsample));
    release(pics.texture);
}

// Throws the error a rendered frame ends with, if any: a call to a host function the effect may not make, or the
// effect's own failure.
void checkRendered(const vbhost::Host &host, const vbhost::FrameResult &result, const std::string &which) {
    // A plug-in that calls a host function no effect of its kind may call would misbehave in the real host,
    // whatever it reports: that is the error to name, and its picture is not trusted.
    const std::vector<std::string> traps = host.ledger().traps;
    if (!traps.empty())
        throw CliError(1, which + "the plug-in called the host function " + traps.front() +
                              ", which a smart-render effect has no business calling");
    if (result.pre_render_err != PF_Err_NONE)
        throw CliError(1, WithMessage(which + "the effect's pre-render failed with error " +
                                          DescribeError(result.pre_render_err),
                                      result.message));
    if (result.render_err != PF_Err_NONE)
        throw CliError(1, WithMessage(which + "the effect's render failed with error " +
                                          DescribeError(result.render_err),
                                      result.message));
}

// Writes the output world's pixels, which it takes over; returns the picture's size.
std::pair<int, int> writeOutput(const FrameSetup &setup, int frame, vbhost::PackedImage &&output) {
    const std::string path = FramePath(setup.job, setup.job.out, frame);
    const bool replace = !setup.job.no_clobber;
    // A file of 8 or 16 bits is made in the output world's own bytes where the format stores the samples as they
    // are; the others (a grey mean, JPEG, TIFF, OpenEXR) take the normalised picture's values.
    const bool as_is = setup.format == FileFormat::kPng || setup.format == FileFormat::kPam ||
                       setup.format == FileFormat::kPpm;
    if (setup.file_bits == 8 && (setup.depth == vbhost::Depth::k8 || as_is)) {
        const Picture8 out = FromPackedNarrowed8(std::move(output), setup.format == FileFormat::kPng);
        WritePicture8(path, out, setup.format, replace);
        return {out.width, out.height};
    }
    if (setup.file_bits == 16 && setup.depth != vbhost::Depth::k8 && as_is) {
        const Picture16 out = FromPacked16(std::move(output));
        WritePicture16(path, out, setup.format, replace);
        return {out.width, out.height};
    }
    const Picture out = FromPacked(output);
    vbhost::PackedImage().bytes.swap(output.bytes);
    WritePicture(path, out, setup.file_bits, setup.format, replace);
    return {out.width, out.height};
}

}  // namespace

void RenderFrame(const FrameSetup &setup, int frame, FramePictures pics, FrameShared &shared) {
    const RenderJob &job = setup.job;
    checkAndWarn(setup, frame, pics, shared);
    // A frame with threads of its own also first-touches its large buffers on them.
    const vbhost::FreshPageThreads fresh(setup.spread_threads);
    auto host = MakeEffectHost(setup.module, setup.depth, setup.spread_threads);
    ApplyParams(*host, job.params);
    addLayers(*host, pics, setup.depth, job.downsample);
    vbhost::FrameRequest request;
    request.time = A_long(frame) * host->options().time_step;
    request.downsample = job.downsample;
    // The world's own bytes, handed over: a deep output becomes the file's picture only once the host and its
    // layers are gone, so that the two never take memory at once.
    request.packed_output = true;
    // The effect draws its dots from rand(), which is this thread's own generator (thread_random.cpp): seeded
    // here for this frame alone, the dots depend on the seed and the frame number and nothing else.
    SeedThreadRandom(FrameSeed(job.seed_set ? job.seed : kDefaultSeed, frame));
    vbhost::FrameResult result = host->RenderFrame(request);
    checkRendered(*host, result, FrameLabel(job, frame));
    host.reset();
    const std::pair<int, int> size = writeOutput(setup, frame, std::move(result.packed_output));
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.summary.width = size.first;
    shared.summary.height = size.second;
    shared.summary.sizes.insert(size);
}

}  // namespace vbcli
