#!/usr/bin/env python3
"""The terminal's commands from its own page, with the session output read
from the events the page listens to: pty_shells lists this machine's
/etc/shells entries that exist, one per program name; pty_spawn starts
/bin/sh on a 100x30 console as session 1; what pty_write types is run by that
shell and its output streams back as "pty-data" of that id; pty_resize
changes what `stty size` reports; an unknown id is "no such terminal";
pty_kill ends the shell (its process is reaped) and its one "pty-exit" comes
after its last "pty-data"; a second session gets id 2 and its own stream."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver, check_outcome, error, ok  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import CheckFailed, check, wait_until  # noqa: E402

SHELL = "/bin/sh"
NO_SUCH = "no such terminal"
UNKNOWN_ID = 4000000000
# How long the output of one typed line may take on a loaded machine.
OUTPUT_LIMIT = 30

# Every event of the two names, numbered by the page in the order it got
# them (its reports may reach the server in another order).
LISTEN_JS = """
(function () {
  var seq = 0;
  function forward(e) {
    seq += 1;
    __e2eReport('pty', {seq: seq, event: e.event, payload: e.payload});
  }
  Promise.all(['pty-data', 'pty-exit'].map(function (name) {
    return window.__TOVRA__.event.listen(name, forward);
  })).then(function () { __e2eReport('listening', {ok: true}); },
           function (e) { __e2eReport('listening', {ok: false, error: String(e)}); });
})();
"""


def machine_shells():
    """The rows pty_shells should give for this machine's /etc/shells."""
    labels = {"powershell": "shell-ps", "pwsh": "shell-ps7"}
    rows, seen = [], set()
    with open("/etc/shells", encoding="utf-8") as f:
        for line in f:
            path = line.strip()
            if not path.startswith("/"):
                continue
            name = os.path.basename(path)
            if name in seen or not (os.path.isfile(path) and os.access(path, os.X_OK)):
                continue
            seen.add(name)
            rows.append({"id": name, "name": labels.get(name, "shell-" + name), "path": path})
    return rows


class Events:
    """The page's event reports, in the page's order."""

    def __init__(self, server):
        self.server = server

    def all(self):
        """The events 1..n that have all arrived (a gap ends the list)."""
        by_seq = {r.data["seq"]: r.data for r in self.server.reports("pty")}
        out = []
        while len(out) + 1 in by_seq:
            out.append(by_seq[len(out) + 1])
        return out

    def mark(self):
        return len(self.all())

    def of(self, sid, since=0):
        return [e for e in self.all()[since:] if e["payload"].get("id") == sid]

    def text(self, sid, since=0):
        return "".join(e["payload"]["data"] for e in self.of(sid, since)
                       if e["event"] == "pty-data")


def main(e2e):
    server = e2e.server()
    page = Driver(server, "pty")
    server.page("/app/terminal", page.page(title="terminal (test page)", extra_script=LISTEN_JS))
    shell = e2e.start_shell()
    page.wait_ready()
    listening = server.wait_for_report("listening", timeout=60)
    check(listening.data.get("ok"), f"listening to the terminal events: {listening}")
    events = Events(server)
    pids = {}

    def output(sid, pattern, keep=None):
        """The output of session sid after the call matches pattern."""
        def probe(mark):
            def seen():
                found = re.search(pattern, events.text(sid, mark))
                if not found:
                    raise CheckFailed(f"its output so far: {events.text(sid, mark)!r}")
                return found
            found = wait_until(seen, OUTPUT_LIMIT, f"{pattern!r} in the output of session {sid}")
            if keep:
                pids[keep] = int(found.group(1))
        return probe

    def ended(sid):
        """One pty-exit of sid, after its last pty-data; its shell reaped."""
        def probe(mark):
            def exited():
                exits = [e for e in events.of(sid) if e["event"] == "pty-exit"]
                if not exits:
                    raise CheckFailed(f"events of session {sid}: {events.of(sid)}")
                return exits
            wait_until(exited, OUTPUT_LIMIT, f"a pty-exit of session {sid}")
            pid = pids.get(sid)
            check(pid is not None, f"session {sid} never told its pid")
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), OUTPUT_LIMIT,
                       f"the shell {pid} of session {sid} to end and be reaped")
        return probe

    spawn = {"shell": SHELL, "cols": 100, "rows": 30}
    # (command, arguments, expected answer, checks afterwards)
    steps = [
        ("pty_shells", {}, ok({"shells": machine_shells()}), []),
        ("pty_spawn", spawn, ok({"id": 1, "shell": SHELL}), []),
        # The typed line echoes unexpanded, so only the shell's answer matches.
        ("pty_write", {"id": 1, "data": "echo e2e-$((6*7)) $$\n"}, ok(None),
         [output(1, r"e2e-42 (\d+)", keep=1)]),
        ("pty_write", {"id": 1, "data": "stty size\n"}, ok(None), [output(1, r"\b30 100\b")]),
        ("pty_resize", {"id": 1, "cols": 120, "rows": 40}, ok(None), []),
        ("pty_write", {"id": 1, "data": "stty size\n"}, ok(None), [output(1, r"\b40 120\b")]),
        ("pty_write", {"id": UNKNOWN_ID, "data": "echo lost\n"}, error(NO_SUCH), []),
        ("pty_resize", {"id": UNKNOWN_ID, "cols": 80, "rows": 24}, error(NO_SUCH), []),
        ("pty_spawn", spawn, ok({"id": 2, "shell": SHELL}), []),
        ("pty_write", {"id": 2, "data": "echo second-$((2+3)) $$\n"}, ok(None),
         [output(2, r"second-5 (\d+)", keep=2)]),
        ("pty_kill", {"id": 1}, ok(None), [ended(1)]),
        ("pty_write", {"id": 1, "data": "echo gone\n"}, error(NO_SUCH), []),
        ("pty_kill", {"id": 1}, ok(None), []),
        ("pty_kill", {"id": 2}, ok(None), [ended(2)]),
    ]
    failures = []
    for cmd, args, expected, probes in steps:
        what = f"{cmd} {args}"
        mark = events.mark()
        try:
            check_outcome(page.call(cmd, args), expected, what)
            for probe in probes:
                probe(mark)
        except CheckFailed as exc:
            failures.append(f"{what}: {exc}")
    check(not failures, f"{len(failures)} of {len(steps)} steps went wrong:\n  "
          + "\n  ".join(failures))

    # Over the whole run: the payload shapes, no stray id, and per session one
    # pty-exit as its last event.
    problems = []
    everything = events.all()
    for e in everything:
        keys = {"pty-data": ["data", "id"], "pty-exit": ["id"]}.get(e["event"])
        if keys is None or list(e["payload"]) != keys or e["payload"]["id"] not in (1, 2):
            problems.append(f"event {e}")
    for sid in (1, 2):
        kinds = [e["event"] for e in events.of(sid)]
        if kinds.count("pty-exit") != 1 or kinds[-1] != "pty-exit":
            problems.append(f"session {sid}: events {kinds}")
    check(not problems, f"of {len(everything)} events:\n  " + "\n  ".join(problems))
    shell.check_alive("after the sessions")


if __name__ == "__main__":
    tovra_e2e.run(main)
