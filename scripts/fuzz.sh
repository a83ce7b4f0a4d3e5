#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) in a build folder of their own and runs
# every target for the given number of seconds (default 60), all at once,
# each from a copy of its seed corpus in the tree. Fails when any target
# crashes, times out, runs out of memory, leaks memory or a descriptor, or
# prints a sanitizer report.
#
#   scripts/fuzz.sh [seconds]
#   FUZZ_TARGETS="fuzz_url fuzz_quoted" scripts/fuzz.sh 600   # some targets only
#   FUZZ_WORK=/tmp/fuzz-long FUZZ_NICE=10 scripts/fuzz.sh 1800  # keep the corpora
#   FUZZ_BIN=/tmp/saved-programs scripts/fuzz.sh 1800  # programs built before, no build
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds="${1:-60}"
build="${TOVRA_FUZZ_BUILD_DIR:-$here/build-fuzz}"
work="${FUZZ_WORK:-$build/fuzz-runs}"
nice_level="${FUZZ_NICE:-0}"

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The build's own tools (icons, embedded files) are instrumented as well;
# what they leave unfreed at exit is no finding.
export ASAN_OPTIONS=detect_leaks=0
bin="${FUZZ_BIN:-$build/fuzz}"
if [ -z "${FUZZ_BIN:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
    -DTOVRA_FUZZ=ON -DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target fuzz_all
fi

targets=(${FUZZ_TARGETS:-$(cd "$here/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')})
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# No window may open: the invoke target builds an application without a display.
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$work"
# Scratch files of the programs that write files per input: in memory where
# possible, and gone afterwards even when a program was stopped by a crash.
scratch=$(mktemp -d /dev/shm/tovra-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  (
    cd "$work/$t"
    # -timeout: one input may take at most 25 s (the URL pattern matcher's
    # step budget keeps each match far below that).
    nice -n "$nice_level" "$bin/$t" -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2560 -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/$t/" \
      "$work/$t/corpus" "$here/fuzz/corpus/$t" >"$work/$t/log" 2>&1
    echo $? >"$work/$t/rc"
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

failed=0
printf '%-20s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for t in "${targets[@]}"; do
  log="$work/$t/log"
  rc=$(cat "$work/$t/rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  result=clean
  artifacts=$(ls "$work/$t" | grep -E '^(crash|leak|timeout|oom)-' || true)
  # An input over 10 s is kept (slow-unit-*) and named, but only the
  # time-out above fails: the URL pattern matcher's bound is about a second
  # per component on a loaded machine.
  slow=$(ls "$work/$t" | grep -c '^slow-unit-' || true)
  if [ "$rc" != 0 ] || [ -n "$artifacts" ] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz property failed' "$log"; then
    result="FAILED (exit $rc) $artifacts"
    failed=$((failed + 1))
  elif [ "$slow" -gt 0 ]; then
    result="clean ($slow slow inputs kept)"
  fi
  printf '%-20s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
for t in "${targets[@]}"; do
  if ! grep -qx 0 "$work/$t/rc" 2>/dev/null || ls "$work/$t" | grep -qE '^(crash|leak|timeout|oom)-'; then
    echo "---- $t: $work/$t/log"
    grep -E -A25 'ERROR:|runtime error:|fuzz property failed' "$work/$t/log" | head -60
  fi
done
echo "fuzz targets: $(( ${#targets[@]} - failed )) clean, $failed failing (${seconds}s each)"
[ "$failed" -eq 0 ]
