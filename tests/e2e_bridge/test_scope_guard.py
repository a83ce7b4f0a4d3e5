#!/usr/bin/env python3
"""The launcher scope guard in the real main window: the panel page goes to
the site root, the guard sends the window back to the start address; three
times in a row, and the fourth return within 15 s is not made.

Each start page counts its visit and notes the guard's counter as it finds
it; the root page compares the counter with that note, so it can tell from
its own first script whether the guard wrote a return (and is leaving) or
let it stay."""

from bridge_support import START_URL, pages, tovra_e2e
from tovra_e2e import check, check_eq, run

BOUNCE_KEY = "tovra.scope.bounce"

START_JS = """
var visits = Number(sessionStorage.getItem('e2e.visits') || 0) + 1;
sessionStorage.setItem('e2e.visits', String(visits));
sessionStorage.setItem('e2e.seen', String(sessionStorage.getItem(%(key)r)));
__e2eReport('start', {visits: visits, panel_url: String(window.__QX_PANEL_URL)});
addEventListener('load', function () { location.href = '/'; });
""" % {"key": BOUNCE_KEY}

ROOT_JS = """
var now = String(sessionStorage.getItem(%(key)r));
var counter = null;
try { counter = JSON.parse(now); } catch (e) {}
__e2eReport('root', {visits: Number(sessionStorage.getItem('e2e.visits')),
                     returned: now !== sessionStorage.getItem('e2e.seen'),
                     n: counter && counter.n});
""" % {"key": BOUNCE_KEY}


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.page("start page", START_JS))
    server.page("/", pages.page("launcher stand-in", ROOT_JS))
    shell = e2e.start_shell()

    stayed = server.wait_for_report(
        "root", lambda r: not r.data.get("returned"), timeout=120)
    check_eq(stayed.data.get("visits"), 4, "start page visits before the window stayed at the root")
    check_eq(stayed.data.get("n"), 3, "returns counted when the fourth was refused")

    visits = [r.data["visits"] for r in server.reports("start")]
    check_eq(visits, [1, 2, 3, 4], "start page visits")
    for r in server.reports("start"):
        check_eq(r.data.get("href"), START_URL, "address the window was sent back to")
        check_eq(r.data.get("panel_url"), START_URL, "__QX_PANEL_URL")

    # Every return the guard made came straight after a visit of the root.
    order = [(q.path, q.target) for q in server.requests()
             if q.path in ("/", "/app/vantu")]
    check_eq([p for p, _ in order], ["/app/vantu", "/"] * 4, "page requests in order")
    check(all(t == tovra_e2e.START_PATH for p, t in order if p == "/app/vantu"),
          f"returns to another address: {order}")
    shell.check_alive("after the returns")
    shell.stop()


if __name__ == "__main__":
    run(main)
