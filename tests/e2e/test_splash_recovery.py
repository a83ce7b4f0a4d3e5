#!/usr/bin/env python3
"""A splash whose page process never paints: the shell notices it, loads the
splash in a new page process, and when that one cannot paint either, closes
the splash and shows the main window. The fault is real: the splash's page
process is stopped with SIGSTOP the moment it is born (and in the second run
its replacement too), so it never draws a frame."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovra_e2e import (DISPLAY_NAME_EN, CheckFailed, check, check_between, check_eq,
                       is_strong_red, near_to, pages, run, wait_until)
from tovra_e2e.shell import PageProcesses

SPLASH_SIZE = (640, 400)
PAINT_WAIT_MS = 4000  # the shell's wait for the splash's first paint
CLOSED_LINE = r"splash: closed after (\d+) ms \(([a-z ]+)\)"
RESTART_LINE = r"splash: not painted after (\d+) ms; loading it in a new page process"
GIVE_UP_LINE = r"splash: not painted after (\d+) ms; closing it, main window shown"
BLUE = "#1040c0"
BLUE_PAGE = f"<style>html,body{{margin:0;background:{BLUE}}}</style><h1>stand-in</h1>"


def ended(pid):
    """The process is gone or a zombie (ended, not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rfind(b")") + 2:].startswith(b"Z")


def splash_window(e2e):
    found = e2e.x.windows(title=DISPLAY_NAME_EN, viewable=True,
                          predicate=lambda w: (w.width, w.height) == SPLASH_SIZE)
    return found[0] if found else None


def new_process(e2e, server, tag):
    """The stopped page process is ended and the splash painted in a new one."""
    shell = e2e.start_shell(log_name=f"shell-{tag}.log")
    procs = PageProcesses(shell)
    try:
        wait_until(lambda: procs.stopped or None, 60, f"{tag}: the splash's page process")
        first = procs.stopped[0]
        # What was stopped is not the main window's process: its page loads.
        server.wait_for_report("load", after=shell.started_at, timeout=60)
        line, m = shell.wait_for_line(RESTART_LINE, timeout=60, stream="stderr")
        check(int(m.group(1)) >= PAINT_WAIT_MS, f"{tag}: restarted before the wait: {line.text}")
        check(shell.find_line(CLOSED_LINE) is None,
              f"{tag}: the splash was given a new process only after the closer's wait")
        # The new process paints the splash page while the splash is up.
        painted = None
        while painted is None:
            win = splash_window(e2e)
            if win is None:
                e2e.screenshot(f"{tag}-unpainted")
                raise CheckFailed(f"{tag}: the splash closed without showing its page")
            shot = e2e.x.screenshot(os.path.join(e2e.tmp, "probe.png"))
            red = shot.crop(win.x, win.y, *SPLASH_SIZE).fraction(is_strong_red)
            if red > 0.5:
                painted = time.monotonic()
        e2e.screenshot(f"{tag}-painted")
        check(shell.find_line(GIVE_UP_LINE) is None, f"{tag}: gave up on a painting splash")
        check(len(procs.born) >= 3, f"{tag}: no new page process: {procs.born}")
        # The shell has let the stopped process go: once it runs again it
        # finds its connection closed and ends, beside the new one.
        os.kill(first, signal.SIGCONT)
        wait_until(lambda: ended(first) or None, 30, f"{tag}: the old page process to end")
        check(not ended(procs.born[-1][0]), f"{tag}: the new page process ended too")
        shell.check_alive(f"{tag}: after the splash was painted")
    finally:
        procs.close()
        shell.stop()


def gives_up(e2e, server, tag):
    """The new process does not paint either: the splash closes, the main
    window shows its page."""
    shell = e2e.start_shell(log_name=f"shell-{tag}.log")
    procs = PageProcesses(shell)
    try:
        wait_until(lambda: procs.stopped or None, 60, f"{tag}: the splash's page process")
        server.wait_for_report("load", after=shell.started_at, timeout=60)
        shell.wait_for_line(RESTART_LINE, timeout=60, stream="stderr")
        # The splash's and the main window's processes were born first; the
        # splash's replacement is the next one.
        procs.stop_from(2)
        restart, _ = shell.find_line(RESTART_LINE)
        line, m = shell.wait_for_line(GIVE_UP_LINE, timeout=60, stream="stderr")
        check(int(m.group(1)) > PAINT_WAIT_MS, f"{tag}: gave up too early: {line.text}")
        check(shell.find_line(CLOSED_LINE) is None,
              f"{tag}: the shell gave up on the splash only after the closer's wait")
        check(len(procs.stopped) >= 2, f"{tag}: no replacement was stopped: {procs.born}")
        main_win = e2e.x.wait_for_window(
            title=DISPLAY_NAME_EN, viewable=True, timeout=30,
            predicate=lambda w: (w.width, w.height) != SPLASH_SIZE,
            what=f"{tag}: the main window to be shown")
        e2e.x.wait_for_no_window(
            timeout=30, what=f"{tag}: the splash to close", title=DISPLAY_NAME_EN,
            viewable=True, predicate=lambda w: (w.width, w.height) == SPLASH_SIZE)
        # The user sees the main window's page, drawn.
        wait_until(lambda: e2e.x.screenshot(os.path.join(e2e.tmp, "probe.png")).crop(
            main_win.x, main_win.y, main_win.width, main_win.height).fraction(
                near_to(BLUE, 24)) > 0.5 or None, 30, f"{tag}: the main window's page drawn")
        e2e.screenshot(f"{tag}-main")
        check(restart.time < line.time, f"{tag}: gave up before the new process had its wait")
        # The closer still ends on its own wait, and finds no splash to close.
        closed, m = shell.wait_for_line(CLOSED_LINE, timeout=60, stream="stderr")
        check_eq(m.group(2), "timeout", f"{tag}: reason in the closer's line")
        check_between(int(m.group(1)), 8000, 9000, f"{tag}: milliseconds in the closer's line")
        shell.check_alive(f"{tag}: after the closer")
    finally:
        procs.close()
        shell.stop()


def main(e2e):
    server = e2e.server()
    # The page never reports ready: the closer keeps the splash up for its
    # whole wait, so only the paint watch can act before.
    server.page("/app/vantu", pages.page("stand-in", pages.LOAD_AND_FRAME_JS, body=BLUE_PAGE,
                                         head=pages.MANUAL_READY))
    new_process(e2e, server, "restart")
    gives_up(e2e, server, "give-up")


if __name__ == "__main__":
    run(main)
