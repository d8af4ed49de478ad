// The stand-in host's commands: a command sent with its parameter array, the frame loop with its pre-renders and
// renders, the end of a command (what it left checked out taken back, its violations) and the output handed over.
#include "host/host_impl.h"
#include "host/rects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vbhost {

namespace {

constexpr PF_ChannelMask kAllChannels = 0xF;

}  // namespace

namespace {

A_short bitdepthOf(Depth d) { return A_short(int(d)); }

}  // namespace

// ---------------------------------------------------------------- the end of a command

namespace {

std::string commandName(PF_Cmd cmd) {
    switch (cmd) {
    case PF_Cmd_SMART_PRE_RENDER: return "the smart pre-render";
    case PF_Cmd_SMART_RENDER: return "the smart render";
    case PF_Cmd_USER_CHANGED_PARAM: return "PF_Cmd_USER_CHANGED_PARAM";
    case PF_Cmd_UPDATE_PARAMS_UI: return "PF_Cmd_UPDATE_PARAMS_UI";
    case PF_Cmd_PARAMS_SETUP: return "PF_Cmd_PARAMS_SETUP";
    case PF_Cmd_RENDER: return "PF_Cmd_RENDER";
    default: return "command " + std::to_string(cmd);
    }
}

}  // namespace

void Host::Impl::ViolationLocked(const std::string &what) {
    violations.push_back(what);
    RecordViolationInProcess(what);
}

void Host::Impl::EndCommandLocked(CallContext &ctx) {
    const std::string command = commandName(ctx.cmd);
    for (auto it = param_checkouts.begin(); it != param_checkouts.end();) {
        if (it->ctx != &ctx) {
            ++it;
            continue;
        }
        ViolationLocked(command + " ended with parameter " + std::to_string(it->id) + " checked out");
        if (it->data) FreeWorldLocked(it->data);
        it = param_checkouts.erase(it);
    }
    if (ctx.frame == nullptr) return;
    for (auto &entry : ctx.frame->layer_checkouts) {
        Frame::LayerCheckout &lc = entry.second;
        if (lc.outstanding > 0) {
            ViolationLocked(command + " ended with the pixels of checkout id " + std::to_string(entry.first) +
                            " checked out");
        }
        ReleaseLayerCheckoutLocked(lc);
    }
}

namespace {

// The parameter array of a command: copies of the current definitions (layer descriptions left empty, as layers
// come by checkout), with a null entry after the last, and their bytes as handed over, to tell whether the
// command changed them.
struct ParamArray {
    std::vector<PF_ParamDef> copies;
    std::vector<PF_ParamDef *> pointers;
    std::vector<unsigned char> handed_over;
    void FromCopies(const std::vector<PF_ParamDef> &defs) {
        copies = defs;
        for (PF_ParamDef &d : copies)
            if (d.param_type == PF_Param_LAYER) std::memset(&d.u.ld, 0, sizeof d.u.ld);
        pointers.clear();
        for (PF_ParamDef &d : copies) pointers.push_back(&d);
        pointers.push_back(nullptr);
        handed_over.resize(copies.size() * sizeof(PF_ParamDef));
        if (!copies.empty()) std::memcpy(handed_over.data(), copies.data(), handed_over.size());
    }
    // The index of every definition the effect changed in place, where it was to change a copy of its own.
    std::vector<std::size_t> Changed() const {
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < copies.size(); ++i)
            if (std::memcmp(&copies[i], handed_over.data() + i * sizeof(PF_ParamDef), sizeof(PF_ParamDef)) != 0)
                changed.push_back(i);
        return changed;
    }
    // Puts the definitions back as they were handed over, for the next command of the same frame.
    void Restore() {
        if (!copies.empty()) std::memcpy(static_cast<void *>(copies.data()), handed_over.data(), handed_over.size());
    }
};

// Ends a command for the host: what it left checked out is taken back, and every open checkout and every
// definition it changed is a violation.
void endCommand(Host::Impl &h, CallContext &ctx, ParamArray &params) {
    std::lock_guard<std::mutex> lock(h.mu);
    for (std::size_t index : params.Changed())
        h.ViolationLocked(commandName(ctx.cmd) + " changed the host's definition of parameter " +
                          std::to_string(index));
    params.Restore();
    h.EndCommandLocked(ctx);
    ctx.cmd = -1;
}

}  // namespace

PF_Err Host::Send(PF_Cmd cmd, void *extra, PF_LayerDef *output) {
    Impl &h = *impl_;
    if (h.effect_main == nullptr) return PF_Err_INVALID_CALLBACK;
    ParamArray params;
    {
        std::lock_guard<std::mutex> lock(h.mu);
        if (cmd == PF_Cmd_PARAMS_SETUP) h.ResetParamsLocked();
        params.FromCopies(h.defs);
        h.in.num_params = A_long(h.defs.size());
    }
    // The host's own pointers are put back, whatever a caller changed in the in-data.
    h.in.inter = h.tables.inter;
    h.in.utils = &h.tables.utils;
    h.in.effect_ref = reinterpret_cast<PF_ProgPtr>(&h.send_ctx);
    h.in.pica_basicP = &h.tables.basic;
    h.send_ctx.cmd = cmd;
    PF_Err err = h.effect_main(cmd, &h.in, &h.out, params.pointers.data(), output, extra);
    endCommand(h, h.send_ctx, params);
    // The host renders through the smart-render commands, in every depth, on several threads at once: an effect
    // that does not say it supports all three cannot be used.
    constexpr PF_OutFlags2 kRequired = PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                                       PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
    if (cmd == PF_Cmd_GLOBAL_SETUP && err == PF_Err_NONE && (h.out.out_flags2 & kRequired) != kRequired)
        err = PF_Err_INVALID_CALLBACK;
    return err;
}

// ---------------------------------------------------------------- frames

FrameResult Host::RenderFrame(const FrameRequest &request) {
    Impl &h = *impl_;
    FrameResult res;
    if (h.effect_main == nullptr) {
        res.pre_render_err = PF_Err_INVALID_CALLBACK;
        res.message = "RenderFrame: no effect set";
        return res;
    }
    Frame frame;
    frame.downsample = std::max(1, request.downsample);
    frame.layer_params_sized_only_in_pre_render = request.layer_params_sized_only_in_pre_render;
    frame.time = request.time;
    CallContext ctx;
    ctx.impl = &h;
    ctx.frame = &frame;
    ParamArray params;
    Depth depth;
    std::size_t input_frames = 1;
    {
        std::lock_guard<std::mutex> lock(h.mu);
        if (!h.LayerSizeLocked(h.input_layer, request.time, A_long(h.opts.time_scale), frame.downsample,
                               &frame.width, &frame.height)) {
            res.pre_render_err = PF_Err_BAD_CALLBACK_PARAM;
            res.message = "RenderFrame: no input layer with a picture at this time";
            return res;
        }
        depth = h.opts.project_depth;
        input_frames = std::max<std::size_t>(1, h.layers[h.input_layer].frames.size());
        params.FromCopies(h.defs);
        h.live_contexts.insert(&ctx);
    }
    // Whatever happens below, the frame's worlds go and its context stops answering; every command has already
    // taken back what it left checked out, unless an exception cut it short.
    struct Cleanup {
        Impl &h;
        CallContext &ctx;
        Frame &frame;
        ~Cleanup() {
            std::lock_guard<std::mutex> lock(h.mu);
            if (ctx.cmd != -1) h.EndCommandLocked(ctx);
            h.live_contexts.erase(&ctx);
            frame.phase = Frame::Phase::kDone;
            for (void *data : frame.owned_worlds) h.FreeWorldLocked(data);
        }
    } cleanup{h, ctx, frame};

    const PF_LRect bounds{0, 0, frame.width, frame.height};
    PF_InData in{};
    h.FillInData(&in, reinterpret_cast<PF_ProgPtr>(&ctx));
    in.current_time = request.time;
    in.time_step = h.opts.time_step;
    in.local_time_step = h.opts.time_step;
    in.time_scale = h.opts.time_scale;
    in.quality = request.quality;
    in.field = request.field;
    in.downsample_x = PF_RationalScale{1, A_u_long(frame.downsample)};
    in.downsample_y = PF_RationalScale{1, A_u_long(frame.downsample)};
    in.width = frame.width;
    in.height = frame.height;
    in.num_params = A_long(params.copies.size());
    in.total_time = h.opts.time_step * A_long(input_frames);
    PF_RenderRequest req{};
    req.rect = isEmpty(request.rect) ? bounds : request.rect;
    req.field = request.field;
    req.channel_mask = kAllChannels;
    in.extent_hint = intersect(req.rect, bounds);
    PF_OutData out{};

    // Each pre-render asks afresh for the layers; the render gets the last one's data, and the host disposes of
    // every one's data once it is done with the frame.
    std::vector<PF_PreRenderOutput> pre_outs;
    for (int i = 0; i < std::max(1, request.pre_renders) && res.pre_render_err == PF_Err_NONE; ++i) {
        {
            std::lock_guard<std::mutex> lock(h.mu);
            frame.layer_checkouts.clear();
        }
        PF_PreRenderInput pre_in{};
        pre_in.output_request = req;
        pre_in.bitdepth = bitdepthOf(depth);
        PF_PreRenderOutput pre_out{};
        PF_PreRenderExtra pre{&pre_in, &pre_out, &h.tables.pre_render};
        ctx.cmd = PF_Cmd_SMART_PRE_RENDER;
        res.pre_render_err =
            h.effect_main(PF_Cmd_SMART_PRE_RENDER, &in, &out, params.pointers.data(), nullptr, &pre);
        endCommand(h, ctx, params);
        res.result_rect = pre_out.result_rect;
        res.max_result_rect = pre_out.max_result_rect;
        pre_outs.push_back(pre_out);
    }

    if (res.pre_render_err == PF_Err_NONE && !request.pre_render_only) {
        {
            std::lock_guard<std::mutex> lock(h.mu);
            frame.phase = Frame::Phase::kRender;
        }
        PF_SmartRenderInput render_in{};
        render_in.output_request = req;
        render_in.bitdepth = bitdepthOf(depth);
        render_in.pre_render_data = pre_outs.back().pre_render_data;
        PF_SmartRenderExtra render{&render_in, &h.tables.smart_render};
        ctx.cmd = PF_Cmd_SMART_RENDER;
        auto send = [&] {
            res.render_err = h.effect_main(PF_Cmd_SMART_RENDER, &in, &out, params.pointers.data(), nullptr, &render);
        };
        if (request.render_on_another_thread)
            std::thread(send).join();
        else
            send();
        endCommand(h, ctx, params);
        PF_EffectWorld *output = nullptr;
        {
            std::lock_guard<std::mutex> lock(h.mu);
            output = frame.output;
        }
        // An output never checked out is the host's transparent black.
        if (request.packed_output) {
            // Handed over, the world is gone and `output` with it.
            if (output && h.opts.lend_in_place) {
                res.packed_output = h.HandOverOutput(frame, *output, depth);
                if (!res.packed_output.bytes.empty()) output = nullptr;
            }
            if (output) {
                res.packed_output = PackWorld(*output, depth);
            } else if (res.packed_output.bytes.empty()) {
                res.packed_output.width = frame.width;
                res.packed_output.height = frame.height;
                res.packed_output.depth = depth;
                res.packed_output.bytes.assign(
                    std::size_t(frame.width) * std::size_t(frame.height) * std::size_t(PixelSize(depth)), 0);
            }
        } else {
            res.output = output ? ReadPixels(*output, depth) : Image(frame.width, frame.height, depth);
        }
    }
    // Once a pre-render has returned, its data is the host's: disposed of through the effect's function after the
    // render, or instead of it.
    for (const PF_PreRenderOutput &pre_out : pre_outs) {
        if (pre_out.pre_render_data == nullptr || pre_out.delete_pre_render_data_func == nullptr) continue;
        h.Log("delete_pre_render_data", PF_Err_NONE);
        pre_out.delete_pre_render_data_func(pre_out.pre_render_data);
    }
    out.return_msg[PF_MAX_EFFECT_MSG_LEN] = '\0';
    res.message = out.return_msg;
    return res;
}

PackedImage Host::Impl::HandOverOutput(Frame &frame, const PF_EffectWorld &output, Depth depth) {
    PackedImage out;
    std::lock_guard<std::mutex> lock(mu);
    auto it = worlds.find(output.data);
    if (it == worlds.end()) return out;
    WorldRec &rec = *it->second;
    const std::size_t used = std::size_t(rec.desc.width) * std::size_t(PixelSize(depth));
    if (rec.bytes.empty() || rec.depth != depth || std::size_t(rec.desc.rowbytes) != used) return out;
    out.width = rec.desc.width;
    out.height = rec.desc.height;
    out.depth = depth;
    out.bytes = std::move(rec.bytes);
    frame.owned_worlds.erase(std::remove(frame.owned_worlds.begin(), frame.owned_worlds.end(), output.data),
                             frame.owned_worlds.end());
    frame.output = nullptr;
    worlds.erase(it);
    return out;
}

}  // namespace vbhost
