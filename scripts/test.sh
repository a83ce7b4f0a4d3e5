#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, end to end), then
# the same unit and integration tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests of the threaded pieces under
# ThreadSanitizer, and every fuzz target for a minute. Each step stops the
# run on its first failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TOVRA_BUILD_DIR:-$here/build}"
jobs=$(nproc)
step() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

step "build and all tests"
# Warnings are errors here, so the tree stays warning-free.
cmake -S "$here" -B "$build" -G Ninja -DTOVRA_WERROR=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The sanitizer builds are presets of CMakePresets.json (build-asan,
# build-tsan); their options and filters live there.
cd "$here"

step "AddressSanitizer and UndefinedBehaviorSanitizer: unit and integration tests"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

step "ThreadSanitizer: tests of the threaded pieces"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$jobs"

# Fuzz targets: each runs 60 s from its seed corpus, all at once, in a clang
# build folder of their own (build-fuzz); any crash, leak or sanitizer report
# fails the run.
step "fuzz targets, 60 s each"
bash "$here/scripts/fuzz.sh" 60

step "done"
