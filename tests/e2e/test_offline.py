#!/usr/bin/env python3
"""With the panel unreachable the main window shows the offline page, which
retries the start address every 10 s and gives way to the panel once it is back."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovra_e2e import (DISPLAY_NAME_EN, START_PATH, START_URL, check, check_between,
                       check_eq, near_to, pages, run, wait_until)

SPLASH_SIZE = (640, 400)
OFFLINE_BACKGROUND = near_to("#0b1220", 6)
RETRY_BUTTON = near_to("#2f8f5b", 6)
MIN_BUTTON_PIXELS = 1500   # the button is about 150 x 44 px


def offline_look(e2e, win, name=None):
    """(background fraction, button pixels) inside the main window."""
    win = e2e.x.describe(win.id) or win
    shot = e2e.screenshot(name) if name else e2e.x.screenshot(
        os.path.join(e2e.tmp, "probe.png"))
    inner = shot.crop(win.x, win.y, win.width, win.height)
    return inner.fraction(OFFLINE_BACKGROUND), inner.count(RETRY_BUTTON)


def main(e2e):
    # Nothing listens on the panel's port: every connection is refused.
    shell = e2e.start_shell()

    _, m = shell.wait_for_line(r"splash: closed after (\d+) ms \(([a-z ]+)\)", timeout=60,
                               stream="stderr")
    check_eq(m.group(2), "timeout", "reason in the splash line")
    check_between(int(m.group(1)), 8000, 9000, "milliseconds in the splash line")

    win = e2e.x.wait_for_window(
        title=DISPLAY_NAME_EN, viewable=True, timeout=30,
        predicate=lambda w: (w.width, w.height) != SPLASH_SIZE,
        what="the main window to be shown")
    e2e.x.wait_for_no_window(
        timeout=15, what="the splash to close", viewable=True,
        predicate=lambda w: (w.width, w.height) == SPLASH_SIZE)

    def shows_offline_page():
        background, button = offline_look(e2e, win)
        return background > 0.5 and button >= MIN_BUTTON_PIXELS
    wait_until(shows_offline_page, 30, "the offline page's colours in the main window",
               interval=0.3)
    background, button = offline_look(e2e, win, "offline-page")
    e2e.note(f"offline page: {background:.0%} background, {button} button pixels")
    check_eq(e2e.x.describe(win.id).title, DISPLAY_NAME_EN, "main window title")

    # Each retry meets a listener that closes the connection at once.
    recorder = e2e.recorder()
    bursts = recorder.wait_for_attempts(3, timeout=60, gap=2.0)[:3]
    gaps = [round(b - a, 2) for a, b in zip(bursts, bursts[1:])]
    e2e.note(f"retry attempts {len(recorder.attempts())}, spacing {gaps} s")
    for gap in gaps:
        check_between(gap, 8.0, 13.0, f"seconds between retries {gaps}")
    recorder.stop()
    shell.check_alive("while retrying")

    # The panel is back: the next retry loads it in place of the offline page.
    server = e2e.server()
    server.page("/app/vantu", pages.panel_page())
    request = server.wait_for_request(
        lambda r: r.method == "GET" and r.path == "/app/vantu", timeout=30,
        what="the retry of the start page")
    check_eq(request.target, START_PATH, "retried address")
    load = server.wait_for_report("load", timeout=30)
    check_eq(load.data.get("href"), START_URL, "address of the page that replaced it")

    def offline_page_gone():
        return offline_look(e2e, win)[1] < MIN_BUTTON_PIXELS // 10
    wait_until(offline_page_gone, 30, "the offline page to leave the screen", interval=0.3)
    e2e.screenshot("panel-after-offline")
    shell.check_alive("after the panel came back")


if __name__ == "__main__":
    run(main)
