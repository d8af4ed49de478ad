/* The host's effect API, records and commands: scalar types, constants, pixels, worlds, parameter definitions,
 * the in-data and out-data records, the smart-render records and the entry points, laid out byte for byte as
 * the host publishes them for Windows x64 and macOS x86_64.
 *
 * Written by us from the host's published binary facts; tests/abi_layout_checks.h pins every size and offset.
 * Only freestanding headers are used so that this compiles for every deliverable. */
#ifndef VELLUMBRA_API_EFFECT_H
#define VELLUMBRA_API_EFFECT_H

#include <stddef.h>
#include <stdint.h>

/* The host builds every record with at most 8-byte packing on all platforms. On x86_64 and arm64 no member
 * needs more, so this is the natural layout; saying so keeps a stricter default of some compiler from
 * changing it. */
#pragma pack(push, 8)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- scalar types ---- */
typedef int32_t A_long;
/* Each A_ scalar is built on a fixed-width integer, so it has the same size on every platform and
   the byte layouts of the records below do not depend on the compiler. */
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef char A_char;
typedef uint8_t A_u_char;
/* A_Boolean is always one unsigned byte, while PF_Boolean below changes spelling per platform; the
   two are not interchangeable by name even though both are one byte. */
typedef uint8_t A_Boolean;
typedef double A_FpLong;
typedef float A_FpShort;
/* A_Err shares A_long's signed 32 bits. PF_Err below is the same type, so the compiler will not
   flag a value from one error set being returned as the other. */
typedef A_long A_Err;
typedef uint64_t A_u_longlong;
/* A 64-bit size, so the handle functions that take or return it can describe blocks larger than 4
   GB. */
typedef A_u_longlong A_HandleSize;
/* A signed 32-bit value followed by an unsigned 32-bit scale: 8 bytes with no padding. */
typedef struct A_Time { A_long value; A_u_long scale; } A_Time;

/* Three types differ in spelling between the platforms, never in size: the boolean is a plain char on Windows and
 * an unsigned char on macOS, a handle is void** on Windows and char** on macOS. Other builds (Linux, the test
 * platform) take the unsigned boolean, whose value does not depend on the compiler's char signedness, and the
 * Windows handle. */
#if defined(_WIN32)
typedef A_char PF_Boolean;
/* Both handle spellings are a pointer to a pointer, 8 bytes on every 64-bit target, so a record
   holding a handle keeps the same offsets whichever branch is taken. */
typedef void **PF_Handle;
#elif defined(__APPLE__)
typedef unsigned char PF_Boolean;
typedef char **PF_Handle;
#else
/* The unsigned spelling keeps a stored value of 200 reading as 200, where a signed char would read
   it as -56. */
typedef unsigned char PF_Boolean;
typedef void **PF_Handle;
#endif

/* A PF_Fixed is carried in 32 signed bits; PF_UFixed is the unsigned counterpart of the same
   width. */
typedef A_long PF_Fixed;
typedef A_u_long PF_UFixed;
typedef A_long PF_Err;
/* PF_Cmd carries one of the PF_Cmd_ values below and is the first argument of PF_FilterProc. */
typedef A_long PF_Cmd;
/* PF_ParamIndex is the index passed to checkout_param, add_param and the parameter utility suite. */
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamType;
typedef A_long PF_ParamFlags;
typedef A_long PF_ParamUIFlags;
typedef A_long PF_ParamValue;
typedef A_long PF_ChangeFlags;
typedef A_long PF_Quality;
typedef A_long PF_ModeFlags;
typedef A_long PF_Field;
typedef A_long PF_ChannelMask;
/* out_flags in PF_OutData holds PF_OutFlag_ bits and out_flags2 holds PF_OutFlag2_ bits; the two
   sets reuse bit positions, so a bit must go into the field that matches its prefix. */
typedef A_long PF_OutFlags;
typedef A_long PF_OutFlags2;
typedef A_long PF_InFlags;
typedef A_long PF_WorldFlags;
typedef A_long PF_NewWorldFlags;
/* Holds a four-character code from the PF_PixelFormat_ enum. */
typedef A_long PF_PixelFormat;
typedef A_long PF_GPU_Framework;
typedef A_long PF_TransferMode;
typedef A_long PF_XferMode;
typedef A_long PF_MaskFlags;
typedef A_u_long PF_KernelFlags;
typedef A_u_long PF_FSliderFlags;
typedef A_u_long PF_PathID;
/* PF_ValueDisplayFlags is only 16 bits wide, unlike the 32-bit flag types around it, because it
   fills the two-byte display_flags slot of PF_FloatSliderDef. */
typedef A_short PF_ValueDisplayFlags;
typedef short PF_RenderOutputFlags;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef A_long AEGP_PluginID;
typedef A_long AEGP_WorldType;

/* The host's context for one call of the effect: handed in, handed back to every callback, never looked into. */
typedef struct _PF_ProgressInfo *PF_ProgPtr;
/* These structs are never completed in these headers, so code can store and pass the pointers but
   cannot dereference them. */
typedef struct _PF_PluginData *PF_PluginDataPtr;
typedef struct _AEGP_WorldRefType *AEGP_WorldH;
typedef struct _AEGP_PlatformWorldRefType *AEGP_PlatformWorldH;

/* ---- errors ---- */
enum {
    /* Zero means success and every failure is a nonzero value. These enumerators are ints assigned
       into the 32-bit PF_Err. */
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
    /* PF_Interrupt_CANCEL lies in the same numbering as the errors and is returned through the
       same PF_Err channel. */
    PF_Interrupt_CANCEL = 517,
    PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518
};
/* A_Err codes are a separate numbering, returned by PluginDataEntryFunctionPtr and the AEGP suite
   functions; A_Err_GENERIC and PF_Err_NONE+1 share the value 1 but come from different sets. */
enum { A_Err_NONE = 0, A_Err_GENERIC = 1, A_Err_MISSING_SUITE = 13 };

/* ---- commands ---- */
enum {
    /* The values run densely from 0 to 33 and must match the host's numbering exactly. The UNUSED
       and RESERVED entries hold their places so the later commands keep their values. */
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_UNUSED_0 = 2,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_RESETUP = 6,
    PF_Cmd_SEQUENCE_FLATTEN = 7,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_DO_DIALOG = 9,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
    PF_Cmd_COMPLETELY_GENERAL = 17,
    PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
    PF_Cmd_AUDIO_RENDER = 19,
    PF_Cmd_AUDIO_SETUP = 20,
    PF_Cmd_AUDIO_SETDOWN = 21,
    PF_Cmd_ARBITRARY_CALLBACK = 22,
    /* For this command and the next, the extra argument of PF_FilterProc points at a
       PF_PreRenderExtra or a PF_SmartRenderExtra respectively. */
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_RESERVED1 = 25,
    PF_Cmd_RESERVED2 = 26,
    PF_Cmd_RESERVED3 = 27,
    PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
    PF_Cmd_TRANSLATE_PARAMS_TO_PREFS = 29,
    PF_Cmd_RESERVED4 = 30,
    PF_Cmd_SMART_RENDER_GPU = 31,
    PF_Cmd_GPU_DEVICE_SETUP = 32,
    PF_Cmd_GPU_DEVICE_SETDOWN = 33
};

/* ---- flags ---- */
enum {
    /* Each flag is a single bit, combined with |. For example, DEEP_COLOR_AWARE |
       SEND_UPDATE_PARAMS_UI is 0x02000000 | 0x04000000 = 0x06000000. */
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1 << 8,
    PF_OutFlag_I_EXPAND_BUFFER = 1 << 9,
    PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26
};
enum {
    /* Bit 25 here is SUPPORTS_GPU_RENDER_F32, while bit 25 in the first flag set is
       DEEP_COLOR_AWARE, so writing a flag into the wrong field silently turns on the other
       feature. */
    PF_OutFlag2_I_AM_THREADSAFE = 1 << 4,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1 << 25,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
    PF_OutFlag2_MUTABLE_RENDER_SEQUENCE_DATA_SLOWER = 1 << 28
};
enum { PF_InFlag_NONE = 0, PF_InFlag_PROJECT_IS_RENDER_ONLY = 1 };
enum { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };
/* PF_ParamFlag_ bits go into PF_ParamDef.flags and the PF_PUI_ bit into ui_flags; both happen to
   be bit 5 but they belong to different fields. */
enum { PF_ParamFlag_COLLAPSE_TWIRLY = 1 << 5, PF_ParamFlag_SUPERVISE = 1 << 6 };
enum { PF_PUI_DISABLED = 1 << 5 };
enum { PF_ValueDisplayFlag_NONE = 0, PF_ValueDisplayFlag_PERCENT = 1 };
/* PF_LayerDefault_MYSELF is negative so that it cannot collide with a zero or positive value. */
enum { PF_LayerDefault_NONE = 0, PF_LayerDefault_MYSELF = -1 };
/* The bits can be combined: CLEAR_PIXELS | DEEP_PIXELS is 3. */
enum { PF_NewWorldFlag_NONE = 0, PF_NewWorldFlag_CLEAR_PIXELS = 1, PF_NewWorldFlag_DEEP_PIXELS = 2 };
enum { PF_MF_Alpha_PREMUL = 0, PF_MF_Alpha_STRAIGHT = 1 };
enum { PF_Quality_DRAWING_AUDIO = -1, PF_Quality_LO = 0, PF_Quality_HI = 1 };
enum { PF_Field_FRAME = 0, PF_Field_UPPER = 1, PF_Field_LOWER = 2 };
/* World flags are separate bits that can be combined, so a world that is both DEEP and WRITEABLE
   carries 3. */
enum { PF_WorldFlag_DEEP = 1 << 0, PF_WorldFlag_WRITEABLE = 1 << 1 };
enum { AEGP_WorldType_NONE = 0, AEGP_WorldType_8 = 1, AEGP_WorldType_16 = 2, AEGP_WorldType_32 = 3 };
enum { PF_GPU_Framework_NONE = 0, PF_GPU_Framework_OPENCL = 1, PF_GPU_Framework_METAL = 2, PF_GPU_Framework_CUDA = 3 };

/* Convolution kernel flags. The names that describe the default of a pair (a 2D kernel, long weights, clamped
 * results, ...) are all zero. */
enum {
    /* Because each default name is 0, OR-ing it into a flag set changes nothing. Testing flags &
       PF_KernelFlag_CLAMP is therefore always zero; test the nonzero partner instead. For example,
       1D | NORMALIZED | NO_CLAMP is 1 | 2 | 4 = 7. */
    PF_KernelFlag_2D = 0,
    PF_KernelFlag_1D = 1 << 0,
    PF_KernelFlag_UNNORMALIZED = 0,
    PF_KernelFlag_NORMALIZED = 1 << 1,
    PF_KernelFlag_CLAMP = 0,
    PF_KernelFlag_NO_CLAMP = 1 << 2,
    PF_KernelFlag_USE_LONG = 0,
    PF_KernelFlag_USE_CHAR = 1 << 3,
    PF_KernelFlag_USE_FIXED = 1 << 4,
    PF_KernelFlag_HORIZONTAL = 0,
    PF_KernelFlag_VERTICAL = 1 << 5,
    PF_KernelFlag_TRANSPARENT_BORDERS = 0,
    PF_KernelFlag_REPLICATE_BORDERS = 1 << 6,
    PF_KernelFlag_STRAIGHT_CONVOLVE = 0,
    PF_KernelFlag_ALPHA_WEIGHT_CONVOLVE = 1 << 7
};

/* Pixel formats are four characters, the first in the lowest byte. */
enum {
    /* On the little-endian targets the code's lowest byte is stored first, so the four bytes in
       memory follow the order of the quoted name. */
    PF_PixelFormat_ARGB32 = 0x62677261,  /* 'argb' */
    PF_PixelFormat_ARGB64 = 0x36316561,  /* 'ae16' */
    PF_PixelFormat_ARGB128 = 0x32336561, /* 'ae32' */
    PF_PixelFormat_INVALID = 0x66646162  /* 'badf' */
};

enum {
    /* The lengths exclude the terminator, and the arrays below add one: a name field is 32 bytes
       and return_msg is 256. */
    PF_MAX_EFFECT_NAME_LEN = 31,
    PF_MAX_EFFECT_MSG_LEN = 255,
    PF_MAX_EFFECT_PARAM_NAME_LEN = 31,
    PF_MAX_PARAM_DESCRIPTION_LEN = 31,
    PF_MAX_PARAM_VALUE_LEN = 31,
    /* The largest world width and height accepted, 30000 pixels each. */
    PF_MAX_WORLD_WIDTH = 30000,
    PF_MAX_WORLD_HEIGHT = 30000
};

/* Parameter kinds. */
enum {
    /* The value stored in PF_ParamDef.param_type tells which member of PF_ParamDefUnion holds the
       parameter's data. The reserved entries keep later kinds at their numbers. */
    PF_Param_RESERVED = -1,
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_CUSTOM = 8,
    PF_Param_NO_DATA = 9,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_PATH = 12,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
    PF_Param_BUTTON = 15,
    PF_Param_RESERVED2 = 16,
    PF_Param_RESERVED3 = 17,
    PF_Param_POINT_3D = 18
};

/* ---- geometry ---- */
typedef struct PF_Point { A_long h, v; } PF_Point;
/* Four 32-bit edges, 16 bytes, in left, top, right, bottom order. */
typedef struct PF_LRect { A_long left, top, right, bottom; } PF_LRect;
typedef PF_LRect PF_Rect;
/* A ratio num/den with an unsigned denominator; a half-size downsample, for example, is num 1 and
   den 2. */
typedef struct PF_RationalScale { A_long num; A_u_long den; } PF_RationalScale;
typedef struct PF_SpecVersion { A_short major; A_short minor; } PF_SpecVersion;
/* Three rows of three doubles, 72 bytes. */
typedef struct PF_FloatMatrix { PF_FpLong mat[3][3]; } PF_FloatMatrix;

/* ---- pixels and worlds ---- */
typedef struct PF_Pixel { A_u_char alpha, red, green, blue; } PF_Pixel;
typedef PF_Pixel PF_Pixel8;
typedef struct PF_Pixel16 { A_u_short alpha, red, green, blue; } PF_Pixel16;
typedef struct PF_PixelFloat { PF_FpShort alpha, red, green, blue; } PF_PixelFloat;
typedef PF_PixelFloat PF_Pixel32;
/* The pointer carries no type; the world's pixel format decides whether it is read as PF_Pixel8,
   PF_Pixel16 or PF_PixelFloat. */
typedef void *PF_PixelPtr;

/* An image as the host describes it. Several descriptions may share the same pixels; only the host frees
 * them. */
typedef struct PF_LayerDef {
    /* The layout here is fixed: the compiler adds 4 bytes after world_flags so data sits at offset
       24, and 4 after extent_hint so platform_ref sits at 64, for 120 bytes in all. Moving or
       resizing any field shifts every later offset the host reads. For an 8-bit world, pixel (3,
       2) starts at (char*)data + 2*rowbytes + 3*4. */
    void *reserved0;
    void *reserved1;
    PF_WorldFlags world_flags;
    PF_PixelPtr data;
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_LRect extent_hint;
    void *platform_ref;
    A_long reserved_long1;
    void *reserved_long4;
    PF_RationalScale pix_aspect_ratio;
    void *reserved_long2;
    A_long origin_x;
    A_long origin_y;
    A_long reserved_long3;
    A_long dephault;
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;

/* Twelve bytes: xfer at 0, rand_seed at 4, the one-byte opacity and rgb_only at 8 and 9, and the
   16-bit opacitySu at 10. */
typedef struct PF_CompositeMode {
    PF_TransferMode xfer;
    A_long rand_seed;
    A_u_char opacity;
    PF_Boolean rgb_only;
    A_u_short opacitySu;
} PF_CompositeMode;

/* The mask world is embedded by value, all 120 bytes, so offset begins at byte 120. */
typedef struct PF_MaskWorld {
    PF_EffectWorld mask;
    PF_Point offset;
    PF_MaskFlags what_is_mask;
} PF_MaskWorld;

/* ---- sound (declared for the records that embed it; the effect makes no sound) ---- */
typedef struct PF_SoundFormatInfo {
    PF_FpLong rateF;
    A_short num_channels;
    A_short format;
    A_short sample_size;
} PF_SoundFormatInfo;

/* Four bytes of padding after num_samples put dataP at 24, for a 32-byte record. */
typedef struct PF_SoundWorld {
    PF_SoundFormatInfo fi;
    A_long num_samples;
    void *dataP;
} PF_SoundWorld;

/* ---- parameter definitions ---- */
typedef struct PF_SliderDef {
    PF_ParamValue value;
    A_char value_str[PF_MAX_PARAM_VALUE_LEN + 1];
    A_char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
    PF_ParamValue valid_min, valid_max;
    PF_ParamValue slider_min, slider_max;
    PF_ParamValue dephault;
} PF_SliderDef;

typedef struct PF_FixedSliderDef {
    PF_Fixed value;
    A_char value_str[PF_MAX_PARAM_VALUE_LEN + 1];
    A_char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
    PF_Fixed valid_min, valid_max;
    PF_Fixed slider_min, slider_max;
    PF_Fixed dephault;
    A_short precision;
    A_short display_flags;
} PF_FixedSliderDef;

/* The value and phase are doubles but the limits and default are floats. A double 0.1 compared
   with a float limit of 0.1 is not equal, because the float holds 0.100000001. The one-byte
   useExponent at offset 80 is followed by 3 padding bytes, so exponent sits at 84 in an 88-byte
   record. */
typedef struct PF_FloatSliderDef {
    PF_FpLong value;
    PF_FpLong phase;
    A_char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
    PF_FpShort valid_min, valid_max;
    PF_FpShort slider_min, slider_max;
    PF_FpShort dephault;
    A_short precision;
    PF_ValueDisplayFlags display_flags;
    PF_FSliderFlags fs_flags;
    PF_FpShort curve_tolerance;
    PF_Boolean useExponent;
    PF_FpShort exponent;
} PF_FloatSliderDef;

typedef struct PF_AngleDef {
    PF_Fixed value;
    PF_Fixed dephault;
    PF_Fixed valid_min, valid_max;
} PF_AngleDef;

/* value is a full 32-bit field while dephault is a single byte; reserved and reserved1 fill bytes
   5 to 7 so that nameptr lands on offset 8. */
typedef struct PF_CheckBoxDef {
    PF_ParamValue value;
    PF_Boolean dephault;
    A_char reserved;
    A_short reserved1;
    union { const A_char *nameptr; } u;
} PF_CheckBoxDef;

typedef struct PF_ColorDef {
    PF_Pixel value;
    PF_Pixel dephault;
} PF_ColorDef;

/* The three reserved bytes plus restrict_bounds fill bytes 8 to 11, so x_dephault follows at 12
   with no padding, for a 20-byte record. */
typedef struct PF_PointDef {
    PF_Fixed x_value;
    PF_Fixed y_value;
    A_char reserved[3];
    PF_Boolean restrict_bounds;
    PF_Fixed x_dephault;
    PF_Fixed y_dephault;
} PF_PointDef;

/* The two shorts end at byte 8, so namesptr needs no padding before it. */
typedef struct PF_PopupDef {
    PF_ParamValue value;
    A_short num_choices;
    A_short dephault;
    union { const A_char *namesptr; } u;
} PF_PopupDef;

typedef PF_Handle PF_ArbitraryH;
/* id and pad cover only 4 bytes, so the compiler adds 4 more before dephault at offset 8; the
   record is 32 bytes. */
typedef struct PF_ArbitraryDef {
    A_short id;
    A_short pad;
    PF_ArbitraryH dephault;
    PF_ArbitraryH value;
    void *refconPV;
} PF_ArbitraryDef;

typedef struct PF_PathDef {
    PF_PathID path_id;
    A_long reserved0;
    A_long dephault;
} PF_PathDef;

typedef struct PF_ButtonDef {
    PF_ParamValue value;
    union { const A_char *namesptr; } u;
} PF_ButtonDef;

/* Six doubles and 16 reserved bytes make 64. */
typedef struct PF_Point3DDef {
    PF_FpLong x_value, y_value, z_value;
    PF_FpLong x_dephault, y_dephault, z_dephault;
    char reserved[16];
} PF_Point3DDef;

/* A union is as large as its largest member. Here that is PF_LayerDef at 120 bytes, so every
   parameter definition reserves 120 bytes for its data whatever its kind. */
typedef union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_SliderDef sd;
    PF_FixedSliderDef fd;
    PF_AngleDef ad;
    PF_CheckBoxDef bd;
    PF_ColorDef cd;
    PF_PointDef td;
    PF_PopupDef pd;
    PF_FloatSliderDef fs_d;
    PF_ArbitraryDef arb_d;
    PF_PathDef path_d;
    PF_ButtonDef button_d;
    PF_Point3DDef point3d_d;
} PF_ParamDefUnion;

/* uu through flags and unused end at byte 56, which is 8-aligned, so u starts at 56 and the whole
   record is 176 bytes. */
typedef struct PF_ParamDef {
    /* A single 32-bit slot that can be read either as id or as change_flags. */
    union { A_long id; PF_ChangeFlags change_flags; } uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
    PF_ParamFlags flags;
    A_long unused;
    PF_ParamDefUnion u;
} PF_ParamDef;
/* A pointer to an array of pointers, the same shape as the params argument of PF_FilterProc. */
typedef PF_ParamDef **PF_ParamList;

typedef struct PF_UserChangedParamExtra { PF_ParamIndex param_index; } PF_UserChangedParamExtra;

/* ---- interaction callbacks: the first member of the in-data ---- */
struct PF_CustomUIInfo;
typedef struct _PF_LayerAudio *PF_LayerAudio;
typedef void *PF_SndSamplePtr;

/* The host fills these slots and the effect calls through them. There are 9 named functions and 13
   reserved pointers, 176 bytes, and slot order must match the host's or every call lands on the
   wrong function. */
typedef struct PF_InteractCallbacks {
    /* The parameter is read at what_time, time_step and time_scale, and the record filled here is
       what checkin_param takes back along with the effect_ref. */
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_ParamDef *param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef *param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef *def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, struct PF_CustomUIInfo *cust_info);
    PF_Err (*checkout_layer_audio)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long start_time,
                                   A_long duration, A_u_long time_scale, PF_UFixed rate, A_long bytes_per_sample,
                                   A_long num_channels, A_long fmt_signed, PF_LayerAudio *audio);
    PF_Err (*checkin_layer_audio)(PF_ProgPtr effect_ref, PF_LayerAudio audio);
    PF_Err (*get_audio_data)(PF_ProgPtr effect_ref, PF_LayerAudio audio, PF_SndSamplePtr *data0,
                             A_long *num_samples0, PF_UFixed *rate0, A_long *bytes_per_sample0,
                             A_long *num_channels0, A_long *fmt_signed0);
    void *reserved_str[3];
    void *reserved[10];
} PF_InteractCallbacks;

/* ---- the records of every command ---- */
struct _PF_UtilCallbacks;
struct SPBasicSuite;

/* Because inter is the first member and 176 bytes long, utils sits at offset 176 and a PF_InData
   pointer also points at the interaction table. */
typedef struct PF_InData {
    PF_InteractCallbacks inter;
    struct _PF_UtilCallbacks *utils;
    /* Every callback takes this as its first argument, and the call-form macros read it from
       in_data. */
    PF_ProgPtr effect_ref;
    PF_Quality quality;
    PF_SpecVersion version;
    A_long serial_num;
    A_long appl_id;
    A_long num_params;
    A_long reserved;
    A_long what_cpu;
    A_long what_fpu;
    /* current_time, time_step, total_time and local_time_step are counts read against time_scale,
       the same triple that checkout_param takes. */
    A_long current_time;
    A_long time_step;
    A_long total_time;
    A_long local_time_step;
    A_u_long time_scale;
    PF_Field field;
    PF_Fixed shutter_angle;
    A_long width;
    A_long height;
    PF_Rect extent_hint;
    A_long output_origin_x;
    A_long output_origin_y;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    PF_InFlags in_flags;
    /* The in-data carries three handles, and PF_OutData has matching global_data, sequence_data
       and frame_data handles. */
    PF_Handle global_data;
    PF_Handle sequence_data;
    PF_Handle frame_data;
    A_long start_sampL;
    A_long dur_sampL;
    A_long total_sampL;
    PF_SoundWorld src_snd;
    /* This points at the SPBasicSuite declared in api/effect_suites.h, through which suites are
       acquired by name and version. */
    struct SPBasicSuite *pica_basicP;
    A_long pre_effect_source_origin_x;
    A_long pre_effect_source_origin_y;
    PF_Fixed shutter_phase;
} PF_InData;

/* name is 32 bytes starting at offset 4 and ends at 36, so 4 padding bytes put global_data at 40. */
typedef struct PF_OutData {
    A_u_long my_version;
    A_char name[PF_MAX_EFFECT_NAME_LEN + 1];
    PF_Handle global_data;
    A_long num_params;
    PF_Handle sequence_data;
    A_long flat_sdata_size;
    PF_Handle frame_data;
    A_long width;
    A_long height;
    PF_Point origin;
    PF_OutFlags out_flags;
    /* Holds up to 255 characters plus the terminator. */
    A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
    A_long start_sampL;
    A_long dur_sampL;
    PF_SoundWorld dest_snd;
    PF_OutFlags2 out_flags2;
} PF_OutData;

/* ---- smart render records ---- */
typedef struct PF_RenderRequest {
    PF_LRect rect;
    PF_Field field;
    PF_ChannelMask channel_mask;
    PF_Boolean preserve_rgb_of_zero_alpha;
    char unused[3];
    A_long reserved[4];
} PF_RenderRequest;

/* reservedB pads the one-byte solid to the 4-byte boundary of ref_width, for a 76-byte record. */
typedef struct PF_CheckoutResult {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_RationalScale par;
    PF_Boolean solid;
    PF_Boolean reservedB[3];
    A_long ref_width;
    A_long ref_height;
    A_long reserved[6];
} PF_CheckoutResult;

/* Called by the host, once it no longer needs them, with the pre-render data an effect handed it. */
typedef void (*PF_DeletePreRenderDataFunc)(void *pre_render_data);

/* bitdepth ends at byte 46, so 2 padding bytes put gpu_data at 48. */
typedef struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    short bitdepth;
    const void *gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
} PF_PreRenderInput;

/* solid, reserved and the 16-bit flags together fill bytes 32 to 35, and 4 padding bytes put
   pre_render_data at 40. */
typedef struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_Boolean solid;
    PF_Boolean reserved;
    PF_RenderOutputFlags flags;
    /* An opaque pointer the effect sets; the delete function in the next field is what the host
       calls with it later. */
    void *pre_render_data;
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
} PF_PreRenderOutput;

/* Unlike PF_PreRenderInput, this record has pre_render_data at 48, which moves gpu_data to 56 and
   what_gpu to 64. */
typedef struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    short bitdepth;
    void *pre_render_data;
    const void *gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
} PF_SmartRenderInput;

/* ---- entry points ---- */
/* The effect's main function, exported under the name its property list gives. */
typedef PF_Err (*PF_FilterProc)(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                                PF_LayerDef *output, void *extra);

/* The callback that PluginDataEntryFunction calls once to announce the effect. */
typedef A_Err (*PF_PluginDataCB)(PF_PluginDataPtr inPtr, const A_u_char *name, const A_u_char *match_name,
                                 const A_u_char *category, const A_u_char *entry_point_name, A_long kind,
                                 A_long api_version_major, A_long api_version_minor, A_long reserved_info);

/* The entry function receives the callback, the basic suite and the host's name and version
   strings, and returns an A_Err rather than a PF_Err. */
typedef A_Err (*PluginDataEntryFunctionPtr)(PF_PluginDataPtr inPtr, PF_PluginDataCB inPluginDataCallBackPtr,
                                            struct SPBasicSuite *inSPBasicSuitePtr, const char *inHostName,
                                            const char *inHostVersion);

#ifdef __cplusplus
}
#endif

#pragma pack(pop)

#endif
