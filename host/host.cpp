// The stand-in host: its records for the effect and its layers, the smart-render checkout callbacks, and the
// calls that set up a project (effect, layers, worlds for direct tests).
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

// ---------------------------------------------------------------- the host's records

Host::Impl::Impl(HostOptions o) : opts(o) {
    // Claims a per-instance slot and takes that slot's callback tables. This must happen before
    // FillInData, which copies pointers to those tables into the in-data. send_ctx goes into
    // live_contexts so that Context() can resolve the effect_ref given to the in-data back to this
    // host for commands sent through Send.
    slot = ClaimSlot(this);
    tables = TablesForSlot(slot);
    send_ctx.impl = this;
    live_contexts.insert(&send_ctx);
    ResetParamsLocked();
    FillInData(&in, reinterpret_cast<PF_ProgPtr>(&send_ctx));
}

// Zeroes the whole in-data first, so every field not set below reads as zero. It sets full
// quality, whole frames, 1:1 downsampling and pixel aspect, and a total time of one time_step.
void Host::Impl::FillInData(PF_InData *in_data, PF_ProgPtr effect_ref) const {
    PF_InData &d = *in_data;
    d = PF_InData{};
    d.inter = tables.inter;
    d.utils = const_cast<PF_UtilCallbacks *>(&tables.utils);
    d.effect_ref = effect_ref;
    d.quality = PF_Quality_HI;
    d.version = PF_SpecVersion{kHostSpecMajor, kHostSpecMinor};
    d.appl_id = kHostApplicationId;
    d.time_step = opts.time_step;
    d.local_time_step = opts.time_step;
    d.time_scale = opts.time_scale;
    d.total_time = opts.time_step;
    d.field = PF_Field_FRAME;
    d.shutter_angle = 0;
    d.downsample_x = PF_RationalScale{1, 1};
    d.downsample_y = PF_RationalScale{1, 1};
    d.pixel_aspect_ratio = PF_RationalScale{1, 1};
    d.in_flags = PF_InFlag_NONE;
    d.pica_basicP = const_cast<SPBasicSuite *>(&tables.basic);
}

// Gives back the slot claimed in the constructor.
Host::Impl::~Impl() { ReleaseSlot(slot); }

// defs, def_names and layer_ids are parallel vectors indexed by parameter index, so every entry
// pushed to one must be matched in the other two. Index 0 is an unnamed layer parameter whose
// layer id is 0.
void Host::Impl::ResetParamsLocked() {
    defs.clear();
    def_names.clear();
    layer_ids.clear();
    PF_ParamDef input{};
    input.param_type = PF_Param_LAYER;
    defs.push_back(input);
    def_names.emplace_back();
    layer_ids.push_back(0);  // index 0 always shows the input layer
}

// Returns null for an unknown layer, a layer with no frames, or a zero-sized picture; *index is
// written only on success. Example: time 48 at scale 48 with the host at scale 24 and step 1 gives
// t = 24 and frame 24, clamped to the last frame if there are fewer. A negative time picks frame
// 0.
const Image *Host::Impl::LayerFrameLocked(int layer_id, A_long time, A_long time_scale, std::size_t *index) const {
    auto it = layers.find(layer_id);
    if (it == layers.end() || it->second.frames.empty()) return nullptr;
    // Times in another scale are brought to the host's before the frame is picked.
    long long t = time;
    // A scale of 0 is taken to mean the host's own scale.
    if (time_scale != 0 && A_u_long(time_scale) != opts.time_scale)
        t = t * (long long)opts.time_scale / (long long)time_scale;
    // A non-positive time_step is treated as 1 so the division below cannot be by zero.
    const long long step = opts.time_step > 0 ? opts.time_step : 1;
    long long i = t >= 0 ? t / step : 0;
    i = std::min<long long>(i, (long long)it->second.frames.size() - 1);
    const Image &picture = it->second.frames[std::size_t(i)];
    if (picture.width <= 0 || picture.height <= 0) return nullptr;
    *index = std::size_t(i);
    return &picture;
}

// Rounds up, so no edge pixel is lost. Example: a 101x50 picture at downsample 2 gives 51x25. A
// downsample below 1 counts as 1. Fails exactly when LayerFrameLocked finds no picture.
bool Host::Impl::LayerSizeLocked(int layer_id, A_long time, A_long time_scale, int downsample, int *width,
                                 int *height) const {
    std::size_t index = 0;
    const Image *picture = LayerFrameLocked(layer_id, time, time_scale, &index);
    if (picture == nullptr) return false;
    const int factor = std::max(1, downsample);
    *width = (picture->width + factor - 1) / factor;
    *height = (picture->height + factor - 1) / factor;
    return true;
}

// A missing picture is not an error: it returns PF_Err_NONE with *out empty, so callers must test
// *out. Built pixels are cached and shared, so a later request for the same frame reuses them.
PF_Err Host::Impl::LayerPixelsLocked(int layer_id, A_long time, A_long time_scale, int downsample,
                                     std::shared_ptr<const LayerPixels> *out) {
    out->reset();
    std::size_t index = 0;
    const Image *picture = LayerFrameLocked(layer_id, time, time_scale, &index);
    if (picture == nullptr) return PF_Err_NONE;
    const int factor = std::max(1, downsample);
    // Project depth is part of the key, so pixels cached before SetProjectDepth are not handed out
    // after it.
    const auto key = std::make_tuple(layer_id, index, factor, int(opts.project_depth));
    auto it = layer_pixels.find(key);
    if (it == layer_pixels.end()) {
        try {
            // Shrink first, then widen: every depth then carries the same 8-bit values of a downsampled picture.
            const auto packed = packed_layers.find(layer_id);
            // A packed layer's Image holds only size and depth, so its pixels come from
            // packed_layers instead. A failed allocation leaves the cache unchanged.
            auto made = std::make_shared<const LayerPixels>(
                packed != packed_layers.end() ? PackPixels(packed->second, factor, opts.project_depth)
                                              : PackPixels(*picture, factor, opts.project_depth));
            it = layer_pixels.emplace(key, std::move(made)).first;
        } catch (const std::bad_alloc &) {
            return PF_Err_OUT_OF_MEMORY;
        }
    }
    *out = it->second;
    return PF_Err_NONE;
}

// ---------------------------------------------------------------- smart render callbacks

PF_Err Host::Impl::CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id, const PF_RenderRequest *req,
                                 A_long time, A_long, A_u_long scale, PF_CheckoutResult *result) {
    // Every callback here follows the same pattern: Fire may inject a configured fault, then the
    // context and phase are checked, and Log records the final result. Only a pre-render may
    // request layers.
    PF_Err err = Fire("checkout_layer");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || ctx->frame == nullptr || ctx->frame->phase != Frame::Phase::kPreRender ||
                 req == nullptr || result == nullptr))
        err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // Only indexes of layer parameters may be checked out; index 0 is always one.
        if (index < 0 || std::size_t(index) >= defs.size() || defs[std::size_t(index)].param_type != PF_Param_LAYER)
            err = PF_Err_INVALID_INDEX;
    }
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        Frame &f = *ctx->frame;
        // A repeat of the same id in one frame overwrites index, request and time. It keeps any
        // world and open count already recorded for that id.
        Frame::LayerCheckout &lc = f.layer_checkouts[id];
        lc.index = index;
        lc.request = *req;
        lc.time = time;
        lc.time_scale = scale != 0 ? scale : opts.time_scale;
        // Zeroing first means a layer with no picture answers with empty rectangles and zero
        // reference size.
        std::memset(result, 0, sizeof *result);
        result->par = PF_RationalScale{1, 1};
        // A parameter without a layer, or a layer without a picture at that time, has nothing to give: empty
        // rectangles.
        const int layer = index == 0 ? input_layer : layer_ids[std::size_t(index)];
        int width = 0, height = 0;
        if (LayerSizeLocked(layer, time, A_long(lc.time_scale), f.downsample, &width, &height)) {
            const PF_LRect bounds{0, 0, width, height};
            result->result_rect = intersect(req->rect, bounds);
            result->max_result_rect = bounds;
            result->ref_width = width;
            result->ref_height = height;
        }
    }
    Log("checkout_layer", err);
    return err;
}

// Only a render may take pixels, and only for ids its pre-render recorded. The world is built on
// the first pixel checkout of an id and reused afterwards. Each checkout adds one to the id's open
// count and to the host-wide count the ledger reports. A layer with no picture answers PF_Err_NONE
// with *pixels null and counts nothing.
PF_Err Host::Impl::CheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld **pixels) {
    PF_Err err = Fire("checkout_layer_pixels");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || ctx->frame == nullptr || ctx->frame->phase != Frame::Phase::kRender ||
                 pixels == nullptr))
        err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        Frame &f = *ctx->frame;
        *pixels = nullptr;
        auto it = f.layer_checkouts.find(id);
        if (it == f.layer_checkouts.end()) {
            err = PF_Err_BAD_CALLBACK_PARAM;  // never requested in the frame's pre-render
        } else {
            Frame::LayerCheckout &lc = it->second;
            if (lc.world == nullptr) {
                const int layer = lc.index == 0 ? input_layer : layer_ids[std::size_t(lc.index)];
                std::shared_ptr<const LayerPixels> picture;
                err = LayerPixelsLocked(layer, lc.time, A_long(lc.time_scale), f.downsample, &picture);
                // No picture there: no world, and nothing checked out.
                WorldRec *world = err || !picture ? nullptr : LentWorldLocked(picture);
                if (world) lc.world = &world->desc;
                else if (!err && picture) err = PF_Err_OUT_OF_MEMORY;
            }
            if (!err && lc.world) {
                *pixels = lc.world;
                ++lc.outstanding;
                ++layer_checkouts;
            }
        }
    }
    Log("checkout_layer_pixels", err);
    return err;
}

// Subtracts every open checkout at once, so a checkout left open several times is fully taken
// back. Clearing world means a later pixel checkout of the same id lends a fresh world.
void Host::Impl::ReleaseLayerCheckoutLocked(Frame::LayerCheckout &checkout) {
    layer_checkouts -= checkout.outstanding;
    checkout.outstanding = 0;
    if (checkout.world != nullptr) FreeWorldLocked(checkout.world->data);
    checkout.world = nullptr;
}

// Works in any phase that has a frame. An id never requested is an error; one with nothing open is
// silently accepted.
PF_Err Host::Impl::CheckinLayerPixels(PF_ProgPtr ref, A_long id) {
    PF_Err err = Fire("checkin_layer_pixels");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || ctx->frame == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        Frame &f = *ctx->frame;
        auto it = f.layer_checkouts.find(id);
        if (it == f.layer_checkouts.end()) {
            err = PF_Err_BAD_CALLBACK_PARAM;
        } else if (it->second.outstanding > 0) {
            --it->second.outstanding;
            --layer_checkouts;
            // The last check-in gives the pixels back: they are not the effect's to read any more.
            if (it->second.outstanding == 0) ReleaseLayerCheckoutLocked(it->second);
        }
        // Checking in a requested layer whose pixel checkout failed or gave no world is harmless and answers no
        // error.
    }
    Log("checkin_layer_pixels", err);
    return err;
}

// The output world is made on the first call in a frame; later calls in the same frame return the
// same world. It is listed in the frame's owned_worlds, so the effect never frees it. If making it
// fails, err carries NewWorldLocked's error and *output is left untouched.
PF_Err Host::Impl::CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld **output) {
    PF_Err err = Fire("checkout_output");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || ctx->frame == nullptr || ctx->frame->phase != Frame::Phase::kRender ||
                 output == nullptr))
        err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        Frame &f = *ctx->frame;
        if (f.output == nullptr) {
            // Transparent black, in the project's depth, the input layer's size at render resolution.
            WorldRec *world =
                NewWorldLocked(f.width, f.height, opts.project_depth, WorldOwner::kHost, WorldFill::kZero, &err);
            if (world) {
                f.owned_worlds.push_back(world->desc.data);
                f.output = &world->desc;
            }
        }
        if (!err) *output = f.output;
    }
    Log("checkout_output", err);
    return err;
}

// in_ptr is the Announcement that Announce passes through the entry function. Null strings become
// empty strings. Every call overwrites the fields, and calls counts how many times the entry
// reported.
PF_Err Host::Impl::PluginDataCallback(void *in_ptr, const A_u_char *name, const A_u_char *match_name,
                                      const A_u_char *category, const A_u_char *entry_point, A_long kind,
                                      A_long api_version, A_long api_subversion, A_long reserved_info) {
    PF_Err err = Fire("plugin_data_callback");
    if (!err && in_ptr == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        auto *a = static_cast<Host::Announcement *>(in_ptr);
        auto text = [](const A_u_char *s) { return s ? std::string(reinterpret_cast<const char *>(s)) : std::string(); };
        a->name = text(name);
        a->match_name = text(match_name);
        a->category = text(category);
        a->entry_point = text(entry_point);
        a->kind = kind;
        a->api_version = api_version;
        a->api_subversion = api_subversion;
        a->reserved_info = reserved_info;
        ++a->calls;
    }
    Log("plugin_data_callback", err);
    return err;
}

// ---------------------------------------------------------------- Host

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>(options)) {}
Host::~Host() = default;

const HostOptions &Host::options() const { return impl_->opts; }

// Taken under mu because rendering threads read project_depth while building and caching layer
// pixels.
void Host::SetProjectDepth(Depth depth) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->opts.project_depth = depth;
}

void Host::SetEffect(PF_FilterProc effect_main, PluginDataEntryFunctionPtr entry) {
    impl_->effect_main = effect_main;
    impl_->entry = entry;
}

// With no entry it returns at once and leaves *out untouched. Otherwise *out receives whatever the
// entry reported, even when it returns an error.
PF_Err Host::Announce(Announcement *out) {
    if (impl_->entry == nullptr) return PF_Err_INVALID_CALLBACK;
    Announcement a;
    const PF_Err err = impl_->entry(reinterpret_cast<PF_PluginDataPtr>(&a), impl_->tables.data_cb, &impl_->tables.basic, "Vellumbra stand-in host", "1.0");
    if (out) *out = a;
    return err;
}

PF_InData &Host::in_data() { return impl_->in; }
PF_OutData &Host::out_data() { return impl_->out; }

const std::vector<PF_ParamDef> &Host::param_defs() const { return impl_->defs; }

// Every frame is checked before the lock is taken, so a bad frame throws and leaves the host
// unchanged. The negative-size test comes first because a negative width would wrap the unsigned
// product. Example: a 2x3 frame needs 24 floats. Ids only grow and are never reused.
int Host::AddLayer(Layer layer) {
    for (const Image &img : layer.frames) {
        if (img.width < 0 || img.height < 0 || img.argb.size() != std::size_t(4) * img.width * img.height)
            throw std::invalid_argument("AddLayer: a picture's size does not match its pixels");
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    const int id = impl_->next_layer_id++;
    impl_->layers[id] = std::move(layer);
    return id;
}

int Host::AddPackedLayer(PackedImage picture) {
    // Negative sizes are clamped to 0 so that this product cannot wrap before the test below
    // rejects them.
    const std::size_t pixels = std::size_t(std::max(0, picture.width)) * std::size_t(std::max(0, picture.height));
    if (picture.width < 0 || picture.height < 0 ||
        (!picture.bytes.empty() && picture.bytes.size() != pixels * std::size_t(PixelSize(picture.depth))))
        throw std::invalid_argument("AddPackedLayer: a picture's size does not match its pixels");
    // The layer's picture carries the size and depth only; its pixels are looked up when they are lent.
    Image sized;
    sized.width = picture.width;
    sized.height = picture.height;
    sized.depth = picture.depth;
    Layer layer;
    layer.frames.push_back(std::move(sized));
    auto packed = std::make_shared<const PackedImage>(std::move(picture));
    std::lock_guard<std::mutex> lock(impl_->mu);
    const int id = impl_->next_layer_id++;
    impl_->layers[id] = std::move(layer);
    impl_->packed_layers[id] = std::move(packed);
    return id;
}

void Host::SetInputLayer(int layer_id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // 0 is accepted and clears the input.
    if (layer_id != 0 && impl_->layers.count(layer_id) == 0)
        throw std::invalid_argument("SetInputLayer: no layer " + std::to_string(layer_id));
    impl_->input_layer = layer_id;
    int width = 0, height = 0;
    // Sizes come from time 0 at full resolution. With layer 0, or a layer with no usable picture,
    // the in-data keeps its previous width, height and extent_hint.
    if (impl_->LayerSizeLocked(layer_id, 0, A_long(impl_->opts.time_scale), 1, &width, &height)) {
        impl_->in.width = width;
        impl_->in.height = height;
        impl_->in.extent_hint = PF_LRect{0, 0, width, height};
    }
}

// ---------------------------------------------------------------- worlds for direct tests

PF_EffectWorld *Host::MakeWorld(const Image &image) {
    // Checked before locking; a mismatch throws without touching any world.
    if (image.argb.size() != std::size_t(4) * image.width * image.height)
        throw std::invalid_argument("MakeWorld: the picture's size does not match its pixels");
    std::lock_guard<std::mutex> lock(impl_->mu);
    WorldRec *rec = impl_->WorldFromImageLocked(image);
    if (rec == nullptr)
        throw std::invalid_argument("MakeWorld: cannot make a " + std::to_string(image.width) + "x" +
                                    std::to_string(image.height) + " world");
    return &rec->desc;
}

PF_EffectWorld *Host::MakeWorld(int width, int height, Depth depth) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    PF_Err err = PF_Err_NONE;
    // NewWorldLocked's error code is not returned; any failure becomes an exception.
    WorldRec *rec = impl_->NewWorldLocked(width, height, depth, WorldOwner::kHost, WorldFill::kZero, &err);
    if (rec == nullptr)
        throw std::invalid_argument("MakeWorld: cannot make a " + std::to_string(width) + "x" +
                                    std::to_string(height) + " world");
    return &rec->desc;
}

void Host::FreeWorld(PF_EffectWorld *world) {
    // A null world is ignored. Worlds are looked up by their data pointer, and only host-owned
    // ones are accepted, so a world the effect made cannot be freed here.
    if (world == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->worlds.find(world->data);
    if (it == impl_->worlds.end() || it->second->owner != WorldOwner::kHost)
        throw std::invalid_argument("FreeWorld: not a world made by MakeWorld");
    impl_->FreeWorldLocked(world->data);
}

Depth Host::DepthOf(const PF_EffectWorld &world) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Depth d = Depth::k8;
    // Throws for a world whose data this host does not know, such as one over the caller's own
    // memory.
    if (!impl_->DepthOfLocked(world.data, &d)) throw std::invalid_argument("DepthOf: not a world of this host");
    return d;
}

// Goes through DepthOf, so it throws for a world this host did not make. The overload with an
// explicit depth skips that lookup.
Image Host::ReadWorld(const PF_EffectWorld &world) const { return ReadPixels(world, DepthOf(world)); }
Image Host::ReadWorld(const PF_EffectWorld &world, Depth depth) const { return ReadPixels(world, depth); }
// Writes in the world's own depth and throws, like DepthOf, for a foreign world.
void Host::WriteWorld(PF_EffectWorld &world, const Image &image) { WritePixels(world, DepthOf(world), image); }

}  // namespace vbhost
