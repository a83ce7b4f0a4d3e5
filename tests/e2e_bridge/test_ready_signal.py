#!/usr/bin/env python3
"""The ready signal of the bridge: a page in the hidden main window reports
ready by itself and the splash closes for that reason; a page marked
<meta name="tovra-splash" content="manual"> does not, and the splash closes
on its time-out."""

import time

from bridge_support import CLOSED_LINE, pages
from tovra_e2e import check, check_eq, run

MANUAL = pages.MANUAL_READY


def splash_closes(e2e, server, title, head, tag):
    """(elapsed ms, reason) of the splash closer for a start page."""
    server.page("/app/vantu", pages.page(title, pages.LOAD_AND_FRAME_JS, head=head))
    since = time.monotonic()
    shell = e2e.start_shell(log_name=f"shell-{tag}.log")
    loaded = server.wait_for_report("load", lambda r: r.data.get("title") == title,
                                    timeout=90, after=since)
    line, m = shell.wait_for_line(CLOSED_LINE, timeout=60)
    e2e.note(f"{tag}: {line.text}")
    check(loaded.time <= line.time, f"{tag}: the splash closed before the page had loaded")
    shell.check_alive(f"{tag}: after the splash closed")
    shell.stop()
    return int(m.group(1)), m.group(2)


def main(e2e):
    server = e2e.server()

    ms, reason = splash_closes(e2e, server, "ordinary page", "", "automatic")
    check_eq(reason, "page ready", "reason the splash closed for an ordinary page")
    check(ms < 8000, f"the splash waited {ms} ms for an ordinary page")

    ms, reason = splash_closes(e2e, server, "manual page", MANUAL, "manual")
    check_eq(reason, "timeout", "reason the splash closed for a manual page")
    check(ms >= 8000, f"the splash closed after {ms} ms for a manual page")


if __name__ == "__main__":
    run(main)
