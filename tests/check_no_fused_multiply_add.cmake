# Disassembles ARM64 code and fails if it holds a fused multiply-add (one rounding for a * b + c where the C++
# source rounds twice), which would make the pixels differ from x86_64's: the sign that a target was compiled
# without -ffp-contract=off (cmake/VellumbraFloatingPoint.cmake). The effect calls no fma() of its own.
# Run as: cmake -DOBJDUMP=<llvm-objdump> "-DFILES=<file>;<file>..." -P check_no_fused_multiply_add.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT OBJDUMP OR NOT FILES)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<llvm-objdump> -DFILES=<files> -P check_no_fused_multiply_add.cmake")
endif()

set(failed "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot disassemble ${file}: ${error}")
  endif()
  # Scalar (fmadd, fmsub, fnmadd, fnmsub) and vector (fmla, fmls, fmlal, fmlsl) fused forms.
  string(REGEX MATCHALL "[^\n]*[ \t](fmadd|fmsub|fnmadd|fnmsub|fmla|fmls|fmlal|fmlal2|fmlsl|fmlsl2)[ \t][^\n]*"
         fused "${listing}")
  if(NOT listing MATCHES "file format [^\n]*(aarch64|arm64)")
    message(FATAL_ERROR "${file}: not ARM64 code")
  endif()
  string(REGEX MATCHALL "\n[0-9a-f]+ <[^>\n]+>:" functions "${listing}")
  list(LENGTH functions function_count)
  if(function_count EQUAL 0)
    message(FATAL_ERROR "${file}: no functions in the disassembly")
  endif()
  if(fused)
    list(LENGTH fused count)
    list(SUBLIST fused 0 20 shown)
    string(REPLACE ";" "\n  " lines "${shown}")
    message("${file}: ${count} fused multiply-add instructions, the first of them:\n  ${lines}")
    list(APPEND failed ${file})
  else()
    message(STATUS "${file}: ${function_count} functions, no fused multiply-add")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "fused multiply-adds in ${failed}: compiled without -ffp-contract=off?")
endif()
