#!/usr/bin/env python3
"""The command-line sign-in modes of the real program against a throwaway
keyring and the stand-in panel: their exact lines and exit codes."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_signin as s  # noqa: E402
from tovra_e2e import Route, check, check_between, check_eq, run  # noqa: E402

TOKEN = "refresh-token-of-the-cli-0001"


def main(e2e):
    server = e2e.server()
    server.route("/api/auth/logout", Route(status=200, body="{}", content_type="application/json"))
    env = s.start_keyring(e2e)
    binary = e2e.binary
    helper = e2e.args.helper
    folder = s.signin_folder(env)

    def expect(args, out, err, code, what):
        done, took = s.run_cli(binary, args, env)
        e2e.note(f"{what}: {args} -> {done.returncode} {done.stdout!r} {done.stderr!r}")
        check_eq(done.stdout, out, f"standard output of {what}")
        check_eq(done.stderr, err, f"standard error of {what}")
        check_eq(done.returncode, code, f"exit code of {what}")
        return took

    expect(["--tovra-signin-state"], "shared sign-in: signed out\n", "", 0, "state, no record")
    s.secret_store(env, s.record_json("u-cli", TOKEN))
    expect(["--tovra-signin-state"], "shared sign-in: signed in\n", "", 0,
           "state of a record stored by secret-tool")
    expect(["--tovra-signout", "--tovra-signin-state"], "shared sign-in: signed in\n", "", 0,
           "both switches")
    check(s.secret_lookup(env) is not None, "both switches left the record alone")
    check(not server.requests(lambda r: r.path == "/api/auth/logout"),
          "both switches sent no logout")

    expect(["--tovra-signout", "https://panel.tovra.example/app/ignored"],
           "shared sign-in: signed out (record removed)\n", "", 0, "sign-out with a record")
    logout = server.wait_for_request(lambda r: r.path == "/api/auth/logout", timeout=30)
    check_eq(json.loads(logout.body), {"everywhere": True, "refreshToken": TOKEN}, "logout body")
    check_eq(logout.header("User-Agent"), "TovraDesktop-Signin/0.1.0", "logout user agent")
    check_eq(s.secret_lookup(env), None, "the record after sign-out")
    with open(os.path.join(folder, "signed-out-at"), encoding="ascii") as f:
        first_stamp = int(f.read())
    check(not os.path.exists(os.path.join(folder, "device.lock")), "the lock was released")

    expect(["--tovra-signout"], "shared sign-in: signed out (no record)\n", "", 0,
           "sign-out without a record")
    with open(os.path.join(folder, "signed-out-at"), encoding="ascii") as f:
        check(int(f.read()) > first_stamp, "every sign-out writes a larger stamp")

    # Another process holds the device lock for longer than the wait.
    holder = subprocess.Popen([helper, "hold", "30"], env=env, text=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        check_eq(holder.stdout.readline(), "held\n", "the other process took the lock")
        took = expect(["--tovra-signout"], "", "shared sign-in: sign-out failed (busy)\n", 2,
                      "sign-out while the lock is held")
        check_between(took, 2.9, 25, "seconds until busy")
    finally:
        holder.kill()
        holder.wait()

    # No Secret Service at all: reads as signed out; sign-out is a vault failure.
    os.remove(os.path.join(folder, "device.lock"))  # the killed holder's
    env_no_bus = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    done, _ = s.run_cli(binary, ["--tovra-signin-state"], env_no_bus)
    check_eq((done.stdout, done.returncode), ("shared sign-in: signed out\n", 0), "state without a vault")
    done, _ = s.run_cli(binary, ["--tovra-signout"], env_no_bus)
    check_eq((done.stderr, done.returncode), ("shared sign-in: sign-out failed (no-vault)\n", 2),
             "sign-out without a vault")


def options(parser):
    parser.add_argument("--helper", required=True, help="the signin_helper program")


if __name__ == "__main__":
    run(main, options)
