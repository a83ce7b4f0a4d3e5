#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a Debian
# machine. Safe to run again: packages already present are left alone and the
# web font is fetched only when the pinned file is missing or wrong.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libbrotli-dev libicu-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev brotli
  osslsigncode xdg-utils speech-dispatcher
  xvfb xauth openbox x11-utils x11-apps imagemagick
  dbus dbus-x11 gnome-keyring libsecret-tools openssl iproute2 curl
  desktop-file-utils appstream procps locales
  python3
  clang libclang-rt-14-dev
)
# Node.js may come from another source that bundles npm; ask Debian only when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$here/scripts/fetch-font.sh"

# The JavaScript test suite's DOM stand-in, pinned by its lock file.
if [ ! -d "$here/tests/js/node_modules/jsdom" ]; then
  npm ci --prefix "$here/tests/js" --no-audit --no-fund --loglevel=error
fi
