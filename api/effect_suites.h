/* The host's effect API, suites: the basic suite through which every other suite is acquired by name and
 * version, and the seven callback suites the effect acquires, each table declared whole in the host's slot order. */
#ifndef VELLUMBRA_API_EFFECT_SUITES_H
#define VELLUMBRA_API_EFFECT_SUITES_H

#include "api/effect_callbacks.h"

#pragma pack(push, 8)

#ifdef __cplusplus
extern "C" {
#endif

/* SPErr is 32 bits, the same width as PF_Err and A_Err. */
typedef int32_t SPErr;
/* The basic suite's truth value is an int on Windows and an unsigned char on macOS. */
#if defined(__APPLE__)
typedef unsigned char SPBoolean;
#else
/* An int here, four bytes, against one byte on macOS, so IsEqual's result must be tested as zero
   or nonzero rather than compared against a fixed value. */
typedef int SPBoolean;
#endif

/* AcquireSuite looks a suite up by name and version and writes its table pointer to *suite, which
   is then cast to the matching struct, for example AcquireSuite(kPFWorldSuite,
   kPFWorldSuiteVersion2, &p) for a PF_WorldSuite2. ReleaseSuite takes the same name and version. */
typedef struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char *name, int32_t version, const void **suite);
    SPErr (*ReleaseSuite)(const char *name, int32_t version);
    SPBoolean (*IsEqual)(const char *token1, const char *token2);
    /* AllocateBlock writes the new block to *block; ReallocateBlock writes the resized block to
       *new_block, which may differ from the original. */
    SPErr (*AllocateBlock)(size_t size, void **block);
    SPErr (*FreeBlock)(void *block);
    SPErr (*ReallocateBlock)(void *block, size_t new_size, void **new_block);
    /* A placeholder slot that keeps the table at the host's length. */
    SPErr (*Undefined)(void);
} SPBasicSuite;

#define kSPBasicSuite "SP Basic Suite"
#define kSPBasicSuiteVersion 4

/* ---- memory handles ---- */
/* The handle suite's only table; the host hands it out as version 2. */
#define kPFHandleSuite "PF Handle Suite"
/* The macro's suffix and value differ, so pass the macro rather than a literal 1. */
#define kPFHandleSuiteVersion1 2

/* The same six handle functions that PF_UtilCallbacks offers, in a table of their own. */
typedef struct PF_HandleSuite1 {
    PF_Handle (*host_new_handle)(A_HandleSize size);
    void *(*host_lock_handle)(PF_Handle pf_handle);
    void (*host_unlock_handle)(PF_Handle pf_handle);
    void (*host_dispose_handle)(PF_Handle pf_handle);
    A_HandleSize (*host_get_handle_size)(PF_Handle pf_handle);
    PF_Err (*host_resize_handle)(A_HandleSize new_size, PF_Handle *handle);
} PF_HandleSuite1;

/* ---- worlds ---- */
#define kPFWorldSuite "PF World Suite"
/* Two version numbers exist, but only the version 2 table is declared; acquire with
   kPFWorldSuiteVersion2 before treating the result as a PF_WorldSuite2. */
#define kPFWorldSuiteVersion1 1
#define kPFWorldSuiteVersion2 2

typedef struct PF_WorldSuite2 {
    /* Unlike the new_world utility, which takes flag bits, this takes a clear_pix boolean and an
       explicit pixel format. */
    PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear_pix,
                          PF_PixelFormat pixel_format, PF_EffectWorld *world);
    PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld *world);
    /* Writes one of the PF_PixelFormat_ codes. */
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld *world, PF_PixelFormat *pixel_format);
} PF_WorldSuite2;

#define kAEGPWorldSuite "AEGP World Suite"
#define kAEGPWorldSuiteVersion3 3

/* These functions return A_Err, not PF_Err, and identify the caller by plugin_id rather than by an
   effect_ref. */
typedef struct AEGP_WorldSuite3 {
    A_Err (*AEGP_New)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long width, A_long height,
                      AEGP_WorldH *world);
    A_Err (*AEGP_Dispose)(AEGP_WorldH world);
    A_Err (*AEGP_GetType)(AEGP_WorldH world, AEGP_WorldType *type);
    A_Err (*AEGP_GetSize)(AEGP_WorldH world, A_long *width, A_long *height);
    A_Err (*AEGP_GetRowBytes)(AEGP_WorldH world, A_u_long *row_bytes);
    /* Three base-address getters, one per pixel depth; each hands back a pointer typed for that
       depth. */
    A_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH world, PF_Pixel8 **base_addr);
    A_Err (*AEGP_GetBaseAddr16)(AEGP_WorldH world, PF_Pixel16 **base_addr);
    A_Err (*AEGP_GetBaseAddr32)(AEGP_WorldH world, PF_PixelFloat **base_addr);
    /* Fills a PF_EffectWorld description for an AEGP world so the PF_ functions can work on it. */
    A_Err (*AEGP_FillOutPFEffectWorld)(AEGP_WorldH world, PF_EffectWorld *pf_world);
    A_Err (*AEGP_FastBlur)(A_FpLong radius, PF_ModeFlags mode, PF_Quality quality, AEGP_WorldH world);
    A_Err (*AEGP_NewPlatformWorld)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long width, A_long height,
                                   AEGP_PlatformWorldH *world);
    A_Err (*AEGP_DisposePlatformWorld)(AEGP_PlatformWorldH world);
    A_Err (*AEGP_NewReferenceFromPlatformWorld)(AEGP_PluginID plugin_id, AEGP_PlatformWorldH platform_world,
                                                AEGP_WorldH *world);
} AEGP_WorldSuite3;

/* ---- maths and strings ---- */
#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1

/* The same 19 functions in the same order as PF_ANSICallbacks, without the trailing ansi_procs
   slot. */
typedef struct PF_ANSICallbacksSuite1 {
    A_FpLong (*atan)(A_FpLong x);
    A_FpLong (*atan2)(A_FpLong y, A_FpLong x);
    A_FpLong (*ceil)(A_FpLong x);
    A_FpLong (*cos)(A_FpLong x);
    A_FpLong (*exp)(A_FpLong x);
    A_FpLong (*fabs)(A_FpLong x);
    A_FpLong (*floor)(A_FpLong x);
    A_FpLong (*fmod)(A_FpLong x, A_FpLong y);
    A_FpLong (*hypot)(A_FpLong x, A_FpLong y);
    A_FpLong (*log)(A_FpLong x);
    A_FpLong (*log10)(A_FpLong x);
    A_FpLong (*pow)(A_FpLong x, A_FpLong y);
    A_FpLong (*sin)(A_FpLong x);
    A_FpLong (*sqrt)(A_FpLong x);
    A_FpLong (*tan)(A_FpLong x);
    int (*sprintf)(A_char *dst, const A_char *fmt, ...);
    A_char *(*strcpy)(A_char *dst, const A_char *src);
    A_FpLong (*asin)(A_FpLong x);
    A_FpLong (*acos)(A_FpLong x);
} PF_ANSICallbacksSuite1;

/* ---- transfers, blends and convolution ---- */
#define kPFWorldTransformSuite "PF World Transform Suite"
#define kPFWorldTransformSuiteVersion1 1

/* Matches the corresponding utility slots except that copy_hq is inserted after copy, so every
   later slot sits one position further on than a naive copy of the utility table would put it. */
typedef struct PF_WorldTransformSuite1 {
    PF_Err (*composite_rect)(PF_ProgPtr effect_ref, PF_Rect *src_rect, A_long src_opacity,
                             PF_EffectWorld *source_wld, A_long dest_x, A_long dest_y, PF_Field field_rdr,
                             PF_XferMode xfer_mode, PF_EffectWorld *dest_wld);
    PF_Err (*blend)(PF_ProgPtr effect_ref, const PF_EffectWorld *src1, const PF_EffectWorld *src2, PF_Fixed ratio,
                    PF_EffectWorld *dst);
    /* Kernels are arrays of kernel_size x kernel_size A_long weights, stored row by row. */
    PF_Err (*convolve)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Rect *area, PF_KernelFlags flags,
                       A_long kernel_size, void *a_kernel, void *r_kernel, void *g_kernel, void *b_kernel,
                       PF_EffectWorld *dst);
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r,
                   PF_Rect *dst_r);
    PF_Err (*copy_hq)(PF_ProgPtr effect_ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r,
                      PF_Rect *dst_r);
    PF_Err (*transfer_rect)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags, PF_Field field,
                            const PF_Rect *src_rec, const PF_EffectWorld *src_world, const PF_CompositeMode *comp_mode,
                            const PF_MaskWorld *mask_world0, A_long dest_x, A_long dest_y, PF_EffectWorld *dst_world);
    PF_Err (*transform_world)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags, PF_Field field,
                              const PF_EffectWorld *src_world, const PF_CompositeMode *comp_mode,
                              const PF_MaskWorld *mask_world0, const PF_FloatMatrix *matrices,
                              A_long num_matrices, PF_Boolean src2dst_matrix, const PF_Rect *dest_rect,
                              PF_EffectWorld *dst_world);
} PF_WorldTransformSuite1;

/* ---- spreading work over the host's threads ---- */
#define kPFIterate8Suite "PF Iterate8 Suite"
/* The slot names match the utility table's iterators, but these take a PF_InData pointer instead
   of an effect_ref. */
#define kPFIterate8SuiteVersion2 2
/* Passed as iterate_generic's count: one call per thread the host has; the function then learns that number as
 * its last argument. */
#define PF_Iterations_ONCE_PER_PROCESSOR (-1)

/* The same signature as the fn_func parameter of the utility iterate_generic. */
typedef PF_Err (*PF_IterateGenericFunc)(void *refcon, A_long thread_index, A_long i, A_long iterations);

typedef struct PF_Iterate8Suite2 {
    PF_Err (*iterate)(PF_InData *in_data, A_long progress_base, A_long progress_final, PF_EffectWorld *src,
                      const PF_Rect *area, void *refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
    PF_Err (*iterate_origin)(PF_InData *in_data, A_long progress_base, A_long progress_final, PF_EffectWorld *src,
                             const PF_Rect *area, const PF_Point *origin, void *refcon, PF_IteratePixel8Func pix_fn,
                             PF_EffectWorld *dst);
    PF_Err (*iterate_lut)(PF_InData *in_data, A_long progress_base, A_long progress_final, PF_EffectWorld *src,
                          const PF_Rect *area, A_u_char *a_lut0, A_u_char *r_lut0, A_u_char *g_lut0,
                          A_u_char *b_lut0, PF_EffectWorld *dst);
    PF_Err (*iterate_origin_non_clip_src)(PF_InData *in_data, A_long progress_base, A_long progress_final,
                                          PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin,
                                          void *refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
    /* Calls fn_func once for every i in 0..iterations-1, on as many of the host's threads as it likes, and returns
     * after the last call; thread_index tells the calling threads apart. */
    PF_Err (*iterate_generic)(A_long iterations, void *refcon, PF_IterateGenericFunc fn_func);
} PF_Iterate8Suite2;

/* ---- parameter interface and keyframes ---- */
#define kPFParamUtilsSuite "PF Param Utils Suite"
/* kPFParamUtilsSuiteVersion1 is 2 and kPFParamUtilsSuiteVersion3 is 3; the table below is the
   version 3 layout. */
#define kPFParamUtilsSuiteVersion1 2
#define kPFParamUtilsSuiteVersion3 3

struct PF_State;
typedef A_long PF_KeyIndex;
typedef A_long PF_TimeDir;

/* Every call takes the effect_ref and, except for the comparison and checkin calls, a parameter
   index. */
typedef struct PF_ParamUtilsSuite3 {
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const PF_ParamDef *def);
    PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const A_Time *range_start,
                                 const A_Time *range_duration, struct PF_State *state);
    PF_Err (*PF_AreStatesIdentical)(PF_ProgPtr effect_ref, const struct PF_State *state1,
                                    const struct PF_State *state2, A_Boolean *identical);
    /* Compares the parameter at two times, each given as value, step and scale, and writes the
       answer to *identical. */
    PF_Err (*PF_IsIdenticalCheckout)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, A_long what_time1,
                                     A_long time_step1, A_u_long time_scale1, A_long what_time2, A_long time_step2,
                                     A_u_long time_scale2, PF_Boolean *identical);
    /* time_dir chooses the direction of the search from what_time; the result's index and time are
       written only through the out pointers. */
    PF_Err (*PF_FindKeyframeTime)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, A_long what_time,
                                  A_u_long time_scale, PF_TimeDir time_dir, PF_Boolean *has_keyframe,
                                  PF_KeyIndex *key_index, A_long *key_time, A_u_long *key_timescale);
    PF_Err (*PF_GetKeyframeCount)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, PF_KeyIndex *key_count);
    /* The record filled here is what PF_CheckinKeyframe takes back. */
    PF_Err (*PF_CheckoutKeyframe)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, PF_KeyIndex key_index,
                                  A_long *key_time, A_u_long *key_timescale, PF_ParamDef *param);
    PF_Err (*PF_CheckinKeyframe)(PF_ProgPtr effect_ref, PF_ParamDef *param);
    PF_Err (*PF_KeyIndexToTime)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, PF_KeyIndex key_index,
                                A_long *key_time, A_u_long *key_timescale);
} PF_ParamUtilsSuite3;

#ifdef __cplusplus
}
#endif

#pragma pack(pop)

#endif
