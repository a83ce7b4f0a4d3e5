#!/usr/bin/env python3
"""Admission and dispatch answers seen by the main window's page on the panel
origin: admitted commands with and without a route, refused keys, core plugin
keys, argument readers (missing, null, wrong type, raw bytes)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import (CLOSED_LINE, MANUAL_READY, Driver, check, check_outcome, close_splash,
                              error, invalid_args, main_window, not_allowed, not_found, ok,
                              run_table, wait_for_state)
import tovra_e2e

BYTES_TEXT = ("command tovra_window_ctl expected a value for key op but the IPC call used a "
              "bytes payload")

# (command, args, raw bytes, expected answer)
CASES = [
    # Admitted, no route in this program.
    ("pexa_devtools", {}, None, not_found("pexa_devtools")),
    ("pexa_private_window", {}, None, not_found("pexa_private_window")),
    ("pexa_set_options", {"x": 1}, None, not_found("pexa_set_options")),
    # Routed by the dispatcher but not granted: refused before it.
    ("status", {}, None, not_allowed("status")),
    ("av_scan", {"path": "/"}, None, not_allowed("av_scan")),
    # Keys match as exact bytes only.
    ("tovra_window_ctl ", {"op": "front"}, None, not_allowed("tovra_window_ctl ")),
    ("TOVRA_WINDOW_CTL", {"op": "front"}, None, not_allowed("TOVRA_WINDOW_CTL")),
    ("tovra-window-ctl", {"op": "front"}, None, not_allowed("tovra-window-ctl")),
    ("Tovra_app_ready", {}, None, not_allowed("Tovra_app_ready")),
    ("", {}, None, not_allowed("")),
    # Core plugin keys: the default set is admitted (and not built here),
    # everything else refused.
    ("plugin:window|title", {}, None,
     error("Command plugin:window|title is not available in this shell")),
    ("plugin:resources|close", {"rid": 1}, None,
     error("Command plugin:resources|close is not available in this shell")),
    ("plugin:window|close", {}, None, not_allowed("plugin:window|close")),
    ("plugin:window|set_size", {}, None, not_allowed("plugin:window|set_size")),
    # Argument readers.
    ("tovra_open_window", {}, None,
     invalid_args("url", "tovra_open_window",
                  "command tovra_open_window missing required key url")),
    # JSON null for a required key goes on to conversion and fails there.
    ("tovra_open_window", {"url": None}, None, invalid_args("url", "tovra_open_window")),
    ("tovra_window_ctl", {}, None,
     invalid_args("op", "tovra_window_ctl", "command tovra_window_ctl missing required key op")),
    ("tovra_window_ctl", None, [1, 2, 3], invalid_args("op", "tovra_window_ctl", BYTES_TEXT)),
    ("tovra_window_ctl", {"op": "Size"}, None, error("tovra_window_ctl: unknown op")),
    ("tovra_window_ctl", {"op": "size "}, None, error("tovra_window_ctl: unknown op")),
    # A command that takes no panel argument runs with a raw payload too.
    ("tovra_gate_open", None, [0, 255], ok(None)),
]


def main(e2e):
    server = e2e.server()
    driver = Driver(server, "main")
    server.page("/app/vantu", driver.page(head=MANUAL_READY))
    shell = e2e.start_shell()
    ready = driver.wait_ready()
    check(ready.data["href"].startswith("https://panel.tovra.example/app/vantu"),
          f"the driver page runs on {ready.data['href']}")

    run_table(driver, CASES)

    # An ArrayBuffer is raw bytes as well.
    check_outcome(driver.call("tovra_window_ctl", raw=[7], buffer=True),
                  invalid_args("op", "tovra_window_ctl", BYTES_TEXT), "ArrayBuffer payload")

    # The raw-bytes tovra_gate_open did run: it showed the main window before
    # the splash closer would have.
    main_window(e2e, timeout=30)
    check(shell.find_line(CLOSED_LINE) is None,
          "the splash closer showed the main window before tovra_gate_open could be seen")
    close_splash(shell, driver)
    # Admitted own command with a handler.
    check_outcome(driver.call("tovra_window_ctl", {"op": "front"}), ok(None), "op front")
    win = main_window(e2e)

    # width/height null are "not given": the default 1280x800, not a clamp of 0.
    check_outcome(driver.call("tovra_window_ctl", {"op": "size", "width": 700, "height": 500}),
                  ok(None), "size 700x500")
    wait_for_state(e2e, win.id, lambda w: (w.width, w.height) == (700, 500),
                   "the main window to be 700x500")
    check_outcome(driver.call("tovra_window_ctl", {"op": "size", "width": None, "height": None}),
                  ok(None), "size with null sizes")
    wait_for_state(e2e, win.id, lambda w: (w.width, w.height) == (1280, 800),
                   "null sizes to give 1280x800")

    # A size given as a text (or a list) is refused before any op runs,
    # "close" included; the window stays as it was.
    for args in ({"op": "size", "width": "wide"}, {"op": "close", "width": "wide"},
                 {"op": "close", "height": [1]}):
        key = "width" if "width" in args else "height"
        check_outcome(driver.call("tovra_window_ctl", args),
                      invalid_args(key, "tovra_window_ctl"), f"tovra_window_ctl {args}")
    win = wait_for_state(e2e, win.id, lambda w: w.viewable, "the main window to stay")
    check((win.width, win.height) == (1280, 800), f"a refused call changed the main window: {win}")
    shell.check_alive("after the calls")


if __name__ == "__main__":
    tovra_e2e.run(main)
