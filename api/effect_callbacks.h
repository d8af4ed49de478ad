/* The host's effect API, callback tables: the utility callbacks reached through the in-data (with their maths,
 * string and colour blocks), the smart pre-render and render callbacks with the extras that carry them, and the
 * host's call forms the effect uses. Every table is declared whole, every slot in the host's order. */
#ifndef VELLUMBRA_API_EFFECT_CALLBACKS_H
#define VELLUMBRA_API_EFFECT_CALLBACKS_H

#include "api/effect.h"

#pragma pack(push, 8)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- utility callbacks ---- */
struct PF_SampPB;
/* PF_CallbackID names which function get_callback_addr looks up. */
typedef A_long PF_CallbackID;
typedef A_long PF_PlatDataID;
/* A generic function pointer type: get_callback_addr writes one into fn_ptr, and it must be cast
   to the real signature before it is called. */
typedef void (*PF_CallbackFunc)(void);
/* As parameters these three-element arrays decay to pointers, so RGBtoHLS and RGBtoYIQ write into
   the caller's array. */
typedef PF_Fixed PF_HLS_Pixel[3];
typedef PF_Fixed PF_YIQ_Pixel[3];
/* refcon is passed through unchanged to every call, which is how caller state reaches the
   per-pixel function. The 16-bit form differs only in its pixel type. */
typedef PF_Err (*PF_IteratePixel8Func)(void *refcon, A_long x, A_long y, PF_Pixel *in, PF_Pixel *out);
typedef PF_Err (*PF_IteratePixel16Func)(void *refcon, A_long x, A_long y, PF_Pixel16 *in, PF_Pixel16 *out);

/* The C library's maths and string functions as the host lends them. */
typedef struct PF_ANSICallbacks {
    /* Slots are called through the table, for example in_data->utils->ansi.sqrt(2.0), and their
       order must match the host's. */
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
    /* printf-style formatting into the destination; returns the number of characters written. */
    int (*sprintf)(A_char *dst, const A_char *fmt, ...);
    A_char *(*strcpy)(A_char *dst, const A_char *src);
    A_FpLong (*asin)(A_FpLong x);
    A_FpLong (*acos)(A_FpLong x);
    /* The trailing A_long after 19 pointers (152 bytes) adds 4 bytes plus 4 of padding, making the
       block 160 bytes inside PF_UtilCallbacks. */
    A_long ansi_procs[1];
} PF_ANSICallbacks;

typedef struct PF_ColorCallbacks {
    PF_Err (*RGBtoHLS)(PF_ProgPtr effect_ref, PF_Pixel *rgb, PF_HLS_Pixel hls);
    PF_Err (*HLStoRGB)(PF_ProgPtr effect_ref, PF_HLS_Pixel hls, PF_Pixel *rgb);
    PF_Err (*RGBtoYIQ)(PF_ProgPtr effect_ref, PF_Pixel *rgb, PF_YIQ_Pixel yiq);
    PF_Err (*YIQtoRGB)(PF_ProgPtr effect_ref, PF_YIQ_Pixel yiq, PF_Pixel *rgb);
    PF_Err (*Luminance)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *lum100);
    PF_Err (*Hue)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *hue);
    PF_Err (*Lightness)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *lightness);
    PF_Err (*Saturation)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *saturation);
} PF_ColorCallbacks;

/* Reached as in_data->utils. The call-form macros at the end of this file index into it by member
   name, so slot order decides which host function each call reaches. */
typedef struct _PF_UtilCallbacks {
    PF_Err (*begin_sampling)(PF_ProgPtr effect_ref, PF_Quality qual, PF_ModeFlags mf, struct PF_SampPB *params);
    PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const struct PF_SampPB *params,
                              PF_Pixel *dst_pixel);
    PF_Err (*area_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const struct PF_SampPB *params,
                          PF_Pixel *dst_pixel);
    /* An untyped slot that holds a position so the later slots stay at their offsets. */
    void *get_batch_func_is_deprecated;
    PF_Err (*end_sampling)(PF_ProgPtr effect_ref, PF_Quality qual, PF_ModeFlags mf, struct PF_SampPB *params);
    PF_Err (*composite_rect)(PF_ProgPtr effect_ref, PF_Rect *src_rect, A_long src_opacity,
                             PF_EffectWorld *source_wld, A_long dest_x, A_long dest_y, PF_Field field_rdr,
                             PF_XferMode xfer_mode, PF_EffectWorld *dest_wld);
    PF_Err (*blend)(PF_ProgPtr effect_ref, const PF_EffectWorld *src1, const PF_EffectWorld *src2, PF_Fixed ratio,
                    PF_EffectWorld *dst);
    PF_Err (*convolve)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Rect *area, PF_KernelFlags flags,
                       A_long kernel_size, void *a_kernel, void *r_kernel, void *g_kernel, void *b_kernel,
                       PF_EffectWorld *dst);
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r,
                   PF_Rect *dst_r);
    /* fill takes an 8-bit colour; fill16 further down takes a PF_Pixel16 for the same job. */
    PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel *color, const PF_Rect *dst_rect, PF_EffectWorld *world);
    PF_Err (*gaussian_kernel)(PF_ProgPtr effect_ref, A_FpLong k_radius, PF_KernelFlags flags, A_FpLong multiplier,
                              A_long *diameter, void *kernel);
    /* progress_base and progress_final bound the progress reported while the call runs, and refcon
       goes to every pix_fn call. */
    PF_Err (*iterate)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final, PF_EffectWorld *src,
                      const PF_Rect *area, void *refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
    PF_Err (*premultiply)(PF_ProgPtr effect_ref, A_long forward, PF_EffectWorld *dst);
    PF_Err (*premultiply_color)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Pixel *color, A_long forward,
                                PF_EffectWorld *dst);
    /* flags takes PF_NewWorldFlag_ bits; a world made here is handed to dispose_world, which
       PF_DISPOSE_WORLD reaches. */
    PF_Err (*new_world)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_NewWorldFlags flags,
                        PF_EffectWorld *world);
    PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld *world);
    PF_Err (*iterate_origin)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final,
                             PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin, void *refcon,
                             PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
    PF_Err (*iterate_lut)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final, PF_EffectWorld *src,
                          const PF_Rect *area, A_u_char *a_lut0, A_u_char *r_lut0, A_u_char *g_lut0,
                          A_u_char *b_lut0, PF_EffectWorld *dst);
    PF_Err (*transfer_rect)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags, PF_Field field,
                            const PF_Rect *src_rec, const PF_EffectWorld *src_world, const PF_CompositeMode *comp_mode,
                            const PF_MaskWorld *mask_world0, A_long dest_x, A_long dest_y, PF_EffectWorld *dst_world);
    PF_Err (*transform_world)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags, PF_Field field,
                              const PF_EffectWorld *src_world, const PF_CompositeMode *comp_mode,
                              const PF_MaskWorld *mask_world0, const PF_FloatMatrix *matrices,
                              A_long num_matrices, PF_Boolean src2dst_matrix, const PF_Rect *dest_rect,
                              PF_EffectWorld *dst_world);
    /* These four and the two further down have the same signatures as the slots of
       PF_HandleSuite1. */
    PF_Handle (*host_new_handle)(A_HandleSize size);
    void *(*host_lock_handle)(PF_Handle pf_handle);
    void (*host_unlock_handle)(PF_Handle pf_handle);
    void (*host_dispose_handle)(PF_Handle pf_handle);
    PF_Err (*get_callback_addr)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags mode_flags,
                                PF_CallbackID which_callback, PF_CallbackFunc *fn_ptr);
    /* A variadic call whose remaining arguments depend on the selector. */
    PF_Err (*app)(PF_ProgPtr effect_ref, A_long selector, ...);
    /* Both blocks are embedded by value, not through pointers, so their full sizes set the offset
       of get_platform_data. */
    PF_ANSICallbacks ansi;
    PF_ColorCallbacks colorCB;
    PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, PF_PlatDataID which, void *data);
    A_HandleSize (*host_get_handle_size)(PF_Handle pf_handle);
    PF_Err (*iterate_origin_non_clip_src)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final,
                                          PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin,
                                          void *refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
    /* Unlike its neighbours, iterate_generic takes no effect_ref; its function receives a thread
       index and the iteration number. */
    PF_Err (*iterate_generic)(A_long iterations, void *refcon,
                              PF_Err (*fn_func)(void *refcon, A_long thread_index, A_long i, A_long iterations));
    /* The handle is passed by address so the call can write back a different handle. */
    PF_Err (*host_resize_handle)(A_HandleSize new_size, PF_Handle *handle);
    PF_Err (*subpixel_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const struct PF_SampPB *params,
                                PF_Pixel16 *dst_pixel);
    PF_Err (*area_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const struct PF_SampPB *params,
                            PF_Pixel16 *dst_pixel);
    PF_Err (*fill16)(PF_ProgPtr effect_ref, const PF_Pixel16 *color, const PF_Rect *dst_rect,
                     PF_EffectWorld *world);
    PF_Err (*premultiply_color16)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Pixel16 *color,
                                  A_long forward, PF_EffectWorld *dst);
    PF_Err (*iterate16)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final, PF_EffectWorld *src,
                        const PF_Rect *area, void *refcon, PF_IteratePixel16Func pix_fn, PF_EffectWorld *dst);
    PF_Err (*iterate_origin16)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final,
                               PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin, void *refcon,
                               PF_IteratePixel16Func pix_fn, PF_EffectWorld *dst);
    PF_Err (*iterate_origin_non_clip_src16)(PF_ProgPtr effect_ref, A_long progress_base, A_long progress_final,
                                            PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin,
                                            void *refcon, PF_IteratePixel16Func pix_fn, PF_EffectWorld *dst);
    PF_Err (*get_pixel_data8)(PF_EffectWorld *world, PF_PixelPtr pixels, PF_Pixel8 **pixel);
    PF_Err (*get_pixel_data16)(PF_EffectWorld *world, PF_PixelPtr pixels, PF_Pixel16 **pixel);
    A_long reserved[1];
} PF_UtilCallbacks;

/* ---- smart pre-render and render ---- */
typedef struct PF_PreRenderCallbacks {
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                             const PF_RenderRequest *req, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_CheckoutResult *checkout_result);
    /* Mixes buf_size bytes from buf into the host's value for this render. */
    PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, A_u_long buf_size, const void *buf);
} PF_PreRenderCallbacks;

/* Three pointers: input is read, output is written, and cb holds the callbacks for this call. */
typedef struct PF_PreRenderExtra {
    PF_PreRenderInput *input;
    PF_PreRenderOutput *output;
    PF_PreRenderCallbacks *cb;
} PF_PreRenderExtra;

/* checkin_layer_pixels takes the same checkout_id as checkout_layer_pixels; checkout_output writes
   a pointer to the output world into *output. */
typedef struct PF_SmartRenderCallbacks {
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id, PF_EffectWorld **pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld **output);
} PF_SmartRenderCallbacks;

/* Unlike PF_PreRenderExtra it has no output record, only the input and the callbacks. */
typedef struct PF_SmartRenderExtra {
    PF_SmartRenderInput *input;
    PF_SmartRenderCallbacks *cb;
} PF_SmartRenderExtra;

#ifdef __cplusplus
}
#endif

#pragma pack(pop)

/* ---- the host's call forms ---- */
#define PF_NEW_WORLD(WIDTH, HEIGHT, FLAGS, WORLD) \
    (*in_data->utils->new_world)(in_data->effect_ref, (WIDTH), (HEIGHT), (FLAGS), (WORLD))
/* These macros expand to code that uses a variable named in_data, so they compile only where one
   is in scope. */
#define PF_DISPOSE_WORLD(WORLD) (*in_data->utils->dispose_world)(in_data->effect_ref, (WORLD))
#define PF_COPY(SRC, DST, SRC_RECT, DST_RECT) \
    (*in_data->utils->copy)(in_data->effect_ref, (SRC), (DST), (SRC_RECT), (DST_RECT))
/* Expands to the function itself, so arguments follow directly, as in PF_SPRINTF(buf, "%d", n). */
#define PF_SPRINTF (*in_data->utils->ansi.sprintf)
#define PF_STRCPY(DST, SRC) (*in_data->utils->ansi.strcpy)((DST), (SRC))
/* Unlike the macros above, these take the in-data pointer as their first argument instead of
   relying on a local named in_data. */
#define PF_ADD_PARAM(IN_DATA, INDEX, DEF) (*(IN_DATA)->inter.add_param)((IN_DATA)->effect_ref, (INDEX), (DEF))
#define PF_CHECKOUT_PARAM(IN_DATA, INDEX, TIME, STEP, SCALE, PARAM) \
    (*(IN_DATA)->inter.checkout_param)((IN_DATA)->effect_ref, (INDEX), (TIME), (STEP), (SCALE), (PARAM))
#define PF_CHECKIN_PARAM(IN_DATA, PARAM) (*(IN_DATA)->inter.checkin_param)((IN_DATA)->effect_ref, (PARAM))

#endif
