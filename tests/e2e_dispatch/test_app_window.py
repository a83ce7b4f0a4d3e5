#!/usr/bin/env python3
"""tovra_open_app_window starts a second instance of the program with the
normalised address as its one argument and answers at once; the address
checks; the ended instance is reaped (no zombie under the first shell)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import (MANUAL_READY, Driver, check, check_eq, check_outcome, error,
                              invalid_args, ok, pages, run_table)
import tovra_e2e

ASKED = "https://PANEL.TOVRA.EXAMPLE:443/app/second?x=1#part"
SERIALISED = "https://panel.tovra.example/app/second?x=1#part"

# The second instance closes its own main window as soon as it runs; with the
# splash closed after its time-out, its last window is gone and it ends.
SECOND_JS = """
__e2eReport('second', {panel_url: String(window.__QX_PANEL_URL)}).then(function () {
  return __e2eInvoke('second-close', 'tovra_window_ctl', {op: 'close'});
});
"""


def stat_of(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    return fields[0], int(fields[1])


def cmdline_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [p.decode("utf-8", "replace") for p in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def children_of(ppid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = stat_of(int(entry))
            if st and st[1] == ppid:
                out.append(int(entry))
    return out


def program_children(ppid, binary):
    """[(pid, argv)] of the children of ppid that run the program itself."""
    out = []
    for pid in children_of(ppid):
        argv = cmdline_of(pid)
        if argv and os.path.realpath(argv[0]) == os.path.realpath(binary):
            out.append((pid, argv))
    return out


def main(e2e):
    server = e2e.server()
    driver = Driver(server, "main")
    server.page("/app/vantu", driver.page(head=MANUAL_READY))
    server.page("/app/second", pages.page("second instance", SECOND_JS, head=MANUAL_READY))
    shell = e2e.start_shell()
    driver.wait_ready()

    run_table(driver, [
        ("tovra_open_app_window", {}, None,
         invalid_args("url", "tovra_open_app_window",
                      "command tovra_open_app_window missing required key url")),
        ("tovra_open_app_window", {"url": "no address"}, None, error("bad address")),
        ("tovra_open_app_window", {"url": "http://panel.tovra.example/app/second"}, None,
         error("foreign host refused")),
        ("tovra_open_app_window", {"url": "https://globe.tovra.example/app/second"}, None,
         error("foreign host refused")),
    ], "main: ")
    check(not program_children(shell.pid, e2e.binary), "a refused address started the program")

    answer = driver.call("tovra_open_app_window", {"url": ASKED})
    check_outcome(answer, ok(None), f"tovra_open_app_window {ASKED}")
    request = server.wait_for_request(
        lambda r: r.method == "GET" and r.path == "/app/second", timeout=60,
        what="the second instance's page")
    check_eq(request.target, "/app/second?x=1", "page asked for by the second instance")
    check_eq(request.host, "panel.tovra.example", "host asked for by the second instance")
    check(answer.time < request.time,
          "the answer came only after the second instance asked for its page")

    # The child of the first shell that runs the program with the one argument.
    found = tovra_e2e.wait_until(lambda: program_children(shell.pid, e2e.binary), 30,
                                 "the second instance among the first shell's children")
    check_eq(len(found), 1, "instances started")
    pid, argv = found[0]
    check_eq(argv[1:], [SERIALISED], "arguments of the second instance")
    second = server.wait_for_report("second")
    check_eq(second.data.get("panel_url"), SERIALISED, "start address of the second instance")

    # It ends once its windows are gone; the first shell reaps it.
    def reaped():
        st = stat_of(pid)
        if st is None:
            return True
        if st[0] == "Z":
            raise tovra_e2e.CheckFailed(f"process {pid} is a zombie of {st[1]}")
        raise tovra_e2e.CheckFailed(f"process {pid} is still running (state {st[0]})")
    tovra_e2e.wait_until(reaped, 60, "the second instance to end and be reaped")
    shell.check_alive("after the second instance ended")
    zombies = [p for p in children_of(shell.pid) if (stat_of(p) or ("", 0))[0] == "Z"]
    check(not zombies, f"zombie children of the first shell: {zombies}")
    check_outcome(driver.call("pexa_devtools"), error("Command pexa_devtools not found"),
                  "the first shell still answers")


if __name__ == "__main__":
    tovra_e2e.run(main)
