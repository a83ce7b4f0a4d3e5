#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh, each with the build folder) one after
# another and prints one table of the ratios from their RATIO lines (a
# measure of added time carries its unit, e.g. µs, in place of a ratio):
#
#   RATIO<TAB>name/measure<TAB>median<TAB>min<TAB>max<TAB>goal<TAB>free text
#
# Usage: bench/report.sh [build folder] [benchmark ...]
#   bench/report.sh                 # all of them against build/
#   bench/report.sh build pty fm    # only bench/pty and bench/fm
# Each benchmark's whole output is kept in <build>/bench-report/<name>.log.
# Exits non-zero when a benchmark fails or prints no RATIO line; a goal
# that is not met is reported in the table, not as a failure.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build}
shift || true
case "$build" in /*) ;; *) build="$root/$build" ;; esac
logs="$build/bench-report"
mkdir -p "$logs"

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for run in "$here"/*/run.sh; do
    [ -x "$run" ] || [ -f "$run" ] || continue
    names+=("$(basename "$(dirname "$run")")")
  done
fi

ratios="$logs/ratios.tsv"
: >"$ratios"
failed=()
cd "$root"
for name in "${names[@]}"; do
  run="$here/$name/run.sh"
  if [ ! -f "$run" ]; then
    echo "bench/report.sh: no $run" >&2
    failed+=("$name (no run.sh)")
    continue
  fi
  log="$logs/$name.log"
  printf '== %s (%s)\n' "$name" "$(date -u +%H:%M:%S)" >&2
  start=$(date +%s)
  bash "$run" "$build" >"$log" 2>&1
  rc=$?
  printf '   %s s, exit %s, log %s\n' "$(($(date +%s) - start))" "$rc" "$log" >&2
  lines=$(grep -c '^RATIO	' "$log" || true)
  if [ "$rc" -ne 0 ]; then
    failed+=("$name (exit $rc)")
  elif [ "$lines" -eq 0 ]; then
    failed+=("$name (no RATIO line)")
  fi
  grep '^RATIO	' "$log" >>"$ratios" || true
done

# The table: a goal ">=x" is met when the median is at least x, "<=x" when
# it is at most x; "-" is a measure reported without a goal.
awk -F'\t' '
  function met(median, goal,   op, bound) {
    op = substr(goal, 1, 2); bound = substr(goal, 3) + 0
    if (op == ">=") return (median + 0 >= bound) ? "met" : "NOT MET"
    if (op == "<=") return (median + 0 <= bound) ? "met" : "NOT MET"
    if (goal == "-") return "no goal"
    return "?"
  }
  BEGIN {
    printf "%-34s %8s  %-15s %-7s %-8s %s\n", "measure", "median", "min..max", "goal", "", "medians"
  }
  {
    printf "%-34s %8s  %-15s %-7s %-8s %s\n", $2, $3, $4 ".." $5, $6, met($3, $6), $7
    if ($6 != "-") { n++; if (met($3, $6) == "met") ok++ }
  }
  END { printf "\n%d of %d goals met\n", ok, n }
' "$ratios"

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
