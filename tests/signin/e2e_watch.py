#!/usr/bin/env python3
"""A sign-out made by a second process (the program's --tovra-signout) makes
the running program's main window drop its cookies and go back to the start
address, within one check interval and once only."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_signin as s  # noqa: E402
from tovra_e2e import START_PATH, Route, check, check_eq, pages, run  # noqa: E402

WALL_LINE = "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
INTERVAL = 1.5


def main(e2e):
    server = e2e.server()
    server.default_route = Route(body=pages.panel_page(),
                                 headers={"Set-Cookie": "sid=signed-in; Secure; Path=/; Max-Age=3600"})
    env = s.start_keyring(e2e)

    def start_page(r):
        return r.method == "GET" and r.target == START_PATH

    shell = e2e.start_shell(signin=True)
    server.wait_for_request(start_page, timeout=90, after=shell.started_at, what="the first page")
    # The page's load report is a same-origin request: it carries the cookie.
    server.wait_for_report("load", timeout=60, after=shell.started_at)
    shell.wait_for_line(r"start: own sign-in \(no-record\)", timeout=30, stream="stderr")

    before = time.monotonic()
    done, _ = s.run_cli(e2e.binary, ["--tovra-signout"], env)
    check_eq((done.stdout, done.returncode), ("shared sign-in: signed out (no record)\n", 0),
             "the second process's sign-out")
    signed_out = time.monotonic()

    line, _ = shell.wait_for_line(r"signed out elsewhere", timeout=30, stream="stderr")
    reload = server.wait_for_request(start_page, timeout=30, after=signed_out,
                                     what="the start address after the sign-out")
    e2e.note(f"log line {line.time - signed_out:.2f} s and reload {reload.time - signed_out:.2f} s "
             "after the sign-out")
    check(line.time - signed_out <= INTERVAL + 3.0,
          f"the watcher acted {line.time - signed_out:.2f} s after the sign-out")
    check("sid=signed-in" not in (reload.cookie or ""),
          f"the reload carried no cookie (it sent {reload.cookie!r})")
    earlier = server.requests(lambda r: r.time < before and "sid=signed-in" in (r.cookie or ""))
    check(earlier, "the page had the cookie before the sign-out")

    # Three more checks pass; nothing further happens for the same stamp.
    deadline = time.monotonic() + 3 * INTERVAL
    while time.monotonic() < deadline:
        lines = [l for l in s.sign_in_lines(shell) if l == WALL_LINE]
        check(len(lines) == 1, f"the watcher acted {len(lines)} times")
        time.sleep(0.1)
    reloads = server.requests(lambda r: r.time >= signed_out and start_page(r))
    check_eq(len(reloads), 1, "loads of the start address after the sign-out")
    shell.check_alive("after the sign-out elsewhere")
    shell.stop()


def options(parser):
    parser.add_argument("--helper", help="the signin_helper program (not used here)")


if __name__ == "__main__":
    run(main, options)
