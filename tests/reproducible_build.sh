#!/usr/bin/env bash
# Two clean builds of the modules, compared byte for byte:
#   reproducible_build.sh build SOURCE_DIR BUILD_DIR [CMAKE]  configures and builds the modules afresh in BUILD_DIR,
#                                                           with their dist directory inside it
#   reproducible_build.sh compare BUILD_DIR_A BUILD_DIR_B     compares every .gau the two builds made, then removes
#                                                           both build directories
#   reproducible_build.sh SOURCE_DIR [CMAKE]                  both builds one after the other and the comparison
# The source tree's own build/ and dist/ are left alone. GAUGE_REPRODUCIBLE_JOBS sets the build jobs (default: the
# processor count).
set -eu

build() {
    local src build cmake toolchain log
    src=$(cd "$1" && pwd)
    build=$2
    cmake=${3:-cmake}
    # The toolchain file of the default preset, with ${sourceDir} resolved.
    toolchain=$(sed -n 's/.*"toolchainFile" *: *"\([^"]*\)".*/\1/p' "$src/CMakePresets.json" | head -n 1)
    toolchain=${toolchain//\$\{sourceDir\}/$src}
    [ -f "$toolchain" ] || { echo "no toolchain file found in $src/CMakePresets.json" >&2; exit 1; }
    rm -rf "$build"
    mkdir -p "$build"
    log="$build.log"
    if ! { "$cmake" -S "$src" -B "$build" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
               -DGAUGE_DIST_DIR="$build/dist" &&
           "$cmake" --build "$build" --target gauge_modules -j "${GAUGE_REPRODUCIBLE_JOBS:-$(nproc)}"; } >"$log" 2>&1; then
        echo "build in $build failed:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    echo "built $(cd "$build/dist" && ls -- *.gau | tr '\n' ' ')in $build"
}

compare() {
    local first=$1/dist second=$2/dist modules status=0
    modules=$(cd "$first" && ls -- *.gau 2>/dev/null || true)
    [ -n "$modules" ] || { echo "the build in $1 made no .gau" >&2; exit 1; }
    if [ "$modules" != "$(cd "$second" && ls -- *.gau 2>/dev/null || true)" ]; then
        echo "the two builds made different sets of modules:" >&2
        ls "$first" "$second" >&2
        exit 1
    fi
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
    [ $status -ne 0 ] || rm -rf "$1" "$2" "$1.log" "$2.log"
    return $status
}

case "${1:-}" in
    build) shift; build "$@" ;;
    compare) shift; compare "$@" ;;
    *)
        src=${1:-$(dirname "$0")/..}
        work=$(mktemp -d "${TMPDIR:-/tmp}/gauge_reproducible.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        # Paths of different lengths, so that an embedded build path would shift or change bytes.
        build "$src" "$work/a" "${2:-cmake}"
        build "$src" "$work/second/build_directory_b" "${2:-cmake}"
        compare "$work/a" "$work/second/build_directory_b"
        ;;
esac
