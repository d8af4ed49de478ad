// Compile-time checks of our API declarations against the host's published layout (tests/abi_layout_facts.h):
// any record, field, slot or constant out of place stops the build of every target that includes this, naming
// what moved.
#pragma once

#include <stddef.h>

#include "api/effect_api.h"
#include "api/effect_suites.h"

#define VB_ABI_RECORD(T, SIZE, ALIGN)                                         \
    static_assert(sizeof(T) == (SIZE), "size of " #T " is not " #SIZE);       \
    static_assert(alignof(T) == (ALIGN), "alignment of " #T " is not " #ALIGN);
#define VB_ABI_SIZE(T, SIZE) static_assert(sizeof(T) == (SIZE), "size of " #T " is not " #SIZE);
#define VB_ABI_FIELD(T, F, OFFSET, SIZE)                                                  \
    static_assert(offsetof(T, F) == (OFFSET), "offset of " #T "." #F " is not " #OFFSET); \
    static_assert(sizeof(T::F) == (SIZE), "size of " #T "." #F " is not " #SIZE);
#define VB_ABI_SLOT(T, F, OFFSET) \
    static_assert(offsetof(T, F) == (OFFSET), "offset of " #T "." #F " is not " #OFFSET);
#define VB_ABI_NESTED(T, F, INNER, G, OFFSET)                            \
    static_assert(offsetof(T, F) + offsetof(INNER, G) == (OFFSET),       \
                  "offset of " #T "." #F "." #G " is not " #OFFSET);
#define VB_ABI_CONSTANT(NAME, VALUE) static_assert((NAME) == (VALUE), #NAME " is not " #VALUE);

#include "tests/abi_layout_facts.h"

#undef VB_ABI_RECORD
#undef VB_ABI_SIZE
#undef VB_ABI_FIELD
#undef VB_ABI_SLOT
#undef VB_ABI_NESTED
#undef VB_ABI_CONSTANT
