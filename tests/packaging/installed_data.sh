#!/bin/bash
# Installs the build into a throwaway prefix with `cmake --install` and runs
# the distribution's own checks on what lands there: every product has its
# program, a desktop entry that desktop-file-validate passes without a
# remark, AppStream metadata that `appstreamcli validate --no-net` passes and
# whose launchable is that entry, the icon the entry names in every size and
# the licence of the embedded font. A menu must tell the products apart: no
# two share a name, a comment or their categories, and each entry's name and
# comment are its metadata's name and summary.
#
#   installed_data.sh <source folder> <build folder> <product>...
set -u
source=$1
build=$2
shift 2
root=$(mktemp -d "${TMPDIR:-/tmp}/tovra-install-XXXXXX")
trap 'rm -rf "$root"' EXIT
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/bootstrap.sh installs it)"; exit 1; }
done
faults=0
declare -A seen
fault() {
  echo "FAULT: $*"
  faults=$((faults + 1))
}

if ! out=$(cmake --install "$build" --prefix "$root" 2>&1); then
  echo "cmake --install failed: $out"
  exit 1
fi

entries=("$root"/share/applications/*.desktop)
[ "${#entries[@]}" -eq "$#" ] || fault "${#entries[@]} desktop entries installed for $# products"
for product in "$@"; do
  id="io.tovra.desktop.$product"
  entry="$root/share/applications/$id.desktop"
  meta="$root/share/metainfo/$id.metainfo.xml"
  if [ ! -f "$entry" ]; then
    fault "$product: no desktop entry $entry"
    continue
  fi
  out=$(desktop-file-validate "$entry" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] && [ -z "$out" ] || fault "$product: desktop-file-validate (exit $rc): $out"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [ "$exec_line" = "tovra-$product %u" ] || fault "$product: Exec is '$exec_line'"
  name=$(sed -n 's/^Name=//p' "$entry")
  comment=$(sed -n 's/^Comment=//p' "$entry")
  categories=$(sed -n 's/^Categories=//p' "$entry")
  for field in "name:$name" "comment:$comment" "categories:$categories"; do
    owner=${seen[$field]:-}
    [ -z "$owner" ] || fault "$product: the same ${field%%:*} as $owner ('${field#*:}')"
    seen[$field]=$product
  done
  if grep -qi 'standalone' "$entry"; then fault "$product: the entry speaks of 'standalone'"; fi
  [ -x "$root/bin/tovra-$product" ] || fault "$product: the program tovra-$product is not installed"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ "$icon" = "$id" ] || fault "$product: Icon is '$icon'"
  for n in 16 24 32 48 64 128 256; do
    [ -s "$root/share/icons/hicolor/${n}x${n}/apps/$icon.png" ] || fault "$product: no ${n}x${n} icon"
  done

  if [ ! -f "$meta" ]; then
    fault "$product: no AppStream metadata $meta"
    continue
  fi
  out=$(appstreamcli validate --no-net "$meta" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || fault "$product: appstreamcli validate --no-net (exit $rc): $out"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$meta" ||
    fault "$product: the metadata does not launch $id.desktop"
  meta_name=$(sed -n 's:^ *<name>\(.*\)</name>$:\1:p' "$meta")
  summary=$(sed -n 's:^ *<summary>\(.*\)</summary>$:\1:p' "$meta")
  [ "$meta_name" = "$name" ] || fault "$product: the metadata's name '$meta_name' is not the entry's '$name'"
  [ "$summary" = "$comment" ] || fault "$product: the summary '$summary' is not the entry's comment '$comment'"
  if grep -qi 'standalone' "$meta"; then fault "$product: the metadata speaks of 'standalone'"; fi

  licence="$root/share/doc/tovra-$product/Vazirmatn-OFL.txt"
  cmp -s "$licence" "$source/third_party/vazirmatn/OFL.txt" ||
    fault "$product: the font licence is not installed as $licence"
done

if [ "$faults" -ne 0 ]; then
  echo "$faults faults in the installed data"
  exit 1
fi
echo "installed data of $# products passes desktop-file-validate and appstreamcli"
