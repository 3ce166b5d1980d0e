#!/usr/bin/env bash
# reproducible_build.sh [SOURCE_DIR [CMAKE]]: configures and builds the modules twice from the same source, in two
# fresh build directories at different paths, and compares every .gau of the two builds byte for byte.
# Each build copies its modules into a dist directory of its own, so the source tree's dist/ is left alone.
set -eu

src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cmake=${2:-cmake}
jobs=${GAUGE_REPRODUCIBLE_JOBS:-2}

# The toolchain file of the default preset, with ${sourceDir} resolved.
toolchain=$(sed -n 's/.*"toolchainFile" *: *"\([^"]*\)".*/\1/p' "$src/CMakePresets.json" | head -n 1)
toolchain=${toolchain//\$\{sourceDir\}/$src}
[ -f "$toolchain" ] || { echo "no toolchain file found in $src/CMakePresets.json" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/gauge_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Paths of different lengths, so that an embedded build path would shift or change bytes.
builds=("$work/a" "$work/second/build_directory_b")

for build in "${builds[@]}"; do
    log="$build.log"
    mkdir -p "$(dirname "$build")"
    if ! { "$cmake" -S "$src" -B "$build" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
               -DGAUGE_DIST_DIR="$build/dist" &&
           "$cmake" --build "$build" --target gauge_modules -j "$jobs"; } >"$log" 2>&1; then
        echo "build in $build failed:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
done

first=${builds[0]}/dist
second=${builds[1]}/dist
modules=$(cd "$first" && ls -- *.gau 2>/dev/null || true)
[ -n "$modules" ] || { echo "the build made no .gau" >&2; exit 1; }
if [ "$modules" != "$(cd "$second" && ls -- *.gau 2>/dev/null || true)" ]; then
    echo "the two builds made different sets of modules:" >&2
    ls "$first" "$second" >&2
    exit 1
fi

status=0
for module in $modules; do
    if cmp -s "$first/$module" "$second/$module"; then
        echo "$module: identical ($(stat -c %s "$first/$module") bytes)"
    else
        status=1
        echo "$module: differs in $(cmp -l "$first/$module" "$second/$module" 2>/dev/null | wc -l) bytes" \
             "(sizes $(stat -c %s "$first/$module") and $(stat -c %s "$second/$module")); first differences:" >&2
        cmp -l "$first/$module" "$second/$module" 2>&1 | head -n 5 >&2
    fi
done
exit $status
