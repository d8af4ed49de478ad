#!/usr/bin/env bash
# Builds both deliverables in release form and packs them with the install note into one archive:
# build/dist/Vellumbra-<version>.zip holding Vellumbra.aex (Windows x64), Vellumbra.plugin/ (macOS: one universal
# executable with x86_64 code and ad-hoc signed arm64 code, Info.plist, PkgInfo and the resource file) and
# INSTALL.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

# macOS bundle: from a native release configuration of its own, which cross-compiles the bundle with clang
# and ld64.lld for x86_64 and for arm64 and joins the two with llvm-lipo (tests and tools are not needed for it).
mac_build=build/macos-release
cmake -S . -B "$mac_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELLUMBRA_BUILD_TESTS=OFF -DVELLUMBRA_BUILD_CLI=OFF -DVELLUMBRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$mac_build" --target vellumbra_macos_bundle -j "$jobs"
bundle=$mac_build/macos/Vellumbra.plugin
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
archs=$("$lipo" -archs "$bundle/Contents/MacOS/Vellumbra" | xargs)
[ "$archs" = "x86_64 arm64" ] || { echo "package: the bundle holds '$archs', not x86_64 and arm64" >&2; exit 1; }

# Windows module: a release cross build of the plug-in alone.
win_build=build/windows-release
cmake -S . -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DVELLUMBRA_BUILD_TESTS=OFF -DVELLUMBRA_BUILD_CLI=OFF -DVELLUMBRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$win_build" --target Vellumbra -j "$jobs"
aex=$win_build/bin/Vellumbra.aex

# The release files shipped, not only the test builds: every function of both macOS slices inside the unwind
# tables, and every call in the .aex inside its .pdata, so that a throw inside the effect is caught in the effect.
python3 tests/check_unwind_tables.py macho "$bundle/Contents/MacOS/Vellumbra"
python3 tests/check_unwind_tables.py pe "$aex" x86_64-w64-mingw32-objdump

# The version, as the bundle's Info.plist states it from the effect's identity.
version=$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' \
  "$bundle/Contents/Info.plist")
[ -n "$version" ] || { echo "package: no version in $bundle/Contents/Info.plist" >&2; exit 1; }

stage=build/package/Vellumbra-$version
rm -rf "$stage"
mkdir -p "$stage" build/dist
cp -R "$bundle" "$stage/"
cp "$aex" "$stage/"
x86_64-w64-mingw32-strip --strip-unneeded "$stage/Vellumbra.aex"
cp resources/INSTALL.txt "$stage/"

archive=$root/build/dist/Vellumbra-$version.zip
rm -f "$archive"
(cd build/package && cmake -E tar cf "$archive" --format=zip "Vellumbra-$version")
echo "package: $archive"
echo "  Vellumbra.plugin: universal executable ($archs); Vellumbra.aex: Windows x64"
(cd build/package && find "Vellumbra-$version" -type f | sort | while read -r f; do
  printf '  %8d  %s\n' "$(stat -c %s "$f")" "$f"
done)
