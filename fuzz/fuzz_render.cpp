// Fuzz target: turns its input into parameter values (in or far out of range), small input, depth and texture
// pictures, a frame request (the pre-render sent up to three times, the render sent or not) and perhaps one
// failing host call, renders the frame through EffectMain in the stand-in host and aborts on anything the
// plug-in leaves held, any contract violation, or any error a clean frame reports. Built as a libFuzzer target
// with VELLUMBRA_LIBFUZZER, otherwise as a program that replays the files and folders it is given.
#include "host/host.h"
#include "entry/entry.h"
#include "shell/param_index.h"
#include "fuzz/fuzz_input.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vbhost::Depth;
using vbhost::Host;
using vbhost::Image;
using vbfuzz::Reader;

constexpr int kMaxSide = 64;

// Picture sides of 1 .. kMaxSide pixels.
int Side(Reader &in) { return 1 + in.Byte() % kMaxSide; }

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_render: %s\n", what.c_str());
    std::abort();
}

// A grey picture whose levels come from the input, one byte per pixel.
Image GreyPicture(Reader &in) {
    const int w = Side(in), h = Side(in);
    Image img(w, h, Depth::k8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = in.Byte();
            float *p = img.at(x, y);
            p[0] = 255;
            p[1] = p[2] = p[3] = v;
        }
    return img;
}

// A coloured picture with alpha, four bytes per pixel.
Image ColourPicture(Reader &in) {
    const int w = Side(in), h = Side(in);
    Image img(w, h, Depth::k8);
    for (float &v : img.argb) v = in.Byte();
    return img;
}

// Host calls whose failure must end with nothing left held: releases and the render's access to its own record
// are left out, as their failure leaves by design what they were to give back.
const char *const kFaultOps[] = {
    "checkout_param",     "checkout_layer", "checkout_layer_pixels", "checkout_output",
    "host_new_handle",    "new_world",      "copy",                  "transform_world",
    "PF_GetPixelFormat",  "AEGP_New",       "AEGP_GetRowBytes",      "AEGP_GetBaseAddr8",
    "AEGP_FastBlur",      "AEGP_FillOutPFEffectWorld",               "convolve",
    "ceil",               "PF_UpdateParamUI",
};

void RenderOne(const uint8_t *data, size_t size) {
    Reader in(data, size);
    vbhost::HostOptions options;
    options.project_depth = Depth::k8;
    const uint8_t depth_choice = in.Byte() % 3;
    if (depth_choice == 1) options.project_depth = Depth::k16;
    if (depth_choice == 2) options.project_depth = Depth::k32;
    options.row_padding_bytes = in.Byte() % 48;
    Host host(options);
    host.SetEffect(&EffectMain, &PluginDataEntryFunction);
    if (host.Send(PF_Cmd_GLOBAL_SETUP) != PF_Err_NONE || host.Send(PF_Cmd_PARAMS_SETUP) != PF_Err_NONE)
        Fail("set-up failed");

    const uint8_t layers = in.Byte();
    host.SetInputLayer(host.AddLayer(vbhost::Layer{{ColourPicture(in)}}));
    if (layers & 1) host.SetLayerParam(PARAM_DEPTH_LAYER, host.AddLayer(vbhost::Layer{{GreyPicture(in)}}));
    if (layers & 2) host.SetLayerParam(PARAM_TEXTURE_LAYER, host.AddLayer(vbhost::Layer{{ColourPicture(in)}}));

    // Forced, as a damaged project would hold them: the host does not check them.
    host.ForceParamValue(PARAM_PATTERN, in.Value(0, 4));
    host.ForceParamValue(PARAM_DOT_CONTRAST, in.Value(-10, 110));
    host.ForceParamValue(PARAM_TEXTURE_TRANSFORM, in.Value(0, 3));
    host.ForceParamValue(PARAM_STEREOGRAM_TYPE, in.Value(0, 3));
    host.ForceParamValue(PARAM_PERIOD, in.Value(0, 420));
    host.ForceParamValue(PARAM_OVERSAMPLING, in.Value(-1, 12));
    host.ForceParamValue(PARAM_POST_ENABLE, in.Value(-1, 2));
    host.ForceParamValue(PARAM_BLUR, in.Value(-1, 8));
    host.ForceParamValue(PARAM_SHARPEN, in.Value(-1, 8));

    vbhost::FrameRequest request;
    request.downsample = 1 + in.Byte() % 3;
    const uint8_t rect = in.Byte();
    if (rect & 1) {
        request.rect = PF_LRect{A_long(in.Byte() % 80) - 8, A_long(in.Byte() % 80) - 8, A_long(in.Byte() % 80) - 8,
                                A_long(in.Byte() % 80) - 8};
    }
    request.field = in.Byte() % 3;
    request.quality = in.Byte() % 2;

    const uint8_t fault = in.Byte();
    const size_t fault_count = sizeof kFaultOps / sizeof kFaultOps[0];
    const bool faulty = fault < 2 * fault_count;
    if (faulty) host.AddFault(vbhost::Fault{kFaultOps[fault % fault_count], 1 + in.Byte() % 6, 77});

    // As the host may send the frame: the pre-render up to three times, then the render or none.
    const uint8_t sending = in.Byte();
    request.pre_renders = 1 + sending % 3;
    request.pre_render_only = (sending & 4) != 0;

    if (host.Send(PF_Cmd_UPDATE_PARAMS_UI) != PF_Err_NONE && !faulty) Fail("UI update failed");
    const vbhost::FrameResult r = host.RenderFrame(request);
    if (!faulty && (r.pre_render_err != PF_Err_NONE || r.render_err != PF_Err_NONE))
        Fail("clean frame failed: pre-render " + std::to_string(r.pre_render_err) + ", render " +
             std::to_string(r.render_err));
    const vbhost::Ledger ledger = host.ledger();
    if (!ledger.empty()) Fail("the plug-in left " + ledger.describe());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    RenderOne(data, size);
    return 0;
}

#if !defined(VELLUMBRA_LIBFUZZER)
int main(int argc, char **argv) { return vbfuzz::ReplayFiles("fuzz_render", argc, argv, LLVMFuzzerTestOneInput); }
#endif
