#!/usr/bin/env python3
"""The start-up hand-off of the real program: a shared record in the
keyring, the stand-in panel's sign-in endpoints, and what the main window
opens, the log line and the record afterwards for each outcome."""

import json
import os
import subprocess
import sys
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_signin as s  # noqa: E402
from tovra_e2e import START_PATH, Route, check, check_eq, pages, run  # noqa: E402

OLD = "old-refresh-token-handoff-1"
NEW = "new-refresh-token-handoff-2"
TICKET = "ticket+/=0123456789abcdef"


def json_route(status, value):
    return Route(status=status, body=json.dumps(value), content_type="application/json")


def main(e2e):
    server = e2e.server()
    server.default_route = Route(body=pages.panel_page())
    env = s.start_keyring(e2e)
    folder = s.signin_folder(env)

    def is_page(r):
        return r.method == "GET" and r.path not in ("/__report", "/favicon.ico")

    def start(what, signin=True):
        shell = e2e.start_shell(signin=signin)
        first = server.wait_for_request(is_page, timeout=90, after=shell.started_at,
                                        what=f"the main window's first page ({what})")
        e2e.note(f"{what}: first page {first.target}; sign-in lines {s.sign_in_lines(shell)}")
        return shell, first

    def clear_record():
        subprocess.run(["secret-tool", "clear", "service", s.SERVICE, "account", s.ACCOUNT],
                       env=env, check=False, timeout=30)

    def case(what, arrange, line, record, refresh_calls, signin=True, store=True):
        server.route("/api/auth/refresh", Route(status=404))
        server.route("/api/sso/ticket", Route(status=404))
        clear_record()
        if store:
            s.secret_store(env, s.record_json("u-handoff", OLD))
        arrange()
        shell, first = start(what, signin)
        check_eq(first.target, START_PATH, f"{what}: the main window opens the start address")
        shell.wait_for_line(r"^\[tovra-signin\] ", timeout=60, stream="stderr")
        check_eq(s.sign_in_lines(shell)[:1], [line], f"{what}: the sign-in log line")
        calls = server.requests(lambda r: r.time >= shell.started_at and r.path == "/api/auth/refresh")
        check_eq(len(calls), refresh_calls, f"{what}: refresh requests")
        stored = s.secret_lookup(env)
        if record is None:
            check_eq(stored, None, f"{what}: the record afterwards")
        else:
            check_eq((s.valid_record(stored) or {}).get("refresh_token"), record,
                     f"{what}: the record's refresh token afterwards")
        shell.check_alive(what)
        shell.stop()

    # The outcomes that keep the start address.
    case("switched off", lambda: None, "start: off", OLD, 0, signin=False)
    case("no record", lambda: None, "start: own sign-in (no-record)", None, 0, store=False)
    case("refresh 401", lambda: server.route("/api/auth/refresh", json_route(401, {})),
         "start: own sign-in (refused)", None, 1)
    case("refresh 500", lambda: server.route("/api/auth/refresh", json_route(500, {})),
         "start: own sign-in (offline)", OLD, 1)

    case("refresh silent", lambda: server.route("/api/auth/refresh", Route(action="silence")),
         "start: own sign-in (offline)", OLD, 1)
    case("refresh without token",
         lambda: server.route("/api/auth/refresh", json_route(200, {"refreshToken": NEW})),
         "start: own sign-in (offline)", OLD, 1)
    case("too short new refresh token",
         lambda: server.route("/api/auth/refresh",
                              json_route(200, {"token": "access-1", "refreshToken": "0123456789"})),
         "start: own sign-in (no-vault)", OLD, 1)

    def ticket_403():
        server.route("/api/auth/refresh", json_route(200, {"token": "access-1", "refreshToken": NEW}))
        server.route("/api/sso/ticket", json_route(403, {}))
    case("ticket 403", ticket_403, "start: own sign-in (refused)", None, 1)

    def busy():
        holder = subprocess.Popen([e2e.args.helper, "hold", "30"], env=env, text=True,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        check_eq(holder.stdout.readline(), "held\n", "another process holds the lock")
        busy.holder = holder
    case("lock held elsewhere", busy, "start: own sign-in (busy)", OLD, 0)
    busy.holder.kill()
    busy.holder.wait()
    os.remove(os.path.join(folder, "device.lock"))

    # Success: the main window opens the hand-off address first.
    clear_record()
    s.secret_store(env, s.record_json("u-handoff", OLD))
    server.route("/api/auth/refresh", json_route(200, {"token": "access-1", "refreshToken": NEW}))
    server.route("/api/sso/ticket", json_route(200, {"ticket": TICKET}))
    shell, first = start("success")
    check_eq(first.path, "/api/sso/session", "the main window's first address")
    query = parse_qs(urlsplit(first.target).query)
    check_eq(query, {"ticket": [TICKET], "next": [START_PATH]}, "the hand-off page's query")
    check(f"ticket={TICKET.replace('+', '%2B').replace('/', '%2F').replace('=', '%3D')}&next="
          "%2Fapp%2Fvantu%3Fstandalone%3D1%26sv%3D1.1.0.18" in first.target,
          f"the hand-off query is percent-encoded: {first.target}")
    check_eq(s.sign_in_lines(shell)[:1], ["start: shared session \u2192 ticket hand-off"], "log line")
    refresh = server.requests(lambda r: r.time >= shell.started_at and r.path == "/api/auth/refresh")
    check_eq([json.loads(r.body) for r in refresh], [{"refreshToken": OLD}], "refresh body")
    ticket = server.requests(lambda r: r.time >= shell.started_at and r.path == "/api/sso/ticket")
    check_eq([r.header("Authorization") for r in ticket], ["Bearer access-1"], "ticket authorization")
    check_eq([json.loads(r.body) for r in ticket], [{"panel": "pexa-desktop"}], "ticket body")
    stored = s.valid_record(s.secret_lookup(env))
    check(stored is not None and stored["refresh_token"] == NEW and stored["user_id"] == "u-handoff",
          f"the record carries the new refresh token: {stored}")
    for line in s.sign_in_lines(shell):
        for secret in (OLD, NEW, "access-1", TICKET):
            check(secret not in line, "no token or ticket in a log line")
    shell.check_alive("after the hand-off")
    shell.stop()


def options(parser):
    parser.add_argument("--helper", required=True, help="the signin_helper program")


if __name__ == "__main__":
    run(main, options)
