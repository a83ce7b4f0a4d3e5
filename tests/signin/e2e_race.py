#!/usr/bin/env python3
"""Processes racing for the device lock: in each round a mint (another app
storing a new shared record) and the program's --tovra-signout start
together. The lock serialises them: every run ends with one of its outcome
words, the vault never holds an invalid record, and the vault's final state
is that of whichever operation held the lock last."""

import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_signin as s  # noqa: E402
from tovra_e2e import Route, check, check_eq, run  # noqa: E402

ROUNDS = 100
MINT_WORDS = {"true", "busy", "refused", "unavailable", "bad-reply", "no-vault"}
SIGNOUT_LINES = {
    ("shared sign-in: signed out (record removed)\n", "", 0): "removed",
    ("shared sign-in: signed out (no record)\n", "", 0): "none",
    ("", "shared sign-in: sign-out failed (busy)\n", 2): "busy",
    ("", "shared sign-in: sign-out failed (no-vault)\n", 2): "no-vault",
}


def json_route(status, value, delay=0.0):
    return Route(status=status, body=json.dumps(value), content_type="application/json",
                 delay=delay)


def main(e2e):
    rng = random.Random(int(os.environ.get("TOVRA_RACE_SEED", "5")))
    server = e2e.server()
    current = {"round": 0}

    def token(n):
        return f"race-round-{n:03d}-refresh-token"

    # The server is slow enough that a holder keeps the lock for a while.
    server.route("/api/sso/ticket", json_route(200, {"ticket": "TICKET-0123456789ab"}, delay=0.05))
    server.route("/api/sso/client-session", Route(handler=lambda r: json_route(
        200, {"user": {"id": "u-race"}, "token": "t", "refreshToken": token(current["round"])},
        delay=0.05)))
    server.route("/api/auth/logout", json_route(200, {}))
    env = s.start_keyring(e2e)

    orders = {"mint, then sign-out": 0, "sign-out, then mint": 0, "one only": 0}
    before = None  # the shared record at the start of a round (refresh token) or None
    for n in range(1, ROUNDS + 1):
        current["round"] = n
        started = time.monotonic()
        mint_first = rng.random() < 0.5
        gap = rng.random() * 0.25

        def mint():
            return subprocess.Popen([e2e.args.helper, "mint", f"access-{n}"], env=env, text=True,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)

        def signout():
            return subprocess.Popen([e2e.binary, "--tovra-signout"], env=env, text=True,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        first = mint() if mint_first else signout()
        time.sleep(gap)  # staggers the two starts; the outcome is read, not timed
        second = signout() if mint_first else mint()
        minter, signer = (first, second) if mint_first else (second, first)
        m_out, m_err = minter.communicate(timeout=120)
        s_out, s_err = signer.communicate(timeout=120)

        word = m_out.strip()
        check(word in MINT_WORDS and minter.returncode == 0,
              f"round {n}: the mint ended with {word!r} (exit {minter.returncode}, {m_err!r})")
        kind = SIGNOUT_LINES.get((s_out, s_err, signer.returncode))
        check(kind is not None,
              f"round {n}: sign-out ended with {s_out!r} {s_err!r} exit {signer.returncode}")

        stored = s.secret_lookup(env)
        record = s.valid_record(stored) if stored is not None else None
        check(stored is None or record is not None, f"round {n}: invalid record in the vault: {stored!r}")
        after = record["refresh_token"] if record else None

        logouts = [json.loads(r.body)["refreshToken"] for r in
                   server.requests(lambda r: r.time >= started and r.path == "/api/auth/logout")]
        minted = word == "true"
        what = f"round {n} (mint {word}, sign-out {kind}, before {before}, logouts {logouts})"
        if minted and kind in ("removed", "none"):
            if kind == "removed" and logouts == [token(n)]:
                orders["mint, then sign-out"] += 1
                check_eq(after, None, f"{what}: the sign-out came last")
            else:
                orders["sign-out, then mint"] += 1
                check_eq(kind, "removed" if before else "none", f"{what}: what the sign-out found")
                check_eq(logouts, [before] if before else [], f"{what}: the token it signed out")
                check_eq(after, token(n), f"{what}: the mint came last")
        elif minted:
            orders["one only"] += 1
            check_eq(after, token(n), f"{what}: only the mint held the lock")
        elif kind in ("removed", "none"):
            orders["one only"] += 1
            check_eq(kind, "removed" if before else "none", f"{what}: what the sign-out found")
            check_eq(after, None, f"{what}: only the sign-out held the lock")
        else:
            check_eq(after, before, f"{what}: nobody held the lock")
        before = after
    e2e.note(f"orders seen over {ROUNDS} rounds: {orders}")
    check(not os.path.exists(os.path.join(s.signin_folder(env), "device.lock")),
          "no lock is left behind")


def options(parser):
    parser.add_argument("--helper", required=True, help="the signin_helper program")


if __name__ == "__main__":
    run(main, options)
