#!/usr/bin/env python3
"""The main window loads the start address while hidden, with the page running
as visible; the splash closer shows it maximized after its 8 s wait."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovra_e2e import (DISPLAY_NAME_EN, START_PATH, START_URL, check, check_between,
                       check_eq, pages, run)

SPLASH_SIZE = (640, 400)
CLOSED_LINE = r"splash: closed after (\d+) ms \(([a-z ]+)\)"


def main(e2e):
    server = e2e.server()
    # A page that takes the ready signal on itself and never gives it: the
    # splash closer must end on its own wait.
    server.page("/app/vantu", pages.page("a page title of its own", pages.LOAD_AND_FRAME_JS,
                                         head=pages.MANUAL_READY))
    shell = e2e.start_shell()

    request = server.wait_for_request(
        lambda r: r.method == "GET" and r.path == "/app/vantu", what="the start page")
    check_eq(request.target, START_PATH, "start page request")
    check_eq(request.header("Host"), "panel.tovra.example", "Host of the start page request")

    # The two reports travel on their own connections: either may come first.
    frame = server.wait_for_report("frame")
    load = server.wait_for_report("load")
    # Still before the splash closer's wait ends: nothing but the splash may show.
    check(shell.find_line(CLOSED_LINE) is None,
          "the page ran its first animation frame only after the splash closed")
    shown = e2e.x.windows(viewable=True)
    check(all((w.width, w.height) == SPLASH_SIZE for w in shown),
          "a window other than the splash is viewable before the splash closed:\n" +
          "\n".join(str(w) for w in shown))
    check_eq(load.data.get("href"), START_URL, "address of the loaded page")
    check_eq(load.data.get("visibility"), "visible", "visibilityState of the hidden page")
    check_eq(frame.data.get("visibility"), "visible", "visibilityState at the first frame")

    line, m = shell.wait_for_line(CLOSED_LINE, timeout=60, stream="stderr")
    check_eq(m.group(2), "timeout", "reason in the splash line")
    check_between(int(m.group(1)), 8000, 9000, "milliseconds in the splash line")
    check(frame.time < line.time, "the first frame came after the splash closed")

    main_win = e2e.x.wait_for_window(
        title=DISPLAY_NAME_EN, viewable=True, timeout=30,
        predicate=lambda w: (w.width, w.height) != SPLASH_SIZE,
        what="the main window to be shown")
    main_win = e2e.x.wait_for_window(
        timeout=15, predicate=lambda w: w.id == main_win.id and w.maximized,
        what=f"the main window to be maximized (it is {main_win})")
    e2e.note(f"main window: {main_win}")
    check(main_win.width > 1280 and main_win.height > 800,
          f"the maximized main window is no larger than its normal size: {main_win}")
    e2e.x.wait_for_no_window(
        timeout=15, what="the splash to close", title=DISPLAY_NAME_EN, viewable=True,
        predicate=lambda w: (w.width, w.height) == SPLASH_SIZE)
    e2e.screenshot("main-window")

    # Moving the page into its shown window did not load it again.
    check_eq(len(server.requests(lambda r: r.path == "/app/vantu")), 1,
             "requests for the start page")
    check_eq(len(server.reports("load")), 1, "load reports")
    shell.check_alive("after the main window was shown")


if __name__ == "__main__":
    run(main)
