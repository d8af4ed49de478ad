// The stand-in host's parameters: the effect's parameter callbacks, and the calls that set a parameter's value or
// layer and read the UI updates the effect asked for.
#include "host/host_impl.h"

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

// Uses the stream's default formatting, so at most six significant digits appear in messages:
// 0.1234567 prints as "0.123457" and 1e7 as "1e+07".
std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// Only NaN fails v == v, so NaN gives 0. Values beyond the range, infinities included, saturate at
// the limits. Anything else truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
A_long toLong(double v) {
    if (!(v == v)) return 0;
    if (v >= double(std::numeric_limits<A_long>::max())) return std::numeric_limits<A_long>::max();
    if (v <= double(std::numeric_limits<A_long>::min())) return std::numeric_limits<A_long>::min();
    return A_long(v);
}

}  // namespace

// ---------------------------------------------------------------- parameter callbacks

PF_Err Host::Impl::AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef *def) {
    // A fault injected for "add_param" returns before the context is looked up.
    PF_Err err = Fire("add_param");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || def == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    // Parameters are added in parameter setup; the parameter-UI commands only change how controls look.
    if (!err && (ctx->cmd == PF_Cmd_USER_CHANGED_PARAM || ctx->cmd == PF_Cmd_UPDATE_PARAMS_UI))
        err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // The index must be -1 (append) or the current count. With three parameters added, 3 or -1
        // is accepted and 2 gives PF_Err_INVALID_INDEX.
        if (index != -1 && std::size_t(index) != defs.size()) {
            err = PF_Err_INVALID_INDEX;
        } else {
            PF_ParamDef copy = *def;
            std::unique_ptr<std::string> names;
            // The choices and labels live in the effect's memory; the host keeps its own copy of them.
            if (copy.param_type == PF_Param_POPUP && copy.u.pd.u.namesptr != nullptr) {
                names = std::make_unique<std::string>(copy.u.pd.u.namesptr);
                copy.u.pd.u.namesptr = names->c_str();
            } else if (copy.param_type == PF_Param_CHECKBOX && copy.u.bd.u.nameptr != nullptr) {
                names = std::make_unique<std::string>(copy.u.bd.u.nameptr);
                copy.u.bd.u.nameptr = names->c_str();
            }
            // Forces a terminator into the last slot, so std::string(def.name) later stops inside
            // the array even if the effect left the name unterminated.
            copy.name[PF_MAX_EFFECT_PARAM_NAME_LEN] = '\0';
            // The three vectors grow together and stay index-aligned. Each name copy sits behind
            // its own pointer, so the namesptr or nameptr into it stays valid when def_names
            // reallocates.
            defs.push_back(copy);
            def_names.push_back(std::move(names));
            layer_ids.push_back(0);
        }
    }
    Log("add_param", err);
    return err;
}

// Hands out a copy of the stored definition. For a layer parameter it also lends a world, and each
// checkout is recorded so CheckinParam can match it. The unnamed time-step argument is ignored.
PF_Err Host::Impl::CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long, A_u_long scale,
                                 PF_ParamDef *param) {
    PF_Err err = Fire("checkout_param");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || param == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        if (index < 0 || std::size_t(index) >= defs.size()) {
            err = PF_Err_INVALID_INDEX;
        } else {
            const PF_ParamDef &def = defs[std::size_t(index)];
            *param = def;
            ParamCheckout rec;
            rec.ctx = ctx;
            rec.id = def.uu.id;
            rec.type = def.param_type;
            if (def.param_type == PF_Param_LAYER) {
                std::memset(&param->u.ld, 0, sizeof param->u.ld);
                // Parameter 0 is the input layer and the others come from layer_ids. Layer 0 means
                // none, leaving u.ld zeroed with no world lent.
                const int layer = index == 0 ? input_layer : layer_ids[std::size_t(index)];
                const int downsample = ctx->frame ? ctx->frame->downsample : 1;
                std::shared_ptr<const LayerPixels> pixels;
                if (layer != 0) err = LayerPixelsLocked(layer, time, scale, downsample, &pixels);
                const Frame *frame = ctx->frame;
                // In pre-render, with this option set, only the size is reported. No world is
                // lent, so rec.data stays null and checkin matches by identifier.
                if (pixels && frame != nullptr && frame->phase == Frame::Phase::kPreRender &&
                    frame->layer_params_sized_only_in_pre_render) {
                    param->u.ld.width = A_long(pixels->width);
                    param->u.ld.height = A_long(pixels->height);
                } else if (pixels) {
                    WorldRec *world = LentWorldLocked(pixels);
                    if (world == nullptr) {
                        err = PF_Err_OUT_OF_MEMORY;
                    } else {
                        param->u.ld = world->desc;
                        rec.data = world->desc.data;
                    }
                }
            }
            // A checkout that failed is not recorded, so it needs no checkin.
            if (!err) param_checkouts.push_back(rec);
        }
    }
    Log("checkout_param", err);
    return err;
}

// The search only considers checkouts from the same call context. The first match is erased, so
// checking out one parameter twice takes two checkins.
PF_Err Host::Impl::CheckinParam(PF_ProgPtr ref, PF_ParamDef *param) {
    PF_Err err = Fire("checkin_param");
    CallContext *ctx = err ? nullptr : Context(ref);
    if (!err && (ctx == nullptr || param == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // A layer checkout is known by its pixels; anything else by its identifier and type.
        const bool by_pixels = param->param_type == PF_Param_LAYER && param->u.ld.data != nullptr;
        auto it = std::find_if(param_checkouts.begin(), param_checkouts.end(), [&](const ParamCheckout &c) {
            if (c.ctx != ctx) return false;
            if (by_pixels) return c.data == param->u.ld.data;
            return c.data == nullptr && c.id == param->uu.id && c.type == param->param_type;
        });
        if (it == param_checkouts.end()) {
            err = PF_Err_BAD_CALLBACK_PARAM;
        } else {
            // Freeing the lent world is where padding and unchanged pixels are checked, counting
            // damaged worlds.
            if (it->data) FreeWorldLocked(it->data);
            param_checkouts.erase(it);
        }
    }
    Log("checkin_param", err);
    return err;
}

// Validates under the lock. On rejection it returns false with a message for the user and leaves
// the stored value untouched.
bool Host::SetParamValue(int index, double value, std::string *error) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<PF_ParamDef> &defs = impl_->defs;
    auto fail = [error](const std::string &message) {
        if (error) *error = message;
        return false;
    };
    if (index < 0 || std::size_t(index) >= defs.size())
        return fail("There is no parameter " + std::to_string(index) + "; the effect has " +
                    std::to_string(defs.size()) + " (0 to " + std::to_string(defs.size() - 1) + ").");
    PF_ParamDef &def = defs[std::size_t(index)];
    const std::string label =
        def.name[0] ? "\"" + std::string(def.name) + "\"" : "Parameter " + std::to_string(index);
    if (!std::isfinite(value)) return fail(label + ": " + number(value) + " is not a number.");
    // Whole means no fractional part: 3.0 is whole and 2.5 is not.
    const bool whole = value == std::floor(value);
    auto range = [&](double lo, double hi) {
        return label + ": " + number(value) + " is out of range; enter a value between " + number(lo) + " and " +
               number(hi) + ".";
    };
    switch (def.param_type) {
    // With a valid range of 0 to 100, 50 is stored, 50.5 is rejected as not whole, and 101 as out
    // of range.
    case PF_Param_SLIDER:
        if (!whole) return fail(label + " takes whole numbers; " + number(value) + " is not one.");
        if (value < def.u.sd.valid_min || value > def.u.sd.valid_max)
            return fail(range(def.u.sd.valid_min, def.u.sd.valid_max));
        def.u.sd.value = PF_ParamValue(value);
        return true;
    case PF_Param_FLOAT_SLIDER:
        if (value < double(def.u.fs_d.valid_min) || value > double(def.u.fs_d.valid_max))
            return fail(range(def.u.fs_d.valid_min, def.u.fs_d.valid_max));
        def.u.fs_d.value = value;
        return true;
    case PF_Param_POPUP:
        // Popup values count from 1: with three choices, only 1, 2 and 3 are accepted.
        if (!whole || value < 1 || value > def.u.pd.num_choices)
            return fail(label + ": " + number(value) + " is not one of its " + std::to_string(def.u.pd.num_choices) +
                        " choices (1 to " + std::to_string(def.u.pd.num_choices) + ").");
        def.u.pd.value = A_long(value);
        return true;
    case PF_Param_CHECKBOX:
        if (value != 0 && value != 1) return fail(label + ": a checkbox is 0 (off) or 1 (on), not " + number(value) + ".");
        def.u.bd.value = PF_ParamValue(value);
        return true;
    case PF_Param_LAYER:
        return fail(label + " is a layer parameter: choose a layer for it instead of typing a value.");
    default:
        return fail(label + " has no value to set.");
    }
}

// Skips every range and kind check, so out-of-range values can be stored. Integers saturate
// through toLong, and a float slider stores the value as given, NaN included.
void Host::ForceParamValue(int index, double value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<PF_ParamDef> &defs = impl_->defs;
    if (index < 0 || std::size_t(index) >= defs.size())
        throw std::out_of_range("ForceParamValue: no parameter " + std::to_string(index));
    PF_ParamDef &def = defs[std::size_t(index)];
    switch (def.param_type) {
    case PF_Param_SLIDER: def.u.sd.value = toLong(value); break;
    case PF_Param_FLOAT_SLIDER: def.u.fs_d.value = value; break;
    case PF_Param_POPUP: def.u.pd.value = toLong(value); break;
    case PF_Param_CHECKBOX: def.u.bd.value = toLong(value); break;
    default: break;  // kinds without a value keep none
    }
}

// Parameter 0 sets the input layer. Layer 0 clears the parameter, and an unknown layer throws
// instead of being stored. CheckoutParam reads these choices.
void Host::SetLayerParam(int index, int layer_id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl &h = *impl_;
    if (index < 0 || std::size_t(index) >= h.defs.size())
        throw std::out_of_range("SetLayerParam: no parameter " + std::to_string(index));
    if (h.defs[std::size_t(index)].param_type != PF_Param_LAYER)
        throw std::invalid_argument("SetLayerParam: parameter " + std::to_string(index) + " is not a layer parameter");
    if (layer_id != 0 && h.layers.count(layer_id) == 0)
        throw std::invalid_argument("SetLayerParam: no layer " + std::to_string(layer_id));
    if (index == 0)
        h.input_layer = layer_id;
    else
        h.layer_ids[std::size_t(index)] = layer_id;
}

// Returns a copy taken under the lock, so the caller can use it without holding mu.
std::vector<Host::UiUpdate> Host::ui_updates() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->ui_updates;
}

}  // namespace vbhost
