#!/usr/bin/env python3
"""The own-page check and the admission check look at the page that made the
call, not at the view's live address. A page of an admitted origin other than
the panel's, in the main window, keeps calling the gate, ready and sign-in
commands while a navigation to the panel that the shell started (the sign-out
watcher's) is pending: every call stays refused, and the splash closes on its
time-out, not as "page ready". The panel page, once loaded, is accepted."""

import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e_dispatch"))

import e2e_signin as s  # noqa: E402
from dispatch_support import (CLOSED_LINE, MANUAL_READY, Driver, check_outcome,  # noqa: E402
                              ok)
from tovra_e2e import START_PATH, Route, check, check_eq, pages, run, wait_until  # noqa: E402

OTHER = "https://globe.tovra.example/other/caller"
REFUSALS = {
    "tovra_signin_state": "no",
    "tovra_app_ready": "ready: not the application's own page",
    "tovra_gate_show": "gate: not the application's own page",
}

# Calls the three commands round after round and sends the running tally of
# outcomes as a beacon: a navigation that has started stops the page's own
# fetches, but beacons still leave.
CALLER_JS = """
(function () {
  var cmds = %(cmds)s, tally = {}, round = 0;
  function one(cmd) {
    return window.__TOVRA__.core.invoke(cmd, {}).then(
      function (v) { return cmd + ' resolved ' + JSON.stringify(v); },
      function (e) { return cmd + ' rejected ' + JSON.stringify(e); });
  }
  function next() {
    Promise.all(cmds.map(one)).then(function (outcomes) {
      round++;
      outcomes.forEach(function (o) { tally[o] = (tally[o] || 0) + 1; });
      navigator.sendBeacon('/__tally', JSON.stringify({round: round, tally: tally}));
      setTimeout(next, 50);
    });
  }
  next();
})();
""" % {"cmds": json.dumps(list(REFUSALS))}


def refused(cmd):
    return f"{cmd} rejected {json.dumps(REFUSALS[cmd])}"


def main(e2e):
    server = e2e.server()
    env = s.start_keyring(e2e)

    tallies = []  # (arrival time, round, tally)
    lock = threading.Lock()

    def tally(request):
        data = json.loads(request.body)
        with lock:
            tallies.append((time.monotonic(), data["round"], data["tally"]))
        return Route(status=204)

    server.route("/__tally", Route(handler=tally))
    server.page("/other/caller", pages.page("other", CALLER_JS, head=MANUAL_READY))
    panel = Driver(server, "panel")

    # The first start page sends the window to the other origin; the second
    # (the watcher's) is held until the test lets it go.
    held_at = []
    release = threading.Event()
    starts = []

    def start_page(request):
        starts.append(request)
        if len(starts) == 1:
            return Route(body=pages.page("start", f"location.replace({OTHER!r});"))
        if len(starts) == 2:
            held_at.append(time.monotonic())
            release.wait(120)
        return Route(body=panel.page(head=MANUAL_READY))

    server.route(START_PATH, Route(handler=start_page))

    shell = e2e.start_shell(signin=True)
    wait_until(lambda: tallies, 90, "the other page's first calls")
    done, _ = s.run_cli(e2e.binary, ["--tovra-signout"], env)
    check_eq((done.stdout, done.returncode), ("shared sign-in: signed out (no record)\n", 0),
             "the second process's sign-out")
    wait_until(lambda: held_at, 60, "the watcher to send the main window to the start address")
    try:
        # Rounds counted from a tally that left well after the navigation
        # started were all made with it pending.
        def after(t):
            with lock:
                return [x for x in tallies if x[0] >= t]
        base = wait_until(lambda: after(held_at[0] + 1.0)[:1], 60,
                          "a tally sent with the panel's load pending")[0]
        wait_until(lambda: [x for x in after(base[0]) if x[1] >= base[1] + 20], 60,
                   "20 more rounds of calls with the panel's load pending")
        _, m = shell.wait_for_line(CLOSED_LINE, timeout=60, stream="stderr")
        with lock:
            last = tallies[-1]
    finally:
        release.set()

    check_eq(m.group(2), "timeout", "reason in the splash line (no call set the page ready)")
    pending = {o: n - base[2].get(o, 0) for o, n in last[2].items() if n != base[2].get(o, 0)}
    e2e.note(f"rounds {base[1]}..{last[1]} with the load pending: {pending}")
    check(set(pending) == {refused(c) for c in REFUSALS},
          f"outcomes of the calls made with the panel's load pending: {pending}")

    panel.wait_ready(after=shell.started_at)
    check_outcome(panel.call("tovra_signin_state"), ok({"signed_in": False}),
                  "tovra_signin_state from the panel page")
    check_outcome(panel.call("tovra_app_ready"), ok(None), "tovra_app_ready from the panel page")
    shell.check_alive("after the calls")
    shell.stop()


def options(parser):
    parser.add_argument("--helper", help="the signin_helper program (not used here)")


if __name__ == "__main__":
    run(main, options)
