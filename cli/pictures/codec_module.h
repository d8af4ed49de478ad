/* The plain-C boundary between vellumbra and its codec modules (vellumbra-tiff.so, vellumbra-exr.so), loaded
 * only when a picture of their format is read or written: no C++ object, string or exception crosses it, as each
 * side may carry its own copy of the C++ runtime. */
#ifndef VELLUMBRA_CLI_CODEC_MODULE_H
#define VELLUMBRA_CLI_CODEC_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Changes whenever a structure or a function below does: a module built for another one is refused. */
#define VB_CODEC_ABI_VERSION 2

/* The name of the one function each module exports, which returns its VbCodecModule. */
#define VB_CODEC_ENTRY_NAME "VellumbraCodecModule"

/* What a read or write returns. */
enum {
    VB_CODEC_OK = 0,
    VB_CODEC_FAILED = 1,  /* the reason is in the caller's error buffer */
    VB_CODEC_REFUSED = 2  /* a sink callback refused; the caller holds its own reason */
};

/* Where a reader puts the picture: memory is the caller's. Normalised float samples, channels interleaved per
 * pixel (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA), rows one after another without gaps. Each callback returns 0 to go
 * on; anything else makes the reader stop at once and return VB_CODEC_REFUSED. */
typedef struct VbPictureSink {
    void *context;
    /* The file's size, before anything is allocated for it: refused when empty or too large. */
    int (*check_size)(void *context, int64_t width, int64_t height);
    /* Reserves the picture; *samples receives its first sample, where all rows will lie. `bits` is the
     * precision the file holds: 8, 16, or 32 for floating point. */
    int (*begin)(void *context, int width, int height, int channels, int bits, float **samples);
    /* Makes the first `rows` rows writable; rows not made yet cost nothing. The samples do not move. */
    int (*grow_rows)(void *context, int64_t rows);
    /* What a depth map is read from, for formats with named channels (OpenEXR): NULL reads the picture as it
     * shows (colour or grey, and alpha); "" reads a depth map: the channel Z when there is one, else as NULL; any
     * other text names the one channel to read, as grey (with alpha when the file has A). */
    const char *depth_channel;
    /* Told, before begin, the channel a depth map was read from ("Z", a named one), or NULL when it is the
     * picture's colour; may be NULL itself. */
    int (*depth_source)(void *context, const char *channel);
} VbPictureSink;

/* A picture to write, in the same layout. */
typedef struct VbPictureView {
    int width;
    int height;
    int channels;
    const float *samples;
} VbPictureView;

typedef struct VbCodecModule {
    uint32_t abi_version; /* VB_CODEC_ABI_VERSION */
    /* Reads the file at `path`. On VB_CODEC_FAILED `error` holds the reason, without the file's name. */
    int (*read)(const char *path, const VbPictureSink *sink, char *error, size_t error_size);
    /* Writes the picture at `bits` (8, 16, or 32 for floating point) to the file `path`. On VB_CODEC_FAILED
     * `error` holds the reason. */
    int (*write)(const char *path, const VbPictureView *picture, int bits, char *error, size_t error_size);
} VbCodecModule;

typedef const VbCodecModule *(*VbCodecEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
