#!/bin/bash
# Runs a command with a throwaway HOME and an unlocked throwaway keyring
# (gnome-keyring's Secret Service) on the current D-Bus session bus, which
# the caller makes private with dbus-run-session. No user's keyring is ever
# touched.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/tovra-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/.local/share" \
  XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"

# The daemon reads the new login keyring's password from stdin: empty.
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"

# Asking org.freedesktop.secrets before the daemon owns the name would make
# the bus start a second daemon of its own, without the unlocked keyring:
# ask the bus whether the name has an owner first (this never starts one).
has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null
}
collections() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Service Collections 2>/dev/null
}
# A loaded machine can take a while to start the daemon: wait up to 90 s.
ready=0
deadline=$((SECONDS + 90))
while [ "$SECONDS" -lt "$deadline" ]; do
  if has_owner | grep -q true && collections | grep -q /collection/login; then ready=1; break; fi
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "with_keyring: the keyring did not come up" >&2
  exit 125
fi

TOVRA_TEST_KEYRING=1 "$@"
