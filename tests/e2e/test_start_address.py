#!/usr/bin/env python3
"""The first argument replaces the start address only when it is an https
address on the panel host; otherwise the compiled-in address is loaded."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovra_e2e import START_PATH, Route, check, check_eq, pages, run

# (arguments, the request the panel must see first)
CASES = [
    (["https://PANEL.tovra.example/app/other?x=1#f"], "/app/other?x=1"),
    (["https://panel.tovra.example:443/app/port?p=1"], "/app/port?p=1"),
    (["https://a.tovra.example/"], START_PATH),
    (["http://panel.tovra.example/app/plain"], START_PATH),
    (["--TOVRA-SIGNOUT"], START_PATH),
    (["word", "https://panel.tovra.example/app/second"], START_PATH),
]


def main(e2e):
    server = e2e.server()
    server.default_route = Route(body=pages.panel_page())
    for args, expected in CASES:
        shell = e2e.start_shell(args)

        def is_page(r):
            return r.method == "GET" and r.path not in ("/__report", "/favicon.ico")
        first = server.wait_for_request(is_page, timeout=60, after=shell.started_at,
                                        what=f"the first page request for {args}")
        e2e.note(f"{args} -> {first}")
        check_eq(first.target, expected, f"first page request for {args}")
        check_eq(first.host, "panel.tovra.example", f"host asked for {args}")
        # Wait for the page to run so any further navigation would be seen.
        server.wait_for_report("load", timeout=60, after=shell.started_at)
        others = server.requests(lambda r: r.time >= shell.started_at and is_page(r)
                                 and r.target != expected)
        check(not others, f"other pages were asked for {args}: " +
              ", ".join(str(r) for r in others))
        shell.check_alive(f"with arguments {args}")
        shell.stop()


if __name__ == "__main__":
    run(main)
