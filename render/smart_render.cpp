// The two render commands: the pre-render reads the frame's parameters into a handle of values and requests
// the input, depth-map and texture layers; the render takes their pixels, draws the stereogram or passes the
// input through, then gives back everything it took.
#include "render/smart_render.h"

#include "api/crt.h"
#include "api/effect_suites.h"
#include "render/host_world.h"
#include "render/post_processing.h"
#include "render/render_info.h"
#include "shell/param_index.h"
#include "shell/param_table.h"
#include "shell/suite_scoper.h"
#include "render/render_stereogram.h"

namespace {

// The valid ranges of the Repetition Period and Oversampling controls. A damaged project can hold any value;
// the render works with the nearest valid one instead.
constexpr double kPeriodMin = vellumbra::FindParamDecl(PARAM_PERIOD)->valid_min;
constexpr double kPeriodMax = vellumbra::FindParamDecl(PARAM_PERIOD)->valid_max;
constexpr A_long kOversamplingMin = static_cast<A_long>(vellumbra::FindParamDecl(PARAM_OVERSAMPLING)->valid_min);
constexpr A_long kOversamplingMax = static_cast<A_long>(vellumbra::FindParamDecl(PARAM_OVERSAMPLING)->valid_max);

// The render-info handle from the handle suite: disposed when this owner ends unless handed on with Release().
// Once handed to the host, the handle stays locked until the host's disposal call (DisposeRenderInfo), so
// that its address is fixed for as long as the host holds it.
class RenderInfoHandle {
public:
    RenderInfoHandle(const PF_HandleSuite1 *suite, PF_Handle handle) : suite_(suite), handle_(handle) {}
    ~RenderInfoHandle() { Dispose(); }
    RenderInfoHandle(const RenderInfoHandle &) = delete;
    RenderInfoHandle &operator=(const RenderInfoHandle &) = delete;

    PF_Handle get() const { return handle_; }

    FrameSettings *Lock() {
        if (handle_ == nullptr) return nullptr;
        info_ = static_cast<FrameSettings *>(suite_->host_lock_handle(handle_));
        return info_;
    }
    // Unlocks if needed and frees the handle.
    void Dispose() {
        if (info_ != nullptr) suite_->host_unlock_handle(handle_);
        info_ = nullptr;
        if (handle_ != nullptr) suite_->host_dispose_handle(handle_);
        handle_ = nullptr;
    }
    // Gives the handle away still locked: the owner neither unlocks nor frees it.
    PF_Handle Release() {
        PF_Handle handle = handle_;
        handle_ = nullptr;
        info_ = nullptr;
        return handle;
    }

private:
    const PF_HandleSuite1 *suite_;
    PF_Handle handle_;
    FrameSettings *info_ = nullptr;
};

// The render's own lock on the frame's record, given back when the render ends; the record itself stays the
// host's.
class RenderInfoLock {
public:
    RenderInfoLock(const PF_HandleSuite1 *suite, PF_Handle handle)
        : suite_(suite), handle_(handle), info_(static_cast<const FrameSettings *>(suite->host_lock_handle(handle))) {}
    ~RenderInfoLock() {
        if (info_ != nullptr) suite_->host_unlock_handle(handle_);
    }
    RenderInfoLock(const RenderInfoLock &) = delete;
    RenderInfoLock &operator=(const RenderInfoLock &) = delete;

    const FrameSettings *get() const { return info_; }

private:
    const PF_HandleSuite1 *suite_;
    PF_Handle handle_;
    const FrameSettings *info_;
};

// The host calls this with the pre-render data once it no longer needs it: after the frame's render, or
// instead of one when it only wanted the result rectangles. The handle is still locked from the pre-render, so
// its master pointer is the record's fixed address; the record names the basic suite to reach the handle
// suite with. The record holds only values, so freeing the handle is all there is to do.
void DisposeRenderInfo(void *pre_render_data) {
    PF_Handle handle = static_cast<PF_Handle>(pre_render_data);
    if (handle == nullptr || *handle == nullptr) return;
    const FrameSettings *info = reinterpret_cast<const FrameSettings *>(*handle);
    SPBasicSuite *basic = info->basic_suite;
    if (basic == nullptr || basic->AcquireSuite == nullptr) return;
    const void *table = nullptr;
    if (basic->AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion1, &table) != 0 || table == nullptr) return;
    const PF_HandleSuite1 *suite = static_cast<const PF_HandleSuite1 *>(table);
    suite->host_unlock_handle(handle);
    suite->host_dispose_handle(handle);
    basic->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion1);
}

// A layer's pixels under one checkout id for the length of the render command. Once a checkout has been asked
// for, exactly one check-in follows, also when the checkout failed: the host may hold something for the id even
// then.
class LayerPixels {
public:
    LayerPixels(PF_SmartRenderCallbacks *cb, PF_ProgPtr effect_ref, A_long id)
        : cb_(cb), effect_ref_(effect_ref), id_(id) {}
    ~LayerPixels() { CheckIn(); }
    LayerPixels(const LayerPixels &) = delete;
    LayerPixels &operator=(const LayerPixels &) = delete;

    // The host's world, or null with PF_Err_NONE when the host has no pixels for the id (an absent layer).
    PF_Err Checkout(PF_EffectWorld **world) {
        *world = nullptr;
        asked_ = true;
        return cb_->checkout_layer_pixels(effect_ref_, id_, world);
    }
    PF_Err CheckIn() {
        if (!asked_) return PF_Err_NONE;
        asked_ = false;
        return cb_->checkin_layer_pixels(effect_ref_, id_);
    }

private:
    PF_SmartRenderCallbacks *cb_;
    PF_ProgPtr effect_ref_;
    A_long id_;
    bool asked_ = false;
};

// A fresh cleared definition for each checkout, as the host expects.
PF_Err checkoutParam(PF_InData *in_data, A_long index, PF_ParamDef *def) {
    memset(def, 0, sizeof *def);
    return PF_CHECKOUT_PARAM(in_data, index, in_data->current_time, in_data->time_step, in_data->time_scale,
                             def);
}

// Checks out a value parameter and checks it in again at once: only its value, copied into def, is needed.
PF_Err readParam(PF_InData *in_data, A_long index, PF_ParamDef *def) {
    PF_Err err = checkoutParam(in_data, index, def);
    if (err == PF_Err_NONE) err = PF_CHECKIN_PARAM(in_data, def);
    return err;
}

bool worldUsable(const PF_EffectWorld &world) {
    return world.data != nullptr && world.width > 0 && world.height > 0;
}

// Learns whether a layer parameter shows a layer at this time, and the layer's bounds at the render's
// resolution (empty for none): checks it out, looks, and checks it in at once, so that nothing stays checked out
// once the pre-render returns. Only the size counts here: a host may answer in the pre-render with the layer's
// size and no pixels, which come later through checkout_layer_pixels.
PF_Err lookAtLayerParam(PF_InData *in_data, A_long index, PF_LRect *bounds) {
    *bounds = PF_LRect{0, 0, 0, 0};
    PF_ParamDef def;
    PF_Err err = checkoutParam(in_data, index, &def);
    if (err != PF_Err_NONE) return err;
    if (def.u.ld.width > 0 && def.u.ld.height > 0) *bounds = PF_LRect{0, 0, def.u.ld.width, def.u.ld.height};
    return PF_CHECKIN_PARAM(in_data, &def);
}

// Contrast is a percentage; out-of-range or NaN values from a damaged project are held to 0..100.
double clampContrast(double contrast) {
    if (!(contrast > 0.0)) return 0.0;
    return contrast > 100.0 ? 100.0 : contrast;
}

// The bounds of the depth-map and texture layers at the render's resolution, empty for a layer not set.
struct LayerBounds {
    PF_LRect depth;
    PF_LRect texture;
};

// Reads every parameter the render needs into info and the layers' bounds into layers, each step only while
// the previous ones succeeded.
PF_Err readParameters(PF_InData *in_data, FrameSettings *info, LayerBounds *layers) {
    PF_Err err = PF_Err_NONE;
    PF_ParamDef def;

    err = lookAtLayerParam(in_data, PARAM_DEPTH_LAYER, &layers->depth);
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_PATTERN, &def);
    if (err == PF_Err_NONE) info->pattern = def.u.pd.value;
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_DOT_CONTRAST, &def);
    if (err == PF_Err_NONE) info->dot_contrast = clampContrast(def.u.fs_d.value);
    if (err == PF_Err_NONE) err = lookAtLayerParam(in_data, PARAM_TEXTURE_LAYER, &layers->texture);
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_TEXTURE_TRANSFORM, &def);
    if (err == PF_Err_NONE) info->texture_transform = def.u.pd.value;
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_STEREOGRAM_TYPE, &def);
    if (err == PF_Err_NONE) info->stereogram_type = def.u.pd.value;
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_PERIOD, &def);
    if (err == PF_Err_NONE) info->period = def.u.fs_d.value;
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_OVERSAMPLING, &def);
    if (err == PF_Err_NONE) info->oversampling = ClampOversampling(def.u.sd.value);
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_POST_ENABLE, &def);
    if (err == PF_Err_NONE) info->post_enable = def.u.bd.value > 0;
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_BLUR, &def);
    if (err == PF_Err_NONE) info->blur = ClampPostAmount(def.u.fs_d.value);
    if (err == PF_Err_NONE) err = readParam(in_data, PARAM_SHARPEN, &def);
    if (err == PF_Err_NONE) info->sharpen = ClampPostAmount(def.u.fs_d.value);
    return err;
}

// Asks the host, under its own checkout id, for a layer parameter's pixels over the layer's whole bounds (the
// stereogram reads all of the depth map and of the texture) at the frame's time. *present is false when the
// host reports no pixels there (an empty result rectangle).
PF_Err requestLayer(PF_InData *in_data, PF_PreRenderExtra *extra, A_long index, A_long id,
                    const PF_RenderRequest &output_request, const PF_LRect &bounds, bool *present) {
    *present = false;
    PF_RenderRequest request = output_request;
    request.rect = bounds;
    PF_CheckoutResult result;
    memset(&result, 0, sizeof result);
    const PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, index, id, &request, in_data->current_time,
                                                 in_data->time_step, in_data->time_scale, &result);
    if (err == PF_Err_NONE) *present = !IsEmptyRect(&result.result_rect);
    return err;
}

bool randomPattern(A_long pattern) {
    return pattern == PATTERN_RANDOM_DOTS || pattern == PATTERN_RANDOM_COLOR_DOTS;
}

// Requests the layers the pattern will draw from: the depth map for every pattern that can be drawn, and the
// texture too for the texture pattern. A pattern that cannot be drawn (texture chosen but none set, unknown
// choice) passes the input through and needs neither.
PF_Err requestLayers(PF_InData *in_data, PF_PreRenderExtra *extra, const PF_RenderRequest &output_request,
                     const LayerBounds &layers, FrameSettings *info) {
    const bool texture_pattern = info->pattern == PATTERN_TEXTURE && !IsEmptyRect(&layers.texture);
    const bool drawable = !IsEmptyRect(&layers.depth) && (randomPattern(info->pattern) || texture_pattern);
    PF_Err err = PF_Err_NONE;
    if (drawable) {
        err = requestLayer(in_data, extra, PARAM_DEPTH_LAYER, kDepthCheckoutId, output_request, layers.depth,
                           &info->depth_requested);
    }
    if (err == PF_Err_NONE && info->depth_requested && texture_pattern) {
        err = requestLayer(in_data, extra, PARAM_TEXTURE_LAYER, kTextureCheckoutId, output_request,
                           layers.texture, &info->texture_requested);
    }
    return err;
}

bool inDataUsable(const PF_InData *in_data) {
    return in_data != nullptr && in_data->pica_basicP != nullptr && in_data->utils != nullptr &&
           in_data->inter.checkout_param != nullptr && in_data->inter.checkin_param != nullptr;
}

}  // namespace

bool IsEmptyRect(const PF_LRect *rect) {
    return rect->left >= rect->right || rect->top >= rect->bottom;
}

void UnionLRect(const PF_LRect *src, PF_LRect *dst) {
    if (IsEmptyRect(dst)) {
        *dst = *src;
    } else if (!IsEmptyRect(src)) {
        if (src->left < dst->left) dst->left = src->left;
        if (src->top < dst->top) dst->top = src->top;
        if (src->right > dst->right) dst->right = src->right;
        if (src->bottom > dst->bottom) dst->bottom = src->bottom;
    }
}

double ScalePeriodToRender(double period, PF_RationalScale downsample_x) {
    // NaN and values beyond the control's range (a damaged project) are held to the range before scaling, so
    // the truncation below always has a value that fits.
    if (!(period >= kPeriodMin)) period = kPeriodMin;
    if (period > kPeriodMax) period = kPeriodMax;
    double factor = double(downsample_x.num) / double(downsample_x.den);
    // A zero denominator or a non-positive numerator is no resolution at all: render as at full resolution.
    if (!(factor > 0.0) || factor != factor || factor > double(PF_MAX_WORLD_WIDTH)) factor = 1.0;
    double scaled = period * factor;
    if (scaled > double(PF_MAX_WORLD_WIDTH)) scaled = double(PF_MAX_WORLD_WIDTH);
    scaled = double(static_cast<A_long>(scaled));
    return scaled < kPeriodMin ? kPeriodMin : scaled;
}

A_long ClampOversampling(A_long oversampling) {
    if (oversampling < kOversamplingMin) return kOversamplingMin;
    return oversampling > kOversamplingMax ? kOversamplingMax : oversampling;
}

PF_Err SmartPreRender(PF_InData *in_data, PF_OutData *out_data, PF_PreRenderExtra *extra) {
    if (!inDataUsable(in_data) || out_data == nullptr || extra == nullptr || extra->input == nullptr ||
        extra->output == nullptr || extra->cb == nullptr || extra->cb->checkout_layer == nullptr) {
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    const PF_RenderRequest request = extra->input->output_request;
    AEFX_SuiteScoper<PF_HandleSuite1> handle_suite(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);

    RenderInfoHandle handle(handle_suite.get(), handle_suite->host_new_handle(sizeof(FrameSettings)));
    if (handle.get() == nullptr) return PF_Err_OUT_OF_MEMORY;
    FrameSettings *info = handle.Lock();
    // A handle that cannot be locked cannot carry the frame: report it rather than render a blank frame.
    if (info == nullptr) return PF_Err_OUT_OF_MEMORY;
    // The host does not clear handle memory; the request flags must start false.
    memset(info, 0, sizeof *info);
    info->basic_suite = in_data->pica_basicP;

    LayerBounds layers;
    PF_Err err = readParameters(in_data, info, &layers);
    if (err == PF_Err_NONE) info->period = ScalePeriodToRender(info->period, in_data->downsample_x);

    PF_CheckoutResult checkout;
    memset(&checkout, 0, sizeof checkout);
    if (err == PF_Err_NONE) {
        err = extra->cb->checkout_layer(in_data->effect_ref, PARAM_INPUT, kInputCheckoutId, &request,
                                        in_data->current_time, in_data->time_step, in_data->time_scale, &checkout);
    }
    if (err == PF_Err_NONE) err = requestLayers(in_data, extra, request, layers, info);
    if (err != PF_Err_NONE) {
        // The host sends no render after a failed pre-render: the handle goes here. Nothing else is held: every
        // parameter was checked in as it was read, and layer requests are the host's to forget.
        handle.Dispose();
        extra->output->pre_render_data = nullptr;
        return err;
    }

    // The result rectangles are the input layer's: the output covers it, whatever the depth map's size.
    UnionLRect(&checkout.result_rect, &extra->output->result_rect);
    UnionLRect(&checkout.max_result_rect, &extra->output->max_result_rect);
    // From here the record is the host's: it gives it to the render, if any, and then to DisposeRenderInfo.
    extra->output->pre_render_data = handle.Release();
    extra->output->delete_pre_render_data_func = &DisposeRenderInfo;
    return PF_Err_NONE;
}

PF_Err SmartRender(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra) {
    if (!inDataUsable(in_data) || out_data == nullptr || extra == nullptr || extra->input == nullptr ||
        extra->cb == nullptr || extra->cb->checkout_layer_pixels == nullptr ||
        extra->cb->checkin_layer_pixels == nullptr || extra->cb->checkout_output == nullptr) {
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    AEFX_SuiteScoper<PF_HandleSuite1> handle_suite(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);

    // The record stays the host's: the render only locks it while it reads it, and the host disposes of it
    // afterwards through DisposeRenderInfo.
    PF_Handle pre_render_data = static_cast<PF_Handle>(extra->input->pre_render_data);
    if (pre_render_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    RenderInfoLock record(handle_suite.get(), pre_render_data);
    if (record.get() == nullptr) return PF_Err_OUT_OF_MEMORY;
    RenderInfo info;
    memset(&info, 0, sizeof info);
    static_cast<FrameSettings &>(info) = *record.get();

    // Checked in in reverse order when the command ends, on every path; the explicit check-ins below only
    // collect their errors.
    LayerPixels input(extra->cb, in_data->effect_ref, kInputCheckoutId);
    LayerPixels depth(extra->cb, in_data->effect_ref, kDepthCheckoutId);
    LayerPixels texture(extra->cb, in_data->effect_ref, kTextureCheckoutId);
    PF_EffectWorld *input_world = nullptr;
    PF_EffectWorld *depth_world = nullptr;
    PF_EffectWorld *texture_world = nullptr;
    PF_EffectWorld *output = nullptr;

    PF_Err err = input.Checkout(&input_world);
    if (err == PF_Err_NONE && info.depth_requested) err = depth.Checkout(&depth_world);
    if (err == PF_Err_NONE && info.texture_requested) err = texture.Checkout(&texture_world);
    if (err == PF_Err_NONE) err = extra->cb->checkout_output(in_data->effect_ref, &output);
    // Success without a world leaves nothing to draw into: that is the host's fault, not a finished frame.
    if (err == PF_Err_NONE && output == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;

    if (err == PF_Err_NONE) {
        // A layer the host has no pixels for counts as no layer.
        if (depth_world != nullptr) info.depth_world = *depth_world;
        if (texture_world != nullptr) info.texture_world = *texture_world;
        const bool depth_usable = worldUsable(info.depth_world);
        const bool texture_usable =
            depth_usable && info.pattern == PATTERN_TEXTURE && worldUsable(info.texture_world);
        const bool random_usable = depth_usable && randomPattern(info.pattern);
        // A suite missing below throws its error; catching it here lets the frame give back its layers and
        // handle like any other failure (the message is already written).
        try {
            if (random_usable || texture_usable) {
                err = RenderStereogram(in_data, out_data, output, &info);
                if (err == PF_Err_NONE && info.post_enable) {
                    ApplyPostProcessing(in_data, out_data, output, info.blur, info.sharpen, &err);
                }
            } else if (input_world == nullptr) {
                err = PF_Err_BAD_CALLBACK_PARAM;
            } else {
                err = PF_COPY(input_world, output, nullptr, nullptr);
            }
        } catch (A_long thrown) {
            err = thrown;
        }
    }

    KeepFirstError(&err, input.CheckIn());
    KeepFirstError(&err, depth.CheckIn());
    KeepFirstError(&err, texture.CheckIn());
    return err;
}
