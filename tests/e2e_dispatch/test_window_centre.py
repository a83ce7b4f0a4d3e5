#!/usr/bin/env python3
"""tovra_window_ctl "size" centres the window at its new size: from the
maximized main window, and on a secondary window that grows or shrinks."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import (MANUAL_READY, PANEL_ORIGIN, Driver, check_outcome, close_splash,
                              main_window, ok, wait_for_state, window_of)
import tovra_e2e

SCREEN = (1920, 1080)


def centred_at(width, height, slack=30):
    """The window has this size and its middle is near the screen's (the
    frame moves the client area by a few pixels)."""
    def condition(w):
        mx, my = w.x + w.width / 2, w.y + w.height / 2
        return ((w.width, w.height) == (width, height)
                and abs(mx - SCREEN[0] / 2) <= slack and abs(my - SCREEN[1] / 2) <= slack)
    return condition


def main(e2e):
    server = e2e.server()
    main_driver = Driver(server, "main")
    side = Driver(server, "side")
    server.page("/app/vantu", main_driver.page(head=MANUAL_READY))
    server.page("/sec/side", side.page())
    shell = e2e.start_shell()
    main_driver.wait_ready()

    def size(driver, **sizes):
        check_outcome(driver.call("tovra_window_ctl", dict(op="size", **sizes)), ok(None),
                      f"size {sizes}")

    check_outcome(main_driver.call("tovra_window_ctl", {"op": "front"}), ok(None), "front")
    wid = main_window(e2e).id
    close_splash(shell, main_driver)
    wait_for_state(e2e, wid, lambda w: w.maximized, "the main window to be maximized")
    size(main_driver)
    wait_for_state(e2e, wid, centred_at(1280, 800),
                   "the main window to be 1280x800 and centred after size from maximized")

    check_outcome(main_driver.call("tovra_open_window", {
        "url": f"{PANEL_ORIGIN}/sec/side", "label": "private-side", "title": "side"}),
        ok(None), "opening the side window")
    side.wait_ready()
    side_id = window_of(e2e, "side").id
    for sizes, (width, height) in (({"width": 100, "height": 100}, (320, 240)),
                                   ({"width": 1500, "height": 900}, (1500, 900))):
        size(side, **sizes)
        wait_for_state(e2e, side_id, centred_at(width, height),
                       f"the side window to be {width}x{height} and centred")


if __name__ == "__main__":
    tovra_e2e.run(main)
