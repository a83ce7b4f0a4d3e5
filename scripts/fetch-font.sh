#!/usr/bin/env bash
# Fetches the variable web font from the npm registry, pinned by version and
# checksum, into third_party/vazirmatn/. Does nothing when the file is there.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=33.0.3
dest="$here/third_party/vazirmatn"
file="$dest/Vazirmatn[wght].woff2"
sum_file="$dest/SHA256"
if [ -f "$file" ] && [ -f "$sum_file" ] && (cd "$dest" && sha256sum -c --quiet SHA256 2>/dev/null); then
  exit 0
fi
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "vazirmatn@$version" >/dev/null)
tar -xzf "$work"/vazirmatn-*.tgz -C "$work" "package/fonts/webfonts/Vazirmatn[wght].woff2"
cp "$work/package/fonts/webfonts/Vazirmatn[wght].woff2" "$file"
(cd "$dest" && sha256sum -c --quiet SHA256)
