# One floating-point arithmetic for every target on every processor: the effect defines its pixels exactly, and
# the same source must give the same pixels on x86_64 and on ARM (tests/test_frame_digests.cpp compares them).
#
# - No contraction of a * b + c into a fused multiply-add, which rounds once instead of twice: GCC contracts
#   wherever the processor has the instruction (every ARM64, not baseline x86_64), across statements too, and
#   clang contracts within an expression. -ffp-contract=off keeps each product rounded on its own.
# - None of -ffast-math's licences (reassociation, reciprocals, assuming no NaN), which let the compiler change
#   results differently for each target: a build configured with them is refused.
#
# The macOS bundle, compiled outside CMake's compiler settings, states the same flag (resources/macos).
set(VELLUMBRA_EXACT_FP_FLAGS -ffp-contract=off)
if(NOT MSVC)
  add_compile_options(${VELLUMBRA_EXACT_FP_FLAGS})
endif()

set(vellumbra_inexact_fp_flags "-ffast-math|-Ofast|-funsafe-math-optimizations|-fassociative-math")
string(APPEND vellumbra_inexact_fp_flags "|-freciprocal-math|-ffinite-math-only|-ffp-contract=(fast|on)")
string(TOUPPER "${CMAKE_BUILD_TYPE}" vellumbra_build_type)
foreach(var CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_C_FLAGS_${vellumbra_build_type} CMAKE_CXX_FLAGS_${vellumbra_build_type})
  if("${${var}}" MATCHES "(${vellumbra_inexact_fp_flags})")
    message(FATAL_ERROR "${var} holds '${CMAKE_MATCH_1}', which lets the compiler change floating-point results "
                        "from one processor to another; the effect's pixels are defined exactly (see "
                        "cmake/VellumbraFloatingPoint.cmake)")
  endif()
endforeach()
