#!/usr/bin/env bash
# Builds the shell and starts it: scripts/run.sh [product] [arguments...]
# The default product is vantu (the program tovra-vantu).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TOVRA_BUILD_DIR:-$here/build}"
product=vantu
if [ $# -gt 0 ] && [[ "$1" != -* ]] && [[ "$1" != *://* ]]; then product=$1; shift; fi
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target "tovra-$product"
exec "$build/tovra-$product" "$@"
