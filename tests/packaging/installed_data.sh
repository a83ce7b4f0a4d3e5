#!/bin/bash
# Installs the build into a throwaway prefix with `cmake --install` and runs
# the distribution's own checks on what lands there: every product has its
# program, a desktop entry that desktop-file-validate passes without a
# remark, AppStream metadata that `appstreamcli validate --no-net` passes and
# whose launchable is that entry, and the icon the entry names in every size.
#
#   installed_data.sh <build folder> <product>...
set -u
build=$1
shift
root=$(mktemp -d "${TMPDIR:-/tmp}/tovra-install-XXXXXX")
trap 'rm -rf "$root"' EXIT
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/bootstrap.sh installs it)"; exit 1; }
done
faults=0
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
  [ "$exec_line" = "tovra-$product" ] || fault "$product: Exec is '$exec_line'"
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
done

if [ "$faults" -ne 0 ]; then
  echo "$faults faults in the installed data"
  exit 1
fi
echo "installed data of $# products passes desktop-file-validate and appstreamcli"
