#!/usr/bin/env python3
"""The own page's gate and ready commands: tovra_app_ready soon after load
lets the splash close right after the closer's first 1.5 s wait; a page that
never reports ready is shown by tovra_gate_show at once, and the splash still
closes on its 8 s time-out."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import (CLOSED_LINE, DISPLAY_NAME, MANUAL_READY, SPLASH_SIZE, Driver,
                              check, check_between, check_eq, check_outcome, main_window, now,
                              ok, pages)
import tovra_e2e

READY_JS = """
addEventListener('load', function () {
  setTimeout(function () {
    __e2eInvoke('ready-1', 'tovra_app_ready')
      .then(function () { return __e2eInvoke('ready-2', 'tovra_app_ready'); });
  }, 300);
});
"""


def splash_windows(e2e):
    return e2e.x.windows(title=DISPLAY_NAME, viewable=True,
                         predicate=lambda w: (w.width, w.height) == SPLASH_SIZE and w.undecorated)


def ready_soon(e2e, server):
    server.page("/app/vantu", pages.page("ready soon", READY_JS, head=MANUAL_READY))
    shell = e2e.start_shell(log_name="shell-ready.log")
    first = server.wait_for_report(
        "invoke", predicate=lambda r: r.data.get("tag") == "ready-1", after=shell.started_at)
    second = server.wait_for_report(
        "invoke", predicate=lambda r: r.data.get("tag") == "ready-2", after=shell.started_at)
    for report in (first, second):
        check(report.data.get("ok") and report.data.get("value") is None,
              f"tovra_app_ready from the own page: {report}")

    line, m = shell.wait_for_line(CLOSED_LINE, timeout=30, stream="stderr")
    check_eq(m.group(2), "page ready", "reason in the splash line")
    # The closer sleeps 1.5 s, then looks every 100 ms. The flag was set
    # before the first answer reached the server.
    answered_ms = (first.time - shell.started_at) * 1000
    check_between(int(m.group(1)), 1500, max(2000, answered_ms + 300),
                  f"milliseconds in the splash line (ready answered {answered_ms:.0f} ms "
                  "after the shell started)")
    win = main_window(e2e, timeout=30)
    tovra_e2e.wait_until(lambda: not splash_windows(e2e), 30, "the splash to close")
    e2e.note(f"ready: {line.text}; main window {win}")
    shell.stop()


def gate_then_timeout(e2e, server):
    driver = Driver(server, "gate")
    server.page("/app/vantu", driver.page(head=MANUAL_READY))
    shell = e2e.start_shell(log_name="shell-gate.log")
    driver.wait_ready(after=shell.started_at)
    check(splash_windows(e2e), "no splash while the page is loaded")

    check_outcome(driver.call("tovra_gate_show"), ok(None), "tovra_gate_show from the own page")
    win = main_window(e2e, timeout=30)
    shown_at = now()
    check(splash_windows(e2e), "the splash went away with tovra_gate_show")
    check(shell.find_line(CLOSED_LINE) is None,
          "the splash closer ran before tovra_gate_show showed the main window")
    check_outcome(driver.call("tovra_gate_open"), ok(None), "tovra_gate_open from the own page")

    # Shown, not focused: until the closer focuses it (8 s after it started,
    # which is after the shell started), the window manager never makes the
    # main window the active one.
    polls = 0
    while now() < shell.started_at + 7.5:
        check(e2e.x.active_window() != win.id,
              "tovra_gate_show gave the main window the focus")
        polls += 1
    line, m = shell.wait_for_line(CLOSED_LINE, timeout=30, stream="stderr")
    tovra_e2e.wait_until(lambda: e2e.x.active_window() == win.id, 30,
                         "the splash closer to focus the main window")
    e2e.note(f"main window not active in {polls} looks before the splash closed")
    check_eq(m.group(2), "timeout", "reason in the splash line")
    check_between(int(m.group(1)), 8000, 9000, "milliseconds in the splash line")
    check(shown_at < line.time, "the main window was shown only when the splash closed")
    tovra_e2e.wait_until(lambda: not splash_windows(e2e), 30, "the splash to close")
    win = main_window(e2e, timeout=30)
    e2e.note(f"gate: {line.text}; main window {win}")
    shell.stop()


def main(e2e):
    server = e2e.server()
    ready_soon(e2e, server)
    gate_then_timeout(e2e, server)


if __name__ == "__main__":
    tovra_e2e.run(main)
