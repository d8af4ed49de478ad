// Which of the decoder's functions run on the widest vectors the processor has: built for AVX2 and for the baseline
// on x86-64 with the GNU C library, the one to run chosen when the program loads (function multiversioning). They
// use integer arithmetic only, so every build decodes a picture to the same bytes.
#pragma once

#include <cstdlib>  // the C library's own macros, __GLIBC__ among them

#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__) && defined(__GNUC__)
#define VB_DECODE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VB_DECODE_VECTOR_CLONES
#endif

// The helpers of those functions, built into each of their builds.
#if defined(__GNUC__)
#define VB_DECODE_INLINE inline __attribute__((always_inline))
#else
#define VB_DECODE_INLINE inline
#endif
