// The effect under the host's smart-render contract, as the host may send it: the pre-render repeated, the render
// once, never, or on another thread, in every project depth, with layers lent as copies or in place. Nothing
// stays checked out after any command, the record is only values freed by the disposal function, and every frame
// is the one a single pre-render and render make. Layers the host reports absent pass the input through.
#include "effect_scene.h"

#include "render/render_info.h"
#include "shell/param_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace effect_scene;

constexpr int kWidth = 48;
constexpr int kHeight = 30;

Image DepthPicture() {
    return Picture(kWidth, kHeight, [](int x, int y) {
        const int v = (x > 12 && x < 30 && y > 8 && y < 22) ? 200 : 50 + x % 7;
        return std::array<int, 4>{255, v, v, v};
    });
}

Image TexturePicture() {
    return Picture(14, 9, [](int x, int y) {
        return std::array<int, 4>{255, (x * 19) % 256, (y * 29) % 256, (x * y * 7 + 11) % 256};
    });
}

struct Scene : EffectScene {
    Scene(Depth project, bool lend_in_place)
        : EffectScene(project, lend_in_place ? 0 : 20, InputPicture(kWidth, kHeight), DepthPicture(),
                      TexturePicture(), Pictures::kKeepCopies, lend_in_place) {}
};

// The three kinds of frame: drawn from the depth map alone, drawn with the texture, and passed through because
// the texture pattern has no texture.
enum class Pattern { kRandomDots, kTexture, kTextureNotSet };

const char *NameOf(Pattern p) {
    return p == Pattern::kRandomDots ? "random dots" : p == Pattern::kTexture ? "texture" : "texture not set";
}

void Choose(Scene &scene, Pattern p) {
    scene.Set(PARAM_PATTERN, p == Pattern::kRandomDots ? PATTERN_RANDOM_DOTS : PATTERN_TEXTURE);
    if (p == Pattern::kTextureNotSet) scene.host->SetLayerParam(PARAM_TEXTURE_LAYER, 0);
}

// Random dots come from rand(): seeded alike before every frame, they are drawn alike.
FrameResult Seeded(Scene &scene, const FrameRequest &request) {
    std::srand(1);
    return scene.Render(request);
}

TEST(Contract, EveryWayTheHostSendsAFrameLeavesNothingAndDrawsTheSame) {
    struct Sending {
        const char *name;
        int pre_renders;
        bool render;
        bool other_thread;
        bool sized_only = false;
    } sendings[] = {
        {"pre-render only", 1, false, false},
        {"three pre-renders, no render", 3, false, false},
        {"three pre-renders, one render", 3, true, false},
        {"render on another thread", 1, true, true},
        {"three pre-renders, render on another thread", 3, true, true},
        {"layer parameters without pixels in the pre-render", 1, true, false, true},
    };
    for (bool in_place : {false, true}) {
        for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
            for (Pattern pattern : {Pattern::kRandomDots, Pattern::kTexture, Pattern::kTextureNotSet}) {
                const std::string scene_name = std::string(in_place ? "lent in place, " : "lent as copies, ") +
                                               std::to_string(int(depth)) + " bits, " + NameOf(pattern);
                Scene scene(depth, in_place);
                Choose(scene, pattern);
                scene.PostProcessing(true, 1, 2);
                const FrameResult reference = Seeded(scene, {});
                ASSERT_EQ(reference.render_err, PF_Err_NONE) << scene_name;
                ASSERT_TRUE(scene.host->ledger().empty()) << scene_name << ": " << scene.host->ledger().describe();
                const Image passed_through = vbhost::ConvertImage(scene.input, depth);
                EXPECT_EQ(FirstDifference(reference.output, passed_through) == "", pattern == Pattern::kTextureNotSet)
                    << scene_name << ": drawn unless the texture is missing";

                for (const Sending &s : sendings) {
                    const std::string name = scene_name + ", " + s.name;
                    scene.host->ClearCalls();
                    FrameRequest request;
                    request.pre_renders = s.pre_renders;
                    request.pre_render_only = !s.render;
                    request.render_on_another_thread = s.other_thread;
                    request.layer_params_sized_only_in_pre_render = s.sized_only;
                    const FrameResult r = Seeded(scene, request);
                    EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << name;
                    EXPECT_EQ(r.render_err, PF_Err_NONE) << name;
                    // Nothing held, nothing left open after any command, no definition changed.
                    EXPECT_TRUE(scene.host->ledger().empty()) << name << ": " << scene.host->ledger().describe();
                    EXPECT_EQ(scene.Count("checkout_param"), scene.Count("checkin_param")) << name;
                    // One record a pre-render, each freed by the host's call of the disposal function.
                    EXPECT_EQ(scene.Count("delete_pre_render_data"), s.pre_renders) << name;
                    EXPECT_EQ(scene.Count("host_new_handle"), scene.Count("host_dispose_handle")) << name;
                    EXPECT_EQ(scene.Count("checkout_layer_pixels"), scene.Count("checkin_layer_pixels")) << name;
                    if (s.render) {
                        EXPECT_EQ(FirstDifference(r.output, reference.output), "") << name;
                    } else {
                        EXPECT_EQ(scene.Count("checkout_layer_pixels"), 0) << name;
                    }
                }
            }
        }
    }
}

// ---- layers the host reports absent ----

thread_local PF_PreRenderCallbacks t_host_pre;
thread_local PF_SmartRenderCallbacks t_host_smart;
thread_local A_long t_absent_id;

// The host's checkout_layer, with an empty result for the absent id.
PF_Err EmptyResultFor(PF_ProgPtr ref, PF_ParamIndex index, A_long id, const PF_RenderRequest *req, A_long time,
                      A_long step, A_u_long scale, PF_CheckoutResult *result) {
    const PF_Err err = t_host_pre.checkout_layer(ref, index, id, req, time, step, scale, result);
    if (err == PF_Err_NONE && id == t_absent_id) result->result_rect = PF_LRect{0, 0, 0, 0};
    return err;
}

// The host's checkout_layer_pixels, with no world for the absent id.
PF_Err NoWorldFor(PF_ProgPtr ref, A_long id, PF_EffectWorld **pixels) {
    const PF_Err err = t_host_smart.checkout_layer_pixels(ref, id, pixels);
    if (err == PF_Err_NONE && id == t_absent_id) {
        // Given back at once: the effect is told it got nothing.
        t_host_smart.checkin_layer_pixels(ref, id);
        *pixels = nullptr;
    }
    return err;
}

// The depth map or the texture the host reports absent, by an empty result rectangle in the pre-render or by no
// world in the render, is no layer: the input passes through, and every checkout made is given back.
TEST(Contract, LayerTheHostReportsAbsentPassesTheInputThrough) {
    for (A_long id : {kDepthCheckoutId, kTextureCheckoutId}) {
        for (bool in_render : {false, true}) {
            const std::string name = std::string(id == kDepthCheckoutId ? "depth map" : "texture") +
                                     (in_render ? ": no world" : ": empty result rectangle");
            Scene scene(Depth::k8, false);
            Choose(scene, Pattern::kTexture);
            t_absent_id = id;
            HookScope hook([in_render](PF_Cmd cmd, PF_InData *, void *extra) {
                static thread_local PF_PreRenderCallbacks pre;
                static thread_local PF_SmartRenderCallbacks smart;
                if (cmd == PF_Cmd_SMART_PRE_RENDER && !in_render) {
                    auto *x = static_cast<PF_PreRenderExtra *>(extra);
                    t_host_pre = *x->cb;
                    pre = t_host_pre;
                    pre.checkout_layer = &EmptyResultFor;
                    x->cb = &pre;
                } else if (cmd == PF_Cmd_SMART_RENDER && in_render) {
                    auto *x = static_cast<PF_SmartRenderExtra *>(extra);
                    t_host_smart = *x->cb;
                    smart = t_host_smart;
                    smart.checkout_layer_pixels = &NoWorldFor;
                    x->cb = &smart;
                }
            });
            scene.host->ClearCalls();
            const FrameResult r = scene.Render();
            EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << name;
            EXPECT_EQ(r.render_err, PF_Err_NONE) << name;
            EXPECT_EQ(FirstDifference(r.output, scene.input), "") << name << ": the input as it is";
            EXPECT_TRUE(scene.host->ledger().empty()) << name << ": " << scene.host->ledger().describe();
            // Reported absent in the pre-render, the layer is not asked for in the render.
            const int expected_checkouts = in_render ? 3 : id == kDepthCheckoutId ? 1 : 2;
            EXPECT_EQ(scene.Count("checkout_layer_pixels"), expected_checkouts) << name;
            EXPECT_EQ(scene.Count("checkin_layer_pixels"), expected_checkouts + (in_render ? 1 : 0)) << name;
        }
    }
}

}  // namespace
