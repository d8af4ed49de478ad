// The stand-in host's command contract, driven by small effects that keep it or break it on purpose: checkouts
// scoped to their command, definitions handed over left unchanged, layer pixels only for the ids of the frame's
// own pre-render, on whichever thread the render runs.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

using vbhost::Depth;
using vbhost::Host;
using vbhost::Image;

namespace {

// ---- an effect made of whatever a test puts in it ----

using Effect = std::function<PF_Err(PF_Cmd, PF_InData *, PF_ParamDef **, void *)>;
Effect g_effect;

constexpr PF_ParamIndex kLayerParam = 1;

PF_Err ContractEffectMain(PF_Cmd cmd, PF_InData *in_data, PF_OutData *, PF_ParamDef *params[], PF_LayerDef *,
                          void *extra) {
    if (cmd == PF_Cmd_PARAMS_SETUP) {
        PF_ParamDef def{};
        def.param_type = PF_Param_LAYER;
        def.uu.id = kLayerParam;
        return PF_ADD_PARAM(in_data, -1, &def);
    }
    return g_effect ? g_effect(cmd, in_data, params, extra) : PF_Err_NONE;
}

Image Grey(int w, int h, float v) {
    Image img(w, h, Depth::k8);
    for (float &c : img.argb) c = v;
    return img;
}

// A host with the effect's parameters, an 8 x 6 input layer and a 5 x 3 layer behind the layer parameter.
struct Rig {
    Host host;
    explicit Rig(Effect effect) {
        g_effect = std::move(effect);
        host.SetEffect(&ContractEffectMain);
        EXPECT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
        host.SetInputLayer(host.AddLayer({{Grey(8, 6, 200)}}));
        host.SetLayerParam(kLayerParam, host.AddLayer({{Grey(5, 3, 60)}}));
    }
    ~Rig() { g_effect = nullptr; }
};

PF_Err CheckoutLayerParam(PF_InData *in_data, PF_ParamDef *def) {
    std::memset(def, 0, sizeof *def);
    return PF_CHECKOUT_PARAM(in_data, kLayerParam, in_data->current_time, in_data->time_step, in_data->time_scale,
                             def);
}

// Checks the layer parameter out, and in again unless the test keeps it.
PF_Err LayerParamInCommand(PF_InData *in_data, bool keep) {
    PF_ParamDef def;
    PF_Err err = CheckoutLayerParam(in_data, &def);
    if (!err && !keep) err = PF_CHECKIN_PARAM(in_data, &def);
    return err;
}

PF_Err RequestLayer(PF_InData *in_data, void *extra, A_long id, PF_CheckoutResult *result) {
    auto *pre = static_cast<PF_PreRenderExtra *>(extra);
    return pre->cb->checkout_layer(in_data->effect_ref, kLayerParam, id, &pre->input->output_request,
                                   in_data->current_time, in_data->time_step, in_data->time_scale, result);
}

PF_SmartRenderCallbacks *SmartCallbacks(void *extra) { return static_cast<PF_SmartRenderExtra *>(extra)->cb; }

// ---- checkouts scoped to their command ----

// Each way of leaving something behind at the end of a command, and the same command keeping the contract: the
// first is a violation naming the command and what was left, taken back by the host; the second is nothing.
TEST(HostContract, WhatACommandLeavesOpenIsTakenBackAsAViolation) {
    struct Case {
        const char *name;
        PF_Cmd cmd;  // a frame for the smart commands, else sent on its own
        const char *violation;  // what the ledger must say when the effect breaks the contract
        std::function<PF_Err(PF_Cmd, PF_InData *, PF_ParamDef **, void *, bool keep)> effect;
    } cases[] = {
        {"parameter left checked out by a UI command", PF_Cmd_USER_CHANGED_PARAM,
         "PF_Cmd_USER_CHANGED_PARAM ended with parameter 1 checked out",
         [](PF_Cmd cmd, PF_InData *in_data, PF_ParamDef **, void *, bool keep) {
             return cmd == PF_Cmd_USER_CHANGED_PARAM ? LayerParamInCommand(in_data, keep) : PF_Err_NONE;
         }},
        {"parameter left checked out by the pre-render", PF_Cmd_SMART_PRE_RENDER,
         "the smart pre-render ended with parameter 1 checked out",
         [](PF_Cmd cmd, PF_InData *in_data, PF_ParamDef **, void *, bool keep) {
             return cmd == PF_Cmd_SMART_PRE_RENDER ? LayerParamInCommand(in_data, keep) : PF_Err_NONE;
         }},
        {"layer pixels left checked out by the render", PF_Cmd_SMART_RENDER,
         "the smart render ended with the pixels of checkout id 5 checked out",
         [](PF_Cmd cmd, PF_InData *in_data, PF_ParamDef **, void *extra, bool keep) -> PF_Err {
             PF_CheckoutResult result{};
             if (cmd == PF_Cmd_SMART_PRE_RENDER) return RequestLayer(in_data, extra, 5, &result);
             if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
             PF_EffectWorld *world = nullptr;
             PF_Err err = SmartCallbacks(extra)->checkout_layer_pixels(in_data->effect_ref, 5, &world);
             if (!err && world == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
             if (!err && !keep) err = SmartCallbacks(extra)->checkin_layer_pixels(in_data->effect_ref, 5);
             return err;
         }},
        {"the host's definition changed in place", PF_Cmd_UPDATE_PARAMS_UI,
         "PF_Cmd_UPDATE_PARAMS_UI changed the host's definition of parameter 1",
         [](PF_Cmd cmd, PF_InData *, PF_ParamDef **params, void *, bool keep) {
             if (cmd != PF_Cmd_UPDATE_PARAMS_UI) return PF_Err_NONE;
             PF_ParamDef copy = *params[kLayerParam];
             PF_ParamDef *def = keep ? params[kLayerParam] : &copy;
             def->ui_flags |= PF_PUI_DISABLED;
             return PF_Err_NONE;
         }},
    };
    for (const Case &c : cases) {
        for (bool keep : {false, true}) {
            const std::string name = std::string(c.name) + (keep ? "" : ", then given back");
            auto effect = c.effect;
            Rig rig([effect, keep](PF_Cmd cmd, PF_InData *in, PF_ParamDef **params, void *extra) {
                return effect(cmd, in, params, extra, keep);
            });
            if (c.cmd == PF_Cmd_SMART_PRE_RENDER || c.cmd == PF_Cmd_SMART_RENDER) {
                const vbhost::FrameResult r = rig.host.RenderFrame({});
                EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << name;
                EXPECT_EQ(r.render_err, PF_Err_NONE) << name;
            } else {
                PF_UserChangedParamExtra changed{kLayerParam};
                EXPECT_EQ(rig.host.Send(c.cmd, &changed), PF_Err_NONE) << name;
            }
            const vbhost::Ledger l = rig.host.ledger();
            // Taken back either way: no count stays open after the command.
            EXPECT_EQ(l.param_checkouts, 0) << name;
            EXPECT_EQ(l.layer_checkouts, 0) << name;
            if (keep) {
                ASSERT_EQ(l.violations.size(), 1u) << name << ": " << l.describe();
                EXPECT_EQ(l.violations[0], c.violation) << name;
                EXPECT_FALSE(l.empty()) << name;
                EXPECT_EQ(vbhost::ContractViolationsInProcess().size(), 1u) << name;
                vbhost::ForgetContractViolationsInProcess();
            } else {
                EXPECT_TRUE(l.empty()) << name << ": " << l.describe();
            }
        }
    }
    // The host's definition stays as it was also when the effect changed it in place.
    Rig rig([](PF_Cmd cmd, PF_InData *, PF_ParamDef **params, void *) {
        if (cmd == PF_Cmd_UPDATE_PARAMS_UI) params[kLayerParam]->ui_flags |= PF_PUI_DISABLED;
        return PF_Err_NONE;
    });
    rig.host.Send(PF_Cmd_UPDATE_PARAMS_UI);
    EXPECT_EQ(rig.host.param_defs()[kLayerParam].ui_flags & PF_PUI_DISABLED, 0);
    vbhost::ForgetContractViolationsInProcess();
}

// ---- layer pixels for the frame's own requests ----

// What the render got for each checkout id it asked for.
struct Asked {
    PF_Err err = PF_Err_NONE;
    int width = -1;  // -1: no world
};

// The render may run on another thread than the pre-render; it gets pixels for the ids the frame's last
// pre-render asked for, and for no other id. A parameter without a layer gives empty rectangles and no world.
TEST(HostContract, LayerPixelsOnlyForTheIdsOfTheLastPreRender) {
    for (bool other_thread : {false, true}) {
        for (int pre_renders : {1, 2}) {
            const std::string name = std::string(other_thread ? "render on another thread" : "same thread") +
                                     ", " + std::to_string(pre_renders) + " pre-render(s)";
            int pre_render_count = 0;
            std::thread::id pre_thread, render_thread;
            PF_CheckoutResult requested{};
            Asked asked[3];  // ids 7, 8 and 9
            Rig rig([&](PF_Cmd cmd, PF_InData *in_data, PF_ParamDef **, void *extra) -> PF_Err {
                if (cmd == PF_Cmd_SMART_PRE_RENDER) {
                    pre_thread = std::this_thread::get_id();
                    // Only the first pre-render asks for id 8.
                    PF_Err err = RequestLayer(in_data, extra, 7, &requested);
                    PF_CheckoutResult other{};
                    if (!err && ++pre_render_count == 1) err = RequestLayer(in_data, extra, 8, &other);
                    return err;
                }
                if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
                render_thread = std::this_thread::get_id();
                for (A_long id = 7; id <= 9; ++id) {
                    PF_EffectWorld *world = nullptr;
                    Asked &a = asked[id - 7];
                    a.err = SmartCallbacks(extra)->checkout_layer_pixels(in_data->effect_ref, id, &world);
                    if (world) a.width = world->width;
                    if (a.err == PF_Err_NONE) SmartCallbacks(extra)->checkin_layer_pixels(in_data->effect_ref, id);
                }
                return PF_Err_NONE;
            });
            vbhost::FrameRequest request;
            request.pre_renders = pre_renders;
            request.render_on_another_thread = other_thread;
            const vbhost::FrameResult r = rig.host.RenderFrame(request);
            ASSERT_EQ(r.render_err, PF_Err_NONE) << name;
            EXPECT_EQ(pre_render_count, pre_renders) << name;
            EXPECT_EQ(render_thread != pre_thread, other_thread) << name;
            EXPECT_EQ(requested.result_rect.right, 5) << name << ": the layer's bounds";
            EXPECT_EQ(requested.result_rect.bottom, 3) << name;
            EXPECT_EQ(asked[0].err, PF_Err_NONE) << name;
            EXPECT_EQ(asked[0].width, 5) << name << ": the layer behind the parameter";
            EXPECT_EQ(asked[1].err, pre_renders == 1 ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM)
                << name << ": asked for by an earlier pre-render only";
            EXPECT_EQ(asked[2].err, PF_Err_BAD_CALLBACK_PARAM) << name << ": never asked for";
            EXPECT_TRUE(rig.host.ledger().empty()) << name << ": " << rig.host.ledger().describe();
        }
    }

    // Without a layer behind the parameter: nothing to give.
    PF_CheckoutResult absent{};
    Asked got;
    Rig rig([&](PF_Cmd cmd, PF_InData *in_data, PF_ParamDef **, void *extra) -> PF_Err {
        if (cmd == PF_Cmd_SMART_PRE_RENDER) return RequestLayer(in_data, extra, 1, &absent);
        if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
        PF_EffectWorld *world = nullptr;
        got.err = SmartCallbacks(extra)->checkout_layer_pixels(in_data->effect_ref, 1, &world);
        if (world) got.width = world->width;
        return SmartCallbacks(extra)->checkin_layer_pixels(in_data->effect_ref, 1);
    });
    rig.host.SetLayerParam(kLayerParam, 0);
    ASSERT_EQ(rig.host.RenderFrame({}).render_err, PF_Err_NONE);
    EXPECT_TRUE(absent.result_rect.left >= absent.result_rect.right) << "an empty result rectangle";
    EXPECT_TRUE(absent.max_result_rect.left >= absent.max_result_rect.right);
    EXPECT_EQ(got.err, PF_Err_NONE);
    EXPECT_EQ(got.width, -1) << "no world";
    EXPECT_TRUE(rig.host.ledger().empty()) << rig.host.ledger().describe();
}

}  // namespace
