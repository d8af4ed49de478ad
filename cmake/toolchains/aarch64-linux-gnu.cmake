# Cross-compiles for Linux on 64-bit ARM (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu); programs
# built here run under qemu-user's aarch64 emulator when CTest runs them. This build exists to prove the effect's
# arithmetic on ARM: the same pixels as on x86_64 (see tests/test_frame_digests.cpp).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VELLUMBRA_CROSS_PREFIX aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${VELLUMBRA_CROSS_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VELLUMBRA_CROSS_PREFIX}-g++ REQUIRED)

# Headers and libraries only from the cross sysroot; programs (generators, tools) from the build machine.
set(VELLUMBRA_CROSS_SYSROOT /usr/${VELLUMBRA_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH ${VELLUMBRA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here (tests) run under qemu-user, which finds the aarch64 dynamic loader and libraries in the
# cross sysroot.
find_program(VELLUMBRA_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(VELLUMBRA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLUMBRA_QEMU} -L ${VELLUMBRA_CROSS_SYSROOT})
endif()
