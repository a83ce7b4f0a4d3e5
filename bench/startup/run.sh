#!/bin/sh
# Start-up of tovra-vantu against the MiniBrowser of WebKitGTK, side by side in
# the end-to-end harness; prints both tables and the RATIO lines.
# Usage: bench/startup/run.sh [build folder] (default build); ROUNDS=n.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
out="$build/bench-output/startup"
mkdir -p "$out"
exec python3 "$here/startup_bench.py" --binary "$build/tovra-vantu" --runs "${ROUNDS:-5}" \
    --ratios --out "$out"
