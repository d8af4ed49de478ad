// The stand-in host's pixel and utility suites: world, AEGP world, ANSI, world transform and param utils. Each
// call is logged with its result and can be made to fail by a fault.
#include "host/host_impl.h"
#include "host/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vbhost {

// ---------------------------------------------------------------- world suite

PF_Err Host::Impl::GetPixelFormat(const PF_EffectWorld *world, PF_PixelFormat *format) {
    // Every entry point first asks Fire for a fault. A nonzero answer skips all the work, but the
    // call is still logged with that error.
    PF_Err err = Fire("PF_GetPixelFormat");
    // Checked only when no fault fired, so a fault's error is never overwritten.
    if (!err && (world == nullptr || format == nullptr || world->data == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        Depth d = Depth::k8;
        // Only pixel memory the host knows about has a depth. An unknown data pointer gives
        // PF_Err_BAD_CALLBACK_PARAM and leaves *format unwritten.
        if (DepthOfLocked(world->data, &d))
            *format = FormatOf(d);
        else
            err = PF_Err_BAD_CALLBACK_PARAM;
    }
    Log("PF_GetPixelFormat", err);
    return err;
}

// ---------------------------------------------------------------- AEGP world suite

namespace {
// The AEGP world handle the host gives out is the address of its pixels' record.
AEGP_WorldH toHandle(WorldRec *rec) { return reinterpret_cast<AEGP_WorldH>(rec); }
}  // namespace

// The plugin id is ignored.
A_Err Host::Impl::AegpNew(AEGP_PluginID, AEGP_WorldType type, A_long w, A_long h, AEGP_WorldH *world) {
    PF_Err err = Fire("AEGP_New");
    Depth depth = Depth::k8;
    if (!err) {
        // The world type picks the pixel depth; any type other than 8, 16 or 32 is refused.
        if (type == AEGP_WorldType_8) depth = Depth::k8;
        else if (type == AEGP_WorldType_16) depth = Depth::k16;
        else if (type == AEGP_WorldType_32) depth = Depth::k32;
        else err = PF_Err_BAD_CALLBACK_PARAM;
    }
    if (!err && world == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // The pixels are not cleared. On failure NewWorldLocked sets err and returns null, and
        // *world is then left unwritten.
        WorldRec *rec = NewWorldLocked(w, h, depth, WorldOwner::kPluginAegp, WorldFill::kGarbage, &err);
        if (rec) {
            // Maps the handle to the pixel data pointer, which is the key into worlds used by
            // every AEGP call below.
            aegp_worlds[toHandle(rec)] = rec->desc.data;
            *world = toHandle(rec);
        }
    }
    Log("AEGP_New", err);
    return err;
}

A_Err Host::Impl::AegpDispose(AEGP_WorldH world) {
    PF_Err err = Fire("AEGP_Dispose");
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // Only handles AegpNew gave out are found.
        auto it = aegp_worlds.find(world);
        if (it == aegp_worlds.end()) {
            err = PF_Err_BAD_CALLBACK_PARAM;
        } else {
            FreeWorldLocked(it->second);
            // Erased after freeing, so disposing the same handle again gets
            // PF_Err_BAD_CALLBACK_PARAM.
            aegp_worlds.erase(it);
        }
    }
    Log("AEGP_Dispose", err);
    return err;
}

A_Err Host::Impl::AegpGetRowBytes(AEGP_WorldH world, A_u_long *row_bytes) {
    PF_Err err = Fire("AEGP_GetRowBytes");
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = aegp_worlds.find(world);
        if (it == aegp_worlds.end() || row_bytes == nullptr)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            *row_bytes = A_u_long(worlds.at(it->second)->desc.rowbytes);
    }
    Log("AEGP_GetRowBytes", err);
    return err;
}

A_Err Host::Impl::AegpGetBaseAddr8(AEGP_WorldH world, PF_Pixel8 **base) {
    PF_Err err = Fire("AEGP_GetBaseAddr8");
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = aegp_worlds.find(world);
        // Refuses 16- and 32-bit worlds, whose base is not 8-bit pixels.
        if (it == aegp_worlds.end() || base == nullptr || worlds.at(it->second)->depth != Depth::k8)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            *base = static_cast<PF_Pixel8 *>(it->second);
    }
    Log("AEGP_GetBaseAddr8", err);
    return err;
}

A_Err Host::Impl::AegpFillOut(AEGP_WorldH world, PF_EffectWorld *pf_world) {
    PF_Err err = Fire("AEGP_FillOutPFEffectWorld");
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = aegp_worlds.find(world);
        if (it == aegp_worlds.end() || pf_world == nullptr)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            *pf_world = worlds.at(it->second)->desc;
    }
    Log("AEGP_FillOutPFEffectWorld", err);
    return err;
}

// Mode and quality are ignored; only 8-bit worlds are accepted.
A_Err Host::Impl::AegpFastBlur(A_FpLong radius, PF_ModeFlags, PF_Quality, AEGP_WorldH world) {
    PF_Err err = Fire("AEGP_FastBlur");
    PF_EffectWorld desc{};
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = aegp_worlds.find(world);
        if (it == aegp_worlds.end() || worlds.at(it->second)->depth != Depth::k8)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            desc = worlds.at(it->second)->desc;
    }
    // The descriptor was copied under the lock, so the blur itself runs without holding mu.
    if (!err) FastBlur8(desc, radius);
    Log("AEGP_FastBlur", err);
    return err;
}

// ---------------------------------------------------------------- ANSI, transform and param utils suites

A_FpLong Host::Impl::Ceil(A_FpLong x) {
    PF_Err err = Fire("ceil");
    // A failing ceil has no error to give: it leaves its argument as it was.
    const A_FpLong r = err ? x : std::ceil(x);
    Log("ceil", err);
    return r;
}

PF_Err Host::Impl::Convolve(PF_ProgPtr ref, PF_EffectWorld *src, const PF_LRect *area, PF_KernelFlags flags,
                            A_long kernel_size, void *a, void *r, void *g, void *b, PF_EffectWorld *dst) {
    PF_Err err = Fire("convolve");
    Depth sd = Depth::k8, dd = Depth::k8;
    // ref must name a live context, and all four kernel arrays must be present.
    if (!err && (Context(ref) == nullptr || area == nullptr || !a || !r || !g || !b)) err = PF_Err_BAD_CALLBACK_PARAM;
    // Only the plain convolution is offered (a 2D kernel of whole-number weights, unnormalised, clamped,
    // transparent borders, channels apart): every flag set asks for something else, which would be silently wrong.
    constexpr PF_KernelFlags kPlain = PF_KernelFlag_2D | PF_KernelFlag_UNNORMALIZED | PF_KernelFlag_CLAMP |
                                      PF_KernelFlag_USE_LONG | PF_KernelFlag_TRANSPARENT_BORDERS |
                                      PF_KernelFlag_STRAIGHT_CONVOLVE;
    // The flags must equal kPlain exactly, so one extra or missing flag is refused.
    if (!err && flags != kPlain) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // Both worlds must be known to the host and have the same depth.
        if (!ValidWorldLocked(src, &sd) || !ValidWorldLocked(dst, &dd) || sd != dd) err = PF_Err_BAD_CALLBACK_PARAM;
    }
    if (!err) {
        // A convolution in place reads pixels it has already written: work from a copy of the source then.
        std::vector<unsigned char> copy;
        PF_EffectWorld from = *src;
        // In-place use is detected by equal data pointers only. For example, rowbytes 400 and
        // height 300 copy 120000 bytes.
        if (src->data == dst->data) {
            copy.assign(static_cast<unsigned char *>(src->data),
                        static_cast<unsigned char *>(src->data) + std::size_t(src->rowbytes) * src->height);
            from.data = copy.data();
        }
        // Each kernel array is read as A_long, the whole-number weights that
        // PF_KernelFlag_USE_LONG asks for.
        err = ::vbhost::Convolve(from, sd, *area, kernel_size, static_cast<const A_long *>(a),
                                 static_cast<const A_long *>(r), static_cast<const A_long *>(g),
                                 static_cast<const A_long *>(b), *dst);
    }
    Log("convolve", err);
    return err;
}

PF_Err Host::Impl::UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef *def) {
    PF_Err err = Fire("PF_UpdateParamUI");
    if (!err && (Context(ref) == nullptr || def == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // Valid indices run from 0 to defs.size() - 1. With 5 defs, index 5 gets
        // PF_Err_INVALID_INDEX.
        if (index < 0 || std::size_t(index) >= defs.size()) {
            err = PF_Err_INVALID_INDEX;
        } else {
            // The whole def is recorded, but only its ui_flags are copied into the stored
            // definition.
            ui_updates.push_back(Host::UiUpdate{index, *def});
            defs[std::size_t(index)].ui_flags = def->ui_flags;
        }
    }
    Log("PF_UpdateParamUI", err);
    return err;
}

}  // namespace vbhost
