#!/usr/bin/env bash
# CPU time of 1,000 sysmon_snapshot calls against 1,000 runs of `top -bn1`,
# and of 100 sysmon_processes calls against 100 runs of
# `ps -eo pid,ppid,comm,rss,pcpu`, side by side in each of ROUNDS rounds
# (default 3). Prints the rounds and one RATIO line per measure.
# Usage: bench/sysmon/run.sh [build folder, default build]
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target sysmon_bench >/dev/null
exec "$build/bench/sysmon/sysmon_bench" "${SNAPSHOTS:-1000}" "${PROCESS_LISTS:-100}" \
  "${ROUNDS:-3}" "${JOBS:-8}"
