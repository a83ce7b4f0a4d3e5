#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, end to end).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TOVRA_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja
cmake --build "$build"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# Fuzz targets: each runs 60 s from its seed corpus, all at once, in a clang
# build folder of their own (build-fuzz); any crash, leak or sanitizer report
# fails the run.
bash "$here/scripts/fuzz.sh" 60
