#!/bin/sh
# tovra_durvel_chunk against the bare WebKit message carrying the same 2 MiB
# chunk texts, and against base64 -d, several rounds side by side; prints the
# table of each round and RATIO lines.
# Usage: bench/transfer/run.sh [build folder] [rounds] [MiB per round]
set -eu
build=${1:-build}
rounds=${2:-5}
mib=${3:-32}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/rounds.sh"
cmake --build "$build" --target transfer_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run_rounds "$rounds" "$out" "$build/bench/transfer/transfer_bench" "$mib" 1
python3 "$here/../common/ratios.py" transfer durvel_chunk_vs_bare=rate:'>=0.9' \
  durvel_chunk_vs_base64=rate:'(report)' <"$out"
