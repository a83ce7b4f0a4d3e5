#!/usr/bin/env python3
"""tovra_window_ctl acts on the real window under openbox: sizes with their
limits (and the main window's minimum size), maximize, full screen (both
left by "size"), frame, keep-above, minimize, front and close; the process
ends when its last window has closed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import (MANUAL_READY, PANEL_ORIGIN, Driver, check_eq, check_outcome,
                              close_splash, main_window, ok, wait_for_state, window_of)
import tovra_e2e

SCREEN = (1920, 1080)


def size_is(width, height):
    return lambda w: (w.width, w.height) == (width, height)


def on_screen(w):
    return 0 <= w.x < SCREEN[0] and 0 <= w.y < SCREEN[1]


def not_maximized(w):
    return not ({"MAXIMIZED_VERT", "MAXIMIZED_HORZ", "FULLSCREEN"} & w.states)


def main(e2e):
    server = e2e.server()
    main_driver = Driver(server, "main")
    side = Driver(server, "side")
    server.page("/app/vantu", main_driver.page(head=MANUAL_READY))
    server.page("/sec/side", side.page())
    shell = e2e.start_shell()
    main_driver.wait_ready()

    def op(driver, name, **sizes):
        args = dict(op=name, **sizes)
        check_outcome(driver.call("tovra_window_ctl", args), ok(None), f"tovra_window_ctl {args}")

    # The main window is made hidden and maximized; "front" shows it.
    op(main_driver, "front")
    win = main_window(e2e)
    wid = win.id
    close_splash(shell, main_driver)
    win = wait_for_state(e2e, wid, lambda w: w.maximized, "the shown main window to be maximized")

    steps = [
        # (op, sizes, condition, what)
        ("size", {}, lambda w: size_is(1280, 800)(w) and not_maximized(w),
         "size without sizes: 1280x800, no longer maximized"),
        ("size", {"width": 100, "height": 100}, size_is(480, 360),
         "size 100x100 held by the main window's minimum 480x360"),
        ("size", {"width": 1000.6, "height": 640}, size_is(1001, 640), "size 1000.6x640"),
        ("maximize", {}, lambda w: w.maximized, "maximized"),
        ("fullscreen", {}, lambda w: "FULLSCREEN" in w.states and size_is(*SCREEN)(w),
         "full screen"),
        ("size", {"width": 900, "height": 500},
         lambda w: size_is(900, 500)(w) and not_maximized(w),
         "size from full screen and maximized: both left, 900x500"),
        ("frameless", {}, lambda w: w.undecorated and w.frame_extents == (0, 0, 0, 0),
         "frameless: no decorations, no frame"),
        ("framed", {}, lambda w: not w.undecorated and w.frame_extents not in (None, (0, 0, 0, 0)),
         "framed: decorations and a frame again"),
        ("ontop", {}, lambda w: "ABOVE" in w.states, "kept above"),
        ("notontop", {}, lambda w: "ABOVE" not in w.states, "no longer kept above"),
        ("minimize", {}, lambda w: "HIDDEN" in w.states or not w.viewable, "minimized"),
        ("front", {}, lambda w: w.viewable and "HIDDEN" not in w.states and on_screen(w),
         "brought to the front"),
    ]
    for name, sizes, condition, what in steps:
        op(main_driver, name, **sizes)
        win = wait_for_state(e2e, wid, condition, f"main window after {name} {sizes}: {what}")
        e2e.note(f"{name} {sizes}: {win}")

    # A secondary window has no minimum size: the command's own limits show.
    op(main_driver, "size", width=1280, height=800)
    check_outcome(main_driver.call("tovra_open_window", {
        "url": f"{PANEL_ORIGIN}/sec/side", "label": "tovra-battle-side", "title": "side"}),
        ok(None), "opening the side window")
    side.wait_ready()
    side_id = window_of(e2e, "side").id
    for sizes, (width, height) in (({"width": 100, "height": 100}, (320, 240)),
                                   ({"height": 300}, (1280, 300)),
                                   ({"width": 640.4, "height": None}, (640, 800))):
        op(side, "size", **sizes)
        wait_for_state(e2e, side_id, size_is(width, height),
                       f"side window after size {sizes} to be {width}x{height}")

    # Closing: the main window goes, the process stays for the side window
    # and ends with it.
    main_driver.send("tovra_window_ctl", {"op": "close"})
    e2e.x.wait_for_no_window(timeout=30, what="the main window to close",
                             predicate=lambda w: w.id == wid)
    shell.check_alive("with the side window still open")
    check_eq(len(e2e.x.windows(title="side", viewable=True)), 1, "side windows after main closed")
    side.send("tovra_window_ctl", {"op": "close"})
    e2e.x.wait_for_no_window(timeout=30, what="the side window to close",
                             predicate=lambda w: w.id == side_id)
    code = shell.wait_exit(timeout=60)
    check_eq(code, 0, "exit code once the last window closed")


if __name__ == "__main__":
    tovra_e2e.run(main)
