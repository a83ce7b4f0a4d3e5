#!/bin/sh
# fm_search against find, fm_list against find -printf and ls -f, fm_copy
# against cp -a, several rounds side by side; prints RATIO lines. Usage: bench/fm/run.sh [build folder] [rounds]
set -eu
build=${1:-build}
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target fm_bench >/dev/null
# The generated trees are kept beside the program for the next run.
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/fm/fm_bench" "$build/bench/fm/data" "$rounds"
