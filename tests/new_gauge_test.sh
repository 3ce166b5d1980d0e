#!/usr/bin/env bash
# new_gauge_test.sh SOURCE_DIR WORK_DIR PREFIX [CMAKE]: tools/new_gauge as a gauge author runs it, into a registry of
# its own in WORK_DIR rather than the source tree's. The new instrument is configured and built (from scratch the
# first time), drawn by the previews, and passes its own suite, the registry's checks and its reference pictures once
# they are made; then a fault planted in its needle callback must be reported with its source file and line. PREFIX is
# the Wine prefix to run in (a fresh one takes ten seconds or more). WORK_DIR keeps its build for the next run.
set -euo pipefail

src=$(cd "$1" && pwd)
work=$(realpath -m "$2")
prefix=$3
cmake=${4:-cmake}
ctest=$(dirname "$(command -v "$cmake")")/ctest
name=dial_probe
registry=$work/registry/instruments.txt
build=$work/build
dist=$work/dist
log=$work/log.txt

step() { echo "new_gauge_test: $*"; }
fail() { echo "new_gauge_test: $*" >&2; [ -f "$log" ] && tail -n 40 "$log" >&2; exit 1; }

# The build folder is kept from the last run, so that a warm run rebuilds only the new gauge and what it changed;
# its registry, the gauge's own outputs and the pictures are made anew every time.
rm -rf "$work/registry" "$dist/preview" "$dist/$name".* "$work"/fault.* "$log"
mkdir -p "$work/registry"
echo "# name folder width height title" >"$registry"
"$src/tools/new_gauge" "$name" --registry "$registry" >"$log" || fail "tools/new_gauge failed"
step "made $(cd "$work/registry/$name" && find . -type f | sort | tr '\n' ' ')"

# The toolchain file of the default preset, with ${sourceDir} resolved.
toolchain=$(sed -n 's/.*"toolchainFile" *: *"\([^"]*\)".*/\1/p' "$src/CMakePresets.json" | head -n 1)
toolchain=${toolchain//\$\{sourceDir\}/$src}
"$cmake" -S "$src" -B "$build" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release -DGAUGE_REGISTRY="$registry" \
    -DGAUGE_DIST_DIR="$dist" -DGAUGE_WINEPREFIX="$prefix" >>"$log" 2>&1 || fail "configure failed"
built() {
    "$cmake" --build "$build" -j "$(nproc)" --target "$@" >>"$log" 2>&1 || fail "building $* failed"
}
built "$name" gauge_host "${name}_test" registry_test render_test
for file in "$name.gau" "$name.lines.txt" "$name.variables.txt"; do
    [ -s "$dist/$file" ] || fail "the build left no $dist/$file"
done
step "built"

GAUGE_REGISTRY=$registry GAUGE_DIST_DIR=$dist GAUGE_WINEPREFIX=$prefix "$src/scripts/previews" "$build" >>"$log" 2>&1 ||
    fail "the previews failed"
for picture in "${name}_low" "${name}_high_night" contact_sheet; do
    [ -s "$dist/preview/$picture.png" ] || fail "the previews drew no $picture.png"
done
step "drawn"

tests() { "$ctest" --test-dir "$build" --output-on-failure "$@" >>"$log" 2>&1; }
GAUGE_UPDATE_REFERENCES=1 tests -R "render_test\\..*/$name( |\$)" || fail "its reference pictures were not made"
[ -s "$work/registry/$name/references/${name}_low.png" ] || fail "no reference picture in $name/references/"
tests -R "^(${name}_test\\.|registry_test\\.|render_test\\.(Instruments/Reference|ReferencePictures))" || fail "its tests failed"
step "its own suite, the registry's checks and its reference pictures pass"

# The planted fault: a write to address 0x10 just before the needle callback's return, on the line after the
# pointer's.
source_file=$work/registry/$name/$name.cpp
line=$(grep -n "return ${name}_vars\[${name}_value\].var_value;" "$source_file" | cut -d: -f1)
[ -n "$line" ] || fail "no needle callback in $source_file"
sed -i "${line}i\\    UINT32* volatile nowhere = reinterpret_cast<UINT32*>(0x10);\\n    *nowhere = 1;" "$source_file"
line=$((line + 1))
built "$name"
status=0
"$src/scripts/wine_run" "$prefix" "$dist/gauge_host.exe" render "$dist/$name.gau" -o "$work/fault.png" \
    >"$work/fault.out" 2>&1 || status=$?
said=$(cat "$work/fault.out")
[ "$status" -eq 1 ] || fail "the faulting gauge made gauge_host render exit $status: $said"
case "$said" in
    *"$name.gau+0x"*") in $name/$name.cpp:$line (${name}_needle_value)"*) ;;
    *) fail "the fault is not named at $name/$name.cpp:$line (${name}_needle_value): $said" ;;
esac
step "the planted fault is named: $said"

rm -rf "$work/registry" "$work"/fault.*
echo "new_gauge_test: passed"
