// Routes the effect's plain C calls to the right host: every host owns a slot, and each slot has its own set of
// function tables, so suite functions (which get no context argument) still reach the host that handed them out,
// on any thread.
#include "host/host_impl.h"

#include <array>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vbhost {

namespace {

// Number of slots, and so of Route instantiations and table sets built below. It also caps how
// many hosts can hold a slot at once; ClaimSlot throws on the 65th.
constexpr int kSlots = 64;
// Each entry holds the host that owns that slot, or null. Route<S> reads its own entry on every
// call with an acquire load, which pairs with the release stores in ClaimSlot and ReleaseSlot. A
// null entry sends every routed call to its fallback answer instead of a host.
std::atomic<Host::Impl *> g_slots[kSlots];
// Taken only by ClaimSlot and ReleaseSlot. This keeps two hosts from both seeing one entry empty
// and taking it. Routed calls never lock it; they rely on the atomic loads alone.
std::mutex g_slot_mu;
// A process-wide hook, told true when a host callback starts and false when it ends. Null means no
// hook is set.
std::atomic<CallHook> g_call_hook{nullptr};
std::mutex g_traps_mu;  // guards both records below
// Every trap name any host hit, in the order hit, kept until ForgetTrapsHitInProcess. Each host
// also keeps its own list in traps_hit.
std::vector<std::string> g_traps_hit;
// Entries added by RecordViolationInProcess, in call order, kept until
// ForgetContractViolationsInProcess.
std::vector<std::string> g_violations;

// What a trap answers: the table's error where the slot returns one, nothing, a null pointer, or NaN.
template <typename R>
R TrapAnswer(A_long err) {
    // Only the branch matching R is compiled, so void, pointer and floating slots never need to
    // convert Err.
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else if constexpr (std::is_floating_point_v<R>) {
        return std::numeric_limits<R>::quiet_NaN();
    } else {
        // Any other result type, such as an error code or an integer, gets Err converted to R. A
        // slot trapped with Err 0 therefore answers 0.
        return static_cast<R>(err);
    }
}

// A slot the effect has no business calling: records the slot's name with the host of slot S and answers as
// TrapAnswer says. Tag names the slot; F is the slot's own function pointer type, so the trap takes exactly the
// arguments the caller passes.
template <int S, typename Tag, typename F, A_long Err>
struct Trap;
// R and A are deduced from the slot's pointer type. Call then has exactly that signature, and
// &Call fits the slot with no cast.
template <int S, typename Tag, typename R, typename... A, A_long Err>
struct Trap<S, Tag, R (*)(A...), Err> {
    // The arguments are unnamed because a trap ignores them.
    static R Call(A...) {
        // The host is looked up when the trap runs, so it reports to whoever owns slot S at that
        // moment. With the slot empty, nothing is recorded, but the answer is still returned.
        if (Host::Impl *i = g_slots[S].load(std::memory_order_acquire)) i->TrapHit(Tag::name());
        return TrapAnswer<R>(Err);
    }
};
// Covers slots whose type ends in a C ellipsis, such as sprintf. The first specialisation cannot
// match those types, so without this one VB_TRAP would not compile for them.
template <int S, typename Tag, typename R, typename... A, A_long Err>
struct Trap<S, Tag, R (*)(A..., ...), Err> {
    static R Call(A..., ...) {
        if (Host::Impl *i = g_slots[S].load(std::memory_order_acquire)) i->TrapHit(Tag::name());
        return TrapAnswer<R>(Err);
    }
};

// Fills TABLE.SLOT of the tables `t` with a trap named "TYPE.SLOT" answering ERR.
#define VB_TRAP(TABLE, TYPE, SLOT, ERR)                                              \
    do {                                                                             \
        struct Tag {                                                                 \
            static const char *name() { return TYPE "." #SLOT; }                     \
        };                                                                           \
        t.TABLE.SLOT = &Trap<S, Tag, decltype(t.TABLE.SLOT), A_long(ERR)>::Call;     \
    } while (0)

// Tells the call hook, if any, that a host callback runs for as long as this lives.
struct CallScope {
    // Reads the hook afresh, so a null hook makes the scope do nothing.
    CallScope() {
        if (CallHook hook = g_call_hook.load(std::memory_order_acquire)) hook(true);
    }
    // Running in the destructor, the false reaches the hook on every way out of a route, early
    // returns included.
    ~CallScope() {
        if (CallHook hook = g_call_hook.load(std::memory_order_acquire)) hook(false);
    }
    // Copying is deleted so each scope sends exactly one true and one false.
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

// One instantiation per slot. Each member is a plain function with no context argument, and the
// compile-time S is the only way it finds its host.
template <int S>
struct Route {
    // May return null once the slot has been released or before it is claimed.
    static Host::Impl *I() { return g_slots[S].load(std::memory_order_acquire); }

    // ---- basic suite ----
    static SPErr Acquire(const char *name, int32_t version, const void **suite) {
        // Built before the lookup, so the hook's true/false pair spans the whole call, including a
        // call that finds no host.
        const CallScope scope;
        Host::Impl *i = I();
        // With no host, the answer is A_Err_MISSING_SUITE and *suite is not written.
        if (!i) return A_Err_MISSING_SUITE;
        return i->AcquireSuite(name, version, suite);
    }
    static SPErr Release(const char *name, int32_t version) {
        const CallScope scope;
        Host::Impl *i = I();
        // Unlike Acquire, a release with no host answers A_Err_GENERIC.
        return i ? i->ReleaseSuite(name, version) : A_Err_GENERIC;
    }

    // ---- handle suite ----
    static PF_Handle NewHandle(A_HandleSize size) {
        const CallScope scope;
        Host::Impl *i = I();
        // Null when no host owns the slot.
        return i ? i->NewHandle(size) : nullptr;
    }
    static void *Lock(PF_Handle h) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->LockHandle(h) : nullptr;
    }
    static void Unlock(PF_Handle h) {
        const CallScope scope;
        // Unlock and Dispose return nothing, so with no host the call is simply dropped.
        if (Host::Impl *i = I()) i->UnlockHandle(h);
    }
    static void Dispose(PF_Handle h) {
        const CallScope scope;
        if (Host::Impl *i = I()) i->DisposeHandle(h);
    }

    // ---- world suite ----
    static PF_Err PixelFormat(const PF_EffectWorld *w, PF_PixelFormat *f) {
        const CallScope scope;
        Host::Impl *i = I();
        // PF-style routes answer PF_Err_INVALID_CALLBACK when the slot has no host; the AEGP
        // routes below answer A_Err_GENERIC instead.
        return i ? i->GetPixelFormat(w, f) : PF_Err_INVALID_CALLBACK;
    }

    // ---- AEGP world suite ----
    static A_Err AegpNew(AEGP_PluginID id, AEGP_WorldType t, A_long w, A_long h, AEGP_WorldH *world) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AegpNew(id, t, w, h, world) : A_Err_GENERIC;
    }
    static A_Err AegpDispose(AEGP_WorldH w) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AegpDispose(w) : A_Err_GENERIC;
    }
    static A_Err AegpRowBytes(AEGP_WorldH w, A_u_long *rb) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AegpGetRowBytes(w, rb) : A_Err_GENERIC;
    }
    static A_Err AegpBase8(AEGP_WorldH w, PF_Pixel8 **base) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AegpGetBaseAddr8(w, base) : A_Err_GENERIC;
    }
    static A_Err AegpFillOut(AEGP_WorldH w, PF_EffectWorld *pf) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AegpFillOut(w, pf) : A_Err_GENERIC;
    }
    static A_Err AegpBlur(A_FpLong radius, PF_ModeFlags mode, PF_Quality q, AEGP_WorldH w) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AegpFastBlur(radius, mode, q, w) : A_Err_GENERIC;
    }

    // ---- ANSI, transform and param utils suites ----
    static A_FpLong Ceil(A_FpLong x) {
        const CallScope scope;
        Host::Impl *i = I();
        // With no host, x comes back unchanged, which is also what Host::Impl::Ceil answers when a
        // fault fires.
        return i ? i->Ceil(x) : x;
    }
    static PF_Err Convolve(PF_ProgPtr ref, PF_EffectWorld *src, const PF_LRect *area, PF_KernelFlags flags,
                           A_long size, void *a, void *r, void *g, void *b, PF_EffectWorld *dst) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->Convolve(ref, src, area, flags, size, a, r, g, b, dst) : PF_Err_INVALID_CALLBACK;
    }
    // ---- iterate suite ----
    // The effect's own functions run inside this call: the host steps out of the call scope around them.
    static PF_Err IterateGeneric(A_long iterations, void *refcon, PF_IterateGenericFunc fn) {
        // NoteCallHook, defined further down, sends the hook the same true/false signals a
        // CallScope sends, from code that has no scope object.
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->IterateGeneric(iterations, refcon, fn) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef *def) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->UpdateParamUI(ref, index, def) : PF_Err_INVALID_CALLBACK;
    }

    // ---- utility callbacks ----
    static PF_Err NewWorld(PF_ProgPtr ref, A_long w, A_long h, PF_NewWorldFlags flags, PF_EffectWorld *world) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->NewWorld(ref, w, h, flags, world) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err DisposeWorld(PF_ProgPtr ref, PF_EffectWorld *world) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->DisposeWorld(ref, world) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *sr, PF_Rect *dr) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->Copy(ref, src, dst, sr, dr) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err Transform(PF_ProgPtr ref, PF_Quality q, PF_ModeFlags m, PF_Field f, const PF_EffectWorld *src,
                            const PF_CompositeMode *comp, const PF_MaskWorld *mask, const PF_FloatMatrix *mats,
                            A_long n, PF_Boolean src2dst, const PF_Rect *dr, PF_EffectWorld *dst) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->TransformWorld(ref, q, m, f, src, comp, mask, mats, n, src2dst, dr, dst)
                 : PF_Err_INVALID_CALLBACK;
    }
    static int Sprintf(A_char *dst, const A_char *fmt, ...) {
        const CallScope scope;
        Host::Impl *i = I();
        // Returns before va_start, so no va_end is owed on this path; dst is not written.
        if (!i) return 0;
        va_list ap;
        va_start(ap, fmt);
        // Whatever the host's VSprintf returns is narrowed to int.
        const int n = int(i->VSprintf(dst, fmt, ap));
        // Paired with va_start, and run before the return.
        va_end(ap);
        return n;
    }
    static A_char *Strcpy(A_char *dst, const A_char *src) {
        const CallScope scope;
        Host::Impl *i = I();
        // Null when no host owns the slot; otherwise the host's Strcpy decides the result.
        return i ? i->Strcpy(dst, src) : nullptr;
    }

    // ---- interaction callbacks ----
    static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long t, A_long step, A_u_long scale,
                                PF_ParamDef *p) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->CheckoutParam(ref, index, t, step, scale, p) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef *p) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->CheckinParam(ref, p) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef *def) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->AddParam(ref, index, def) : PF_Err_INVALID_CALLBACK;
    }

    // ---- smart render callbacks ----
    static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id, const PF_RenderRequest *req,
                                A_long t, A_long step, A_u_long scale, PF_CheckoutResult *res) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->CheckoutLayer(ref, index, id, req, t, step, scale, res) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld **pixels) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->CheckoutLayerPixels(ref, id, pixels) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long id) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->CheckinLayerPixels(ref, id) : PF_Err_INVALID_CALLBACK;
    }
    static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld **out) {
        const CallScope scope;
        Host::Impl *i = I();
        return i ? i->CheckoutOutput(ref, out) : PF_Err_INVALID_CALLBACK;
    }

    // ---- announcement ----
    static A_Err DataCallback(PF_PluginDataPtr in_ptr, const A_u_char *name, const A_u_char *match_name,
                               const A_u_char *category, const A_u_char *entry_point, A_long kind, A_long api_version,
                               A_long api_subversion, A_long reserved_info) {
        const CallScope scope;
        Host::Impl *i = I();
        // in_ptr reaches the host as an untyped pointer.
        return i ? i->PluginDataCallback(reinterpret_cast<void *>(in_ptr), name, match_name, category, entry_point, kind, api_version,
                                         api_subversion, reserved_info)
                 : PF_Err_INVALID_CALLBACK;
    }

    // Builds one complete set of tables for slot S. Every slot listed here either points at this
    // Route's forwarding functions or gets a named trap. Each call returns a new Tables by value.
    static Tables Make() {
        // What trapped slots with a numeric result answer: kPF for PF-style tables and kA for AEGP
        // and SP ones. Slots given 0 answer 0 when their result is an integer; void, pointer and
        // floating results ignore Err (see TrapAnswer).
        constexpr A_long kPF = PF_Err_BAD_CALLBACK_PARAM;
        constexpr A_long kA = A_Err_GENERIC;
        Tables t;

        t.basic.AcquireSuite = &Acquire;
        t.basic.ReleaseSuite = &Release;
        // Each VB_TRAP defines a fresh local Tag, so every trapped slot gets its own Trap
        // instantiation even when two slots share a type. The literal and the stringised slot join
        // to give, for example, "SPBasicSuite.IsEqual", and IsEqual answers 0.
        VB_TRAP(basic, "SPBasicSuite", IsEqual, 0);
        VB_TRAP(basic, "SPBasicSuite", AllocateBlock, kA);
        VB_TRAP(basic, "SPBasicSuite", FreeBlock, kA);
        VB_TRAP(basic, "SPBasicSuite", ReallocateBlock, kA);
        VB_TRAP(basic, "SPBasicSuite", Undefined, kA);

        t.handle.host_new_handle = &NewHandle;
        t.handle.host_lock_handle = &Lock;
        t.handle.host_unlock_handle = &Unlock;
        t.handle.host_dispose_handle = &Dispose;
        VB_TRAP(handle, "PF_HandleSuite1", host_get_handle_size, 0);
        VB_TRAP(handle, "PF_HandleSuite1", host_resize_handle, kPF);

        // In this suite only PF_GetPixelFormat reaches the host. New and dispose are served
        // through utils.new_world and utils.dispose_world instead.
        VB_TRAP(world, "PF_WorldSuite2", PF_NewWorld, kPF);
        VB_TRAP(world, "PF_WorldSuite2", PF_DisposeWorld, kPF);
        t.world.PF_GetPixelFormat = &PixelFormat;

        t.aegp.AEGP_New = &AegpNew;
        t.aegp.AEGP_Dispose = &AegpDispose;
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_GetType, kA);
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_GetSize, kA);
        t.aegp.AEGP_GetRowBytes = &AegpRowBytes;
        t.aegp.AEGP_GetBaseAddr8 = &AegpBase8;
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_GetBaseAddr16, kA);
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_GetBaseAddr32, kA);
        t.aegp.AEGP_FillOutPFEffectWorld = &AegpFillOut;
        t.aegp.AEGP_FastBlur = &AegpBlur;
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_NewPlatformWorld, kA);
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_DisposePlatformWorld, kA);
        VB_TRAP(aegp, "AEGP_WorldSuite3", AEGP_NewReferenceFromPlatformWorld, kA);

        // In the ANSI suite only ceil reaches the host. Its sprintf and strcpy are trapped, while
        // the utils.ansi copies of those two are routed below; the reverse holds for ceil.
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", atan, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", atan2, 0);
        t.ansi.ceil = &Ceil;
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", cos, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", exp, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", fabs, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", floor, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", fmod, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", hypot, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", log, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", log10, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", pow, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", sin, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", sqrt, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", tan, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", sprintf, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", strcpy, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", asin, 0);
        VB_TRAP(ansi, "PF_ANSICallbacksSuite1", acos, 0);

        // Only convolve is routed here. utils.convolve is trapped, while utils.transform_world is
        // routed though this table's transform_world is trapped.
        VB_TRAP(transform, "PF_WorldTransformSuite1", composite_rect, kPF);
        VB_TRAP(transform, "PF_WorldTransformSuite1", blend, kPF);
        t.transform.convolve = &Convolve;
        VB_TRAP(transform, "PF_WorldTransformSuite1", copy, kPF);
        VB_TRAP(transform, "PF_WorldTransformSuite1", copy_hq, kPF);
        VB_TRAP(transform, "PF_WorldTransformSuite1", transfer_rect, kPF);
        VB_TRAP(transform, "PF_WorldTransformSuite1", transform_world, kPF);

        // The single param_utils slot that reaches the host; the keyframe and state slots below
        // all trap.
        t.param_utils.PF_UpdateParamUI = &UpdateParamUI;
        VB_TRAP(iterate8, "PF_Iterate8Suite2", iterate, kPF);
        VB_TRAP(iterate8, "PF_Iterate8Suite2", iterate_origin, kPF);
        VB_TRAP(iterate8, "PF_Iterate8Suite2", iterate_lut, kPF);
        VB_TRAP(iterate8, "PF_Iterate8Suite2", iterate_origin_non_clip_src, kPF);
        // iterate_generic is routed only through this suite; utils.iterate_generic is trapped
        // further down.
        t.iterate8.iterate_generic = &IterateGeneric;
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_GetCurrentState, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_AreStatesIdentical, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_IsIdenticalCheckout, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_FindKeyframeTime, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_GetKeyframeCount, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_CheckoutKeyframe, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_CheckinKeyframe, kPF);
        VB_TRAP(param_utils, "PF_ParamUtilsSuite3", PF_KeyIndexToTime, kPF);

        VB_TRAP(utils, "PF_UtilCallbacks", begin_sampling, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", subpixel_sample, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", area_sample, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", end_sampling, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", composite_rect, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", blend, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", convolve, kPF);
        t.utils.copy = &Copy;
        VB_TRAP(utils, "PF_UtilCallbacks", fill, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", gaussian_kernel, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", premultiply, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", premultiply_color, kPF);
        t.utils.new_world = &NewWorld;
        t.utils.dispose_world = &DisposeWorld;
        VB_TRAP(utils, "PF_UtilCallbacks", iterate_origin, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate_lut, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", transfer_rect, kPF);
        t.utils.transform_world = &Transform;
        // The handle functions are trapped in utils; the handle suite above is where they reach
        // the host.
        VB_TRAP(utils, "PF_UtilCallbacks", host_new_handle, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", host_lock_handle, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", host_unlock_handle, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", host_dispose_handle, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", get_callback_addr, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", app, kPF);
        // SLOT may be a member path. It is pasted after t.utils., and stringised it gives names
        // like "PF_UtilCallbacks.ansi.atan".
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.atan, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.atan2, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.ceil, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.cos, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.exp, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.fabs, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.floor, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.fmod, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.hypot, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.log, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.log10, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.pow, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.sin, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.sqrt, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.tan, 0);
        t.utils.ansi.sprintf = &Sprintf;
        t.utils.ansi.strcpy = &Strcpy;
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.asin, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", ansi.acos, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.RGBtoHLS, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.HLStoRGB, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.RGBtoYIQ, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.YIQtoRGB, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.Luminance, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.Hue, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.Lightness, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", colorCB.Saturation, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", get_platform_data, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", host_get_handle_size, 0);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate_origin_non_clip_src, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate_generic, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", host_resize_handle, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", subpixel_sample16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", area_sample16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", fill16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", premultiply_color16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate_origin16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", iterate_origin_non_clip_src16, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", get_pixel_data8, kPF);
        VB_TRAP(utils, "PF_UtilCallbacks", get_pixel_data16, kPF);

        // Of the interaction callbacks, only the three param calls reach the host.
        t.inter.checkout_param = &CheckoutParam;
        t.inter.checkin_param = &CheckinParam;
        t.inter.add_param = &AddParam;
        VB_TRAP(inter, "PF_InteractCallbacks", abort, kPF);
        VB_TRAP(inter, "PF_InteractCallbacks", progress, kPF);
        VB_TRAP(inter, "PF_InteractCallbacks", register_ui, kPF);
        VB_TRAP(inter, "PF_InteractCallbacks", checkout_layer_audio, kPF);
        VB_TRAP(inter, "PF_InteractCallbacks", checkin_layer_audio, kPF);
        VB_TRAP(inter, "PF_InteractCallbacks", get_audio_data, kPF);

        t.pre_render.checkout_layer = &CheckoutLayer;
        VB_TRAP(pre_render, "PF_PreRenderCallbacks", GuidMixInPtr, kPF);
        // Aggregate initialisation fills members in declaration order, so these three must follow
        // that struct's layout. Any member after them is left null rather than trapped.
        t.smart_render = PF_SmartRenderCallbacks{&CheckoutLayerPixels, &CheckinLayerPixels, &CheckoutOutput};
        // Routed with no trap alternative: with no host it answers PF_Err_INVALID_CALLBACK.
        t.data_cb = &DataCallback;
        return t;
    }
};

#undef VB_TRAP

// Expands to one entry per index: S = 0, 1, …, 63 gives &Route<0>::Make through &Route<63>::Make.
template <std::size_t... S>
constexpr std::array<Tables (*)(), sizeof...(S)> makers(std::index_sequence<S...>) {
    return {&Route<int(S)>::Make...};
}

// Indexed by slot number, so entry 5 builds the tables that route to g_slots[5].
const std::array<Tables (*)(), kSlots> g_makers = makers(std::make_index_sequence<kSlots>{});

}  // namespace

// Release store, seen by the acquire loads in CallScope. A scope loads the hook on entry and again
// on exit, so a hook set or cleared mid-call gets only one half of that call's pair.
void SetCallHook(CallHook hook) { g_call_hook.store(hook, std::memory_order_release); }

void NoteCallHook(bool entering) {
    // Does nothing when no hook is set.
    if (CallHook hook = g_call_hook.load(std::memory_order_acquire)) hook(entering);
}

std::vector<std::string> TrapsHitInProcess() {
    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // recording.
    std::lock_guard<std::mutex> lock(g_traps_mu);
    return g_traps_hit;
}

void ForgetTrapsHitInProcess() {
    std::lock_guard<std::mutex> lock(g_traps_mu);
    // Clears only the process record; each host's own traps_hit is kept.
    g_traps_hit.clear();
}

std::vector<std::string> ContractViolationsInProcess() {
    std::lock_guard<std::mutex> lock(g_traps_mu);
    return g_violations;
}

void ForgetContractViolationsInProcess() {
    std::lock_guard<std::mutex> lock(g_traps_mu);
    g_violations.clear();
}

void RecordViolationInProcess(const std::string &what) {
    std::lock_guard<std::mutex> lock(g_traps_mu);
    // Appended in call order under the same mutex as the trap record.
    g_violations.push_back(what);
}

void Host::Impl::TrapHit(const char *slot) {
    {
        std::lock_guard<std::mutex> lock(mu);
        traps_hit.emplace_back(slot);
    }
    // Logged with PF_Err_BAD_CALLBACK_PARAM whatever the trap actually answers its caller.
    Log(std::string("trap:") + slot, PF_Err_BAD_CALLBACK_PARAM);
    std::lock_guard<std::mutex> lock(g_traps_mu);
    g_traps_hit.emplace_back(slot);
}

// at() throws std::out_of_range for a slot outside 0..63; otherwise it builds a fresh set of
// tables for that slot.
Tables TablesForSlot(int slot) { return g_makers.at(std::size_t(slot))(); }

// Hands out the lowest free slot.
int ClaimSlot(Host::Impl *impl) {
    std::lock_guard<std::mutex> lock(g_slot_mu);
    for (int s = 0; s < kSlots; ++s) {
        // Empty entries are checked and filled under g_slot_mu, so no two hosts can get the same
        // slot.
        if (g_slots[s].load() == nullptr) {
            g_slots[s].store(impl, std::memory_order_release);
            return s;
        }
    }
    // Reached only when all 64 entries are taken; impl gets no slot.
    throw std::runtime_error("stand-in host: more than 64 hosts alive at once");
}

// An out-of-range slot is ignored. Tables already handed out for this slot keep routing to it, so
// they fall back while it is empty and reach the next host that claims it.
void ReleaseSlot(int slot) {
    std::lock_guard<std::mutex> lock(g_slot_mu);
    if (slot >= 0 && slot < kSlots) g_slots[slot].store(nullptr, std::memory_order_release);
}

}  // namespace vbhost
