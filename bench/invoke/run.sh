#!/bin/sh
# Invoke round trips (sync and async commands) against the bare WebKit
# message with reply, several rounds side by side; prints the tables of each
# round and RATIO lines: the ratios to the bare round trip, and the time each
# call adds to it (µs, median of the rounds).
# Usage: bench/invoke/run.sh [build folder] [rounds]
set -eu
build=${1:-build}
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/rounds.sh"
cmake --build "$build" --target bench_invoke >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run_rounds "$rounds" "$out" "$build/bench/invoke/bench_invoke" --rounds 10 --batches 20
python3 "$here/../common/ratios.py" invoke sync_rate=rate:'>=0.9' async_rate=rate:'>=0.75' \
  sync_p99=cost:'<=1.5' async_p99=cost:'<=1.5' sync_added=added:'<=10' async_added=added:'<=30' \
  <"$out"
