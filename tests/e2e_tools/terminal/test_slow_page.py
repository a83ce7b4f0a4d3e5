#!/usr/bin/env python3
"""A page that takes a millisecond for each event, under one `yes`.

The page listens to "pty-data" with a handler that is busy for 1 ms per
event, starts one session running `yes`, and meanwhile calls pty_resize and
pty_shells one after the other. The output of a session that waits for the
page joins into one event: every batch the page runs holds at most one
"pty-data" of the session, so the page's calls are not held up behind
thousands of small events. After the flood it ends the session, whose one
"pty-exit" must come. The invoke times and the time from pty_kill to
"pty-exit" are printed for the record; bench/pty measures them."""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import Route, check, check_eq  # noqa: E402
from pty_pages import TIMED_INVOKES_JS  # noqa: E402

FLOOD_SECONDS = 10

SLOW_JS = """
(function () {
  var inv = function (c, a) { return window.__TOVRA__.core.invoke(c, a); };
  var sid = null, events = 0, bytes = 0, batches = 0, most = 0, inBatch = 0, exits = 0;
  var exitAt = null;
  function wait(ms) { return new Promise(function (go) { setTimeout(go, ms); }); }
  async function run() {
    var p = await (await fetch('/__slow/start', {cache: 'no-store'})).json();
    await window.__TOVRA__.event.listen('pty-data', function (e) {
      var until = performance.now() + 1;  // a page busy with each event
      while (performance.now() < until) {}
      if (e.payload.id !== sid) return;
      events += 1;
      bytes += e.payload.data.length;
      // The events of one batch run in one task: count them until it ends.
      if (inBatch === 0) {
        batches += 1;
        queueMicrotask(function () { most = Math.max(most, inBatch); inBatch = 0; });
      }
      inBatch += 1;
    });
    await window.__TOVRA__.event.listen('pty-exit', function (e) {
      if (e.payload.id !== sid) return;
      exits += 1;
      if (exitAt === null) exitAt = performance.now();
    });
    var s = await inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30});
    sid = s.id;
    await inv('pty_write', {id: sid, data: 'exec yes\\n'});
    var timed = await __ptyTimedInvokes(p.seconds, [sid]);
    var during = {events: events, bytes: bytes};
    var killAt = performance.now();
    await inv('pty_kill', {id: sid});
    var until = performance.now() + 60000;
    while (exits === 0 && performance.now() < until) await wait(50);
    await wait(500);  // a second pty-exit would come now
    __e2eReport('slow', Object.assign(timed, {
      during: during, events: events, bytes: bytes, batches: batches, most: most, exits: exits,
      kill_to_exit_ms: exitAt === null ? null : exitAt - killAt
    }));
  }
  run().catch(function (e) { __e2eReport('slow', {error: String(e)}); });
})();
"""


def main(e2e):
    server = e2e.server()
    page = Driver(server, "slow")
    server.route("/__slow/start", Route(body=json.dumps({"seconds": FLOOD_SECONDS}),
                                        content_type="application/json"))
    server.page("/app/terminal", page.page(title="terminal (test page)",
                                           extra_script=TIMED_INVOKES_JS + SLOW_JS))
    shell = e2e.start_shell()
    page.wait_ready()
    r = server.wait_for_report("slow", timeout=FLOOD_SECONDS + 240).data
    check("error" not in r, f"the page: {r.get('error')}")
    kill = r["kill_to_exit_ms"]
    print(f"slow page: {r['invokes']} invokes, median {r['median_ms']:.1f} ms, p99 "
          f"{r['p99_ms']:.1f} ms, worst {r['worst_ms']:.1f} ms; pty_kill to pty-exit "
          f"{'never' if kill is None else f'{kill:.0f} ms'}; {r['bytes']} bytes in "
          f"{r['events']} events, {r['batches']} batches, at most {r['most']} per batch")
    check(not r["failures"], f"invokes failed: {r['failures'][:5]}")
    check(r["invokes"] >= 10, f"only {r['invokes']} invokes answered in {FLOOD_SECONDS} s")
    check(r["during"]["bytes"] >= 1 << 20,
          f"only {r['during']['bytes']} bytes of output during the flood")
    check_eq(r["most"], 1, "the session's pty-data events in one batch, at the most")
    check_eq(r["exits"], 1, "pty-exit events after pty_kill")
    shell.check_alive("after the flood")


if __name__ == "__main__":
    tovra_e2e.run(main)
