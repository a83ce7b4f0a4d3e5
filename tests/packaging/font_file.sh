#!/bin/bash
# A build without network names its copy of the web font with
# -DTOVRA_FONT_FILE: in a copy of the source tree that lacks
# third_party/vazirmatn/*.woff2, configured in a network namespace of its own,
# configure succeeds without fetching and the build embeds that copy; a named
# file that does not exist fails configure at once, and nothing is fetched.
#
#   font_file.sh <source folder> <build folder> <font>
set -u
source=$1
build=$2
font=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-font-XXXXXX")
trap 'rm -rf "$work"' EXIT
faults=0
fault() {
  echo "FAULT: $*"
  faults=$((faults + 1))
}
if [ "$(id -u)" -eq 0 ]; then offline=(unshare --net); else offline=(unshare -rn); fi
"${offline[@]}" true || { echo "cannot make a network namespace with ${offline[*]}"; exit 1; }

tree="$work/src"
mkdir -p "$tree"
excludes=(--exclude=./.git --exclude='./build*' --exclude=node_modules --exclude='*.woff2')
case "$build" in "$source"/*) excludes+=("--exclude=./${build#"$source"/}") ;; esac
tar -C "$source" "${excludes[@]}" -cf - . | tar -C "$tree" -xf -
mkdir -p "$work/fonts"
cp "$font" "$work/fonts/copy.woff2"

configure() {
  "${offline[@]}" cmake -S "$tree" -B "$1" -G Ninja -DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF \
    "-DTOVRA_FONT_FILE=$2" 2>&1
}

if ! out=$(configure "$work/b1" "$work/fonts/copy.woff2"); then
  fault "configure with a copy of the font failed: $out"
else
  grep -qF -- "$work/fonts/copy.woff2" "$work/b1/build.ninja" ||
    fault "the build does not embed $work/fonts/copy.woff2"
  if grep -q "third_party/vazirmatn/Vazirmatn" "$work/b1/build.ninja"; then
    fault "the build still names the font of third_party/vazirmatn"
  fi
fi

out=$(configure "$work/b2" "$work/fonts/missing.woff2")
rc=$?
[ "$rc" -ne 0 ] || fault "configure with a font that does not exist succeeded"
grep -q "TOVRA_FONT_FILE names $work/fonts/missing.woff2" <<<"$out" ||
  fault "configure did not say the named font is missing: $out"

if compgen -G "$tree/third_party/vazirmatn/*.woff2" >/dev/null; then
  fault "a font was fetched into the copy's third_party/vazirmatn"
fi

if [ "$faults" -ne 0 ]; then
  echo "$faults faults"
  exit 1
fi
echo "configure without network embeds the font that TOVRA_FONT_FILE names"
