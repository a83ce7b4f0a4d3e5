#!/bin/sh
# cat of a 256 MiB file in a terminal session, read by the page through
# "pty-data" events, against the same cat read from a bare pseudo terminal;
# and the echo of one key both ways. Several rounds side by side; prints
# RATIO lines. Usage: bench/pty/run.sh [build folder] [rounds]
set -eu
build=${1:-build}
rounds=${2:-5}
cmake --build "$build" --target pty_bench >/dev/null
# The generated file is kept beside the program for the next run.
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/pty/pty_bench" "$build/bench/pty/data" "$rounds"
