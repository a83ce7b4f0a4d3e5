"""Helpers of the shared sign-in's end-to-end tests: a throwaway keyring on
the test's private bus, secret-tool on the shared entry, the sign-in folder
and the record's rules, all worked out independently of the shell's code."""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from tovra_e2e import CheckFailed, check  # noqa: E402

SERVICE = "io.tovra.desktop.signin"
ACCOUNT = "shared"
PREFIX = "[tovra-signin] "


def start_keyring(e2e, overrides=None):
    """gnome-keyring's Secret Service on the test's bus, with a new login
    keyring whose password is empty, in the test's throwaway home.
    `overrides` changes the environment (another bus, other folders)."""
    env = e2e.shell_env(overrides, signin=True)
    out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                         input="\n", env=env, text=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=60)
    if out.returncode != 0:
        raise CheckFailed(f"gnome-keyring-daemon failed: {out.stderr.strip()}")
    deadline = time.monotonic() + 90  # a loaded machine starts the daemon slowly
    while time.monotonic() < deadline:
        # Only once the daemon owns the name: asking org.freedesktop.secrets
        # earlier would make the bus start a second daemon without the keyring.
        owner = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
             "--object-path", "/org/freedesktop/DBus", "--method",
             "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
            env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        if "true" not in owner.stdout:
            time.sleep(0.05)
            continue
        probe = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
             "--object-path", "/org/freedesktop/secrets", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Service",
             "Collections"], env=env, text=True, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=30)
        if "/collection/login" in probe.stdout:
            return env
        time.sleep(0.05)
    raise CheckFailed("the keyring did not come up")


def secret_store(env, text, label="stored by another app"):
    done = subprocess.run(["secret-tool", "store", f"--label={label}", "service", SERVICE,
                           "account", ACCOUNT], input=text, env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    check(done.returncode == 0, f"secret-tool store failed: {done.stderr.strip()}")


def secret_lookup(env):
    """The shared entry's secret, or None when there is none."""
    done = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", ACCOUNT],
                          env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30)
    return done.stdout if done.returncode == 0 else None


def record_json(user_id, refresh_token, updated_at=1):
    return json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token,
                       "updated_at": updated_at}, separators=(",", ":"))


USER_ID = re.compile(r"[A-Za-z0-9_-]{1,64}")
TOKEN = re.compile(r"[A-Za-z0-9+/=._~-]{16,4096}")


def valid_record(text):
    """The record's rules, written out again here: the parsed record, or None."""
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if not isinstance(value, dict):
        return None
    if value.get("v") != 1 or type(value.get("v")) is not int:
        return None
    if not isinstance(value.get("user_id"), str) or not USER_ID.fullmatch(value["user_id"]):
        return None
    if not isinstance(value.get("refresh_token"), str) or not TOKEN.fullmatch(value["refresh_token"]):
        return None
    return value


def fnv1a_low32(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h & 0xFFFFFFFF


def signin_folder(env):
    """Where the shell keeps the sign-in folder for this environment."""
    if env.get("TOVRA_SIGNIN_DIR"):
        return env["TOVRA_SIGNIN_DIR"]
    base = env.get("XDG_RUNTIME_DIR") or env.get("TMPDIR") or "/tmp"
    return os.path.join(base, "tovra-signin-%08x" % fnv1a_low32(env.get("HOME", "").encode()))


def run_cli(binary, args, env, timeout=60):
    started = time.monotonic()
    done = subprocess.run([binary, *args], env=env, text=True, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return done, time.monotonic() - started


def sign_in_lines(shell):
    """The shell's sign-in log lines, without the prefix."""
    return [l.text[len(PREFIX):] for l in shell.output("stderr") if l.text.startswith(PREFIX)]
