#!/usr/bin/env python3
"""Links the engine does not open itself (mailto:, tel:, an unknown scheme)
leave a reachable panel page where it is: no offline page, no engine error
page, no retry. A real failure to reach the server afterwards still shows the
offline page."""

import json
import os
import sys
import threading
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_offline import MIN_BUTTON_PIXELS, OFFLINE_BACKGROUND, RETRY_BUTTON, offline_look
from tovra_e2e import (DISPLAY_NAME_EN, START_PATH, Route, check, check_eq, near_to, pages,
                       run, wait_until)

SPLASH_SIZE = (640, 400)
BEATS_AFTER = 12
SIGN_TIP = near_to("#e5484d", 10)

SCRIPT = """
var doc = Math.random().toString(36).slice(2), tried = false;
var links = ['mailto:someone@tovra.example', 'tel:+982100000000', 'tovra-unknown:thing'];
// On a timer of its own: a navigation that starts cancels the page's fetches,
// and a cancelled one may never settle. The server's answer to a beat says
// when to go on to the control.
function beat() {
  fetch('/__beat?doc=' + doc + '&tried=' + tried, {cache: 'no-store'})
    .then(function (r) { return r.json(); })
    .then(function (step) {
      if (step.go && timer) { clearInterval(timer); timer = 0; location.href = 'https://offline.invalid/x'; }
    }, function () {});
}
var timer;
addEventListener('load', function () {
  timer = setInterval(beat, 150);
  var i = 0;
  (function next() {
    if (i == links.length) { tried = true; __e2eReport('tried', {doc: doc}); return; }
    location.href = links[i++];
    setTimeout(next, 400);
  })();
});
"""


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.page("links", SCRIPT, body="<h1>a reachable panel</h1>"))
    beats, go = [], threading.Event()

    def beat(request):
        query = parse_qs(request.query)
        beats.append((query.get("doc", [""])[0], query.get("tried", [""])[0] == "true"))
        return Route(body=json.dumps({"go": go.is_set()}), content_type="application/json")

    server.route("/__beat", Route(handler=beat))
    shell = e2e.start_shell()
    win = e2e.x.wait_for_window(
        title=DISPLAY_NAME_EN, viewable=True, timeout=60,
        predicate=lambda w: (w.width, w.height) != SPLASH_SIZE,
        what="the main window to be shown")
    tried = server.wait_for_report("tried", timeout=60)
    doc = tried.data["doc"]

    def beats_after():
        return [b for b in list(beats) if b[1]]
    wait_until(lambda: len(beats_after()) >= BEATS_AFTER, 60,
               f"{BEATS_AFTER} heartbeats of the page after the links")
    check(all(d == doc for d, _ in beats_after()),
          "the page that followed the links is the one that keeps beating")
    background, _ = offline_look(e2e, win, "after-links")
    check(background < 0.2, f"the offline page's background covers {background:.0%} of the window")
    starts = server.requests(lambda r: r.method == "GET" and r.target == START_PATH)
    check_eq(len(starts), 1, "loads of the start address (no retry)")
    go.set()

    # Control: a host that does not resolve still shows the offline page, its
    # sign drawn by the page itself (the red tip), not by a font.
    def offline_page_shown():
        shot = e2e.x.screenshot(os.path.join(e2e.tmp, "probe.png"))
        inner = shot.crop(win.x, win.y, win.width, win.height)
        if inner.fraction(OFFLINE_BACKGROUND) > 0.5 and inner.count(RETRY_BUTTON) >= MIN_BUTTON_PIXELS:
            return shot, inner.count(SIGN_TIP)
        return None
    shot, tip = wait_until(offline_page_shown, 30, "the offline page after a real failure",
                           interval=0.3)
    shot.save_png(os.path.join(e2e.out_dir, "offline-control.png"))
    check(tip >= 12, f"the satellite-antenna sign's tip shows with {tip} pixels")
    shell.check_alive("after the links")
    shell.stop()


if __name__ == "__main__":
    run(main)
