#!/usr/bin/env bash
# Proves the effect's arithmetic on ARM: cross-builds the effect, the stand-in host and the tests for Linux on
# 64-bit ARM (aarch64) with Debian's cross compiler, then runs the tests under qemu-user through CTest (the build's
# cross-compiling emulator). Among them, test_frame_digests renders a table of frames and compares each frame's
# digest with the one the x86_64 build wrote just before, in this run: every frame must come out the same.
# Usage: scripts/arm64-tests.sh [build dir] [x86_64 reference build dir] [build type]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/linux-arm64}
reference=${2:-build/dev}
build_type=${3:-RelWithDebInfo}
jobs=$(nproc)

# The x86_64 digests: written afresh by the reference build's test, so the comparison is with this source.
if [ ! -f "$reference/CMakeCache.txt" ]; then
  cmake -S . -B "$reference" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$reference" --target test_frame_digests -j "$jobs"
reference_file=$(cd "$reference" && pwd)/frame-digests.txt
rm -f "$reference_file"
"$reference/bin/test_frame_digests" --gtest_filter='FrameDigests.TableIsWrittenForOtherBuildsToCompare' >/dev/null
[ -s "$reference_file" ] || { echo "arm64-tests: the x86_64 build wrote no $reference_file" >&2; exit 1; }
echo "arm64-tests: x86_64 digests of $(grep -vc '^#' "$reference_file") frames in $reference_file"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DVELLUMBRA_BUILD_CLI=OFF -DVELLUMBRA_BUILD_BENCH=OFF \
  -DVELLUMBRA_REFERENCE_DIGESTS="$reference_file" >/dev/null
cmake --build "$build" -j "$jobs"

test_status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 || test_status=$?
# The comparison's own summary line, from the test's output.
grep -h "frames compared with" "$build/Testing/Temporary/LastTest.log" || true
exit "$test_status"
