#!/usr/bin/env python3
"""Secondary windows opened from the main page: the label decides what their
pages may call; an open label is only brought forward; title, size, the
panel address the page sees, and the address checks."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import (PANEL_ORIGIN, PANEL_URL, Driver, check, check_eq, check_outcome,
                              error, main_window, not_allowed, not_found, ok, run_table,
                              window_of)
import tovra_e2e

DEFAULT_TITLE = "توورا"


def sec(name):
    return f"{PANEL_ORIGIN}/sec/{name}"


def main(e2e):
    server = e2e.server()
    main_driver = Driver(server, "main")
    server.page("/app/vantu", main_driver.page())
    drivers = {}
    for name in ("game", "battle", "private", "main2", "filtered", "long", "untitled", "upper"):
        drivers[name] = Driver(server, name)
        server.page(f"/sec/{name}", drivers[name].page(title=f"page {name}"))
    shell = e2e.start_shell()
    main_driver.wait_ready()

    def open_window(args, expected=ok(None)):
        check_outcome(main_driver.call("tovra_open_window", args), expected,
                      f"tovra_open_window {args}")

    def requests_for(path):
        return server.requests(lambda r: r.method == "GET" and r.path == path)

    # Address checks come before anything is created.
    run_table(main_driver, [
        ("tovra_open_window", {"url": "not a url"}, None, error("tovra_open_window: bad address")),
        ("tovra_open_window", {"url": "http://panel.tovra.example/sec/x"}, None,
         error("tovra_open_window: foreign host refused")),
        ("tovra_open_window", {"url": "https://a.tovra.example/sec/x"}, None,
         error("tovra_open_window: foreign host refused")),
        ("tovra_open_window", {"url": "https://panel.tovra.example.a.tovra.example/x"}, None,
         error("tovra_open_window: foreign host refused")),
        ("tovra_open_window", {"url": ""}, None, error("tovra_open_window: bad address")),
    ], "main: ")

    # Default label "tovra-game": the page loads with the bridge but may call nothing.
    open_window({"url": sec("game")})
    game = drivers["game"].wait_ready()
    check_eq(game.data["panel_url"], PANEL_URL, "__QX_PANEL_URL in the game window")
    win = window_of(e2e, DEFAULT_TITLE)
    check_eq((win.width, win.height), (1280, 800), "default size of a secondary window")
    run_table(drivers["game"], [
        ("pexa_devtools", {}, None, not_allowed("pexa_devtools")),
        ("tovra_window_ctl", {"op": "front"}, None, not_allowed("tovra_window_ctl")),
        ("tovra_app_ready", {}, None, not_allowed("tovra_app_ready")),
        ("plugin:event|emit", {"event": "x"}, None, not_allowed("plugin:event|emit")),
    ], "tovra-game: ")

    # Labels the capability admits; size limits 480x360 for 100x100.
    open_window({"url": sec("battle"), "label": "tovra-battle-", "title": "battle",
                 "width": 100, "height": 100})
    battle = drivers["battle"].wait_ready()
    check_eq(battle.data["panel_url"], PANEL_URL, "__QX_PANEL_URL in the battle window")
    win = window_of(e2e, "battle")
    check_eq((win.width, win.height), (480, 360), "size of a window asked for at 100x100")
    run_table(drivers["battle"], [
        ("pexa_devtools", {}, None, not_found("pexa_devtools")),
        ("status", {}, None, not_allowed("status")),
        # Admitted, but not the application's own page.
        ("tovra_gate_show", {}, None, error("gate: not the application's own page")),
        ("tovra_gate_open", {}, None, error("gate: not the application's own page")),
        ("tovra_app_ready", {}, None, error("ready: not the application's own page")),
    ], "tovra-battle-: ")

    open_window({"url": sec("private"), "label": "private-x", "title": "private",
                 "width": 900.4, "height": 600})
    drivers["private"].wait_ready()
    win = window_of(e2e, "private")
    check_eq((win.width, win.height), (900, 600), "size of the private-x window")
    check_outcome(drivers["private"].call("pexa_devtools"), not_found("pexa_devtools"),
                  "private-x: pexa_devtools")

    open_window({"url": sec("main2"), "label": "main2", "title": "main2"})
    drivers["main2"].wait_ready()
    check_outcome(drivers["main2"].call("pexa_devtools"), not_allowed("pexa_devtools"),
                  "main2: pexa_devtools")

    # The label keeps only ASCII letters, digits, '_' and '-'.
    open_window({"url": sec("filtered"), "label": "tovra-battle-a b!\u03b1", "title": "filtered"})
    drivers["filtered"].wait_ready()
    check_outcome(drivers["filtered"].call("pexa_devtools"), not_found("pexa_devtools"),
                  "window labelled 'tovra-battle-a b!\u03b1' (kept as tovra-battle-ab)")

    # At most 48 characters are kept: a label of 60 names the same window as
    # its first 48.
    long_label = "private-" + "abcdefghij" * 5 + "xy"
    open_window({"url": sec("long"), "label": long_label, "title": "long"})
    window_of(e2e, "long")

    # An open label only brings its window forward: nothing loads, nothing new shows.
    for args in ({"url": sec("long-again"), "label": long_label[:48], "title": "long again"},
                 {"url": sec("again"), "label": "private-x", "title": "again",
                  "width": 1000, "height": 700},
                 # only punctuation: the default label, which is open
                 {"url": sec("punct"), "label": "!!! ", "title": "punct"},
                 {"url": sec("main-label"), "label": "main", "title": "main label"}):
        open_window(args)
    for title, path in (("long again", "/sec/long-again"), ("again", "/sec/again"),
                        ("punct", "/sec/punct"),
                        ("main label", "/sec/main-label")):
        check(not requests_for(path), f"an open label loaded {path}")
        check(not e2e.x.windows(title=title), f"an open label made a window titled {title!r}")
    privates = e2e.x.windows(title="private")
    check_eq(len(privates), 1, "windows titled 'private'")
    check_eq((privates[0].width, privates[0].height), (900, 600),
             "size of private-x after it was asked for again")
    check_eq(len(e2e.x.windows(title=DEFAULT_TITLE)), 1, "windows with the default title")
    # The main page still runs where it was ("main" was only brought forward).
    still = main_driver.call("pexa_devtools")
    check_outcome(still, not_found("pexa_devtools"), "main page after the label main was asked for")
    check_eq(still.data["href"], PANEL_URL, "address of the main page after the label main")
    main_window(e2e)

    # An empty title is a title; an upper-case host is the panel host.
    open_window({"url": sec("untitled"), "label": "private-untitled", "title": ""})
    drivers["untitled"].wait_ready()
    main_class = main_window(e2e).wm_class
    untitled = e2e.x.wait_for_window(
        title="", viewable=True, timeout=30, wm_class=main_class[0],
        what="a viewable window of the shell with an empty title")
    check_eq((untitled.width, untitled.height), (1280, 800), "size of the untitled window")

    open_window({"url": "https://PANEL.TOVRA.EXAMPLE/sec/upper", "label": "private-up",
                 "title": "upper"})
    upper = drivers["upper"].wait_ready()
    check_eq(upper.data["href"], sec("upper"), "address loaded for an upper-case host")
    # Its page may close it (the answer may not outlive the page).
    drivers["upper"].send("tovra_window_ctl", {"op": "close"})
    e2e.x.wait_for_no_window(title="upper", timeout=30, what="the private-up window to close")
    shell.check_alive("after the secondary windows")


if __name__ == "__main__":
    tovra_e2e.run(main)
