#!/usr/bin/env python3
"""32 terminal sessions flooding output while the page keeps invoking.

Each session runs `seq` without end; the page checks every complete line it
gets is the next number (nothing lost, doubled or reordered) and counts the
bytes. Meanwhile it calls pty_resize and pty_shells one after the other and
times each answer. After the flood it ends every session, each with one
"pty-exit". The shell's own process must stay small all along: its output
waits for the page, it does not pile up in memory. The worst invoke time and
the peak memory are printed for the record."""

import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import Route, check  # noqa: E402
from tovra_e2e.shell import process_tree, resident_kib  # noqa: E402
from pty_pages import TIMED_INVOKES_JS  # noqa: E402

SESSIONS = 32
FLOOD_SECONDS = 20
# The terminal process (not its web processes) with every session flooding.
# Unpaced output grew it past 1 GiB within seconds.
MEMORY_LIMIT_KIB = 512 * 1024
# Every invoke must be answered; one that takes this long counts as stalled.
ANSWER_LIMIT_MS = 30000

FLOOD_JS = """
(function () {
  var inv = function (c, a) { return window.__TOVRA__.core.invoke(c, a); };
  var states = {};
  function state(id) {
    return states[id] || (states[id] = {bytes: 0, lines: 0, tail: '', started: false,
                                        next: 1, bad: null, exits: 0, events: 0});
  }
  function feed(s, data) {
    s.bytes += data.length;
    s.events += 1;
    var parts = (s.tail + data).split('\\n');
    s.tail = parts.pop();
    for (var i = 0; i < parts.length; i++) {
      var line = parts[i].replace(/\\r$/, '');
      if (!s.started) {
        // Typed ahead of the first prompt, the command is echoed before it,
        // so the prompt can stand in front of GO.
        if (/^([$#] )?GO$/.test(line)) s.started = true;
        continue;
      }
      if (line !== String(s.next) && s.bad === null) {
        s.bad = 'line ' + s.lines + ': wanted ' + s.next + ', got ' + JSON.stringify(line);
      }
      s.next += 1;
      s.lines += 1;
    }
  }
  function wait(ms) { return new Promise(function (go) { setTimeout(go, ms); }); }
  async function run() {
    var p = await (await fetch('/__flood/start', {cache: 'no-store'})).json();
    await window.__TOVRA__.event.listen('pty-data', function (e) { feed(state(e.payload.id), e.payload.data); });
    await window.__TOVRA__.event.listen('pty-exit', function (e) { state(e.payload.id).exits += 1; });
    var ids = [];
    for (var i = 0; i < p.sessions; i++) {
      var s = await inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30});
      ids.push(s.id);
      state(s.id);
      await inv('pty_write', {id: s.id, data: "printf 'GO\\\\n'; exec seq 1000000000\\n"});
    }
    __e2eReport('flooding', {ids: ids});
    var timed = await __ptyTimedInvokes(p.seconds, ids);
    var during = ids.map(function (id) { var s = state(id); return {id: id, bytes: s.bytes, started: s.started}; });
    for (var j = 0; j < ids.length; j++) await inv('pty_kill', {id: ids[j]});
    var until = performance.now() + 60000;
    while (performance.now() < until && ids.some(function (id) { return state(id).exits === 0; })) {
      await wait(100);
    }
    await wait(500);  // a second pty-exit would come now
    __e2eReport('flood', Object.assign(timed, {
      during: during,
      sessions: ids.map(function (id) {
        var s = state(id);
        return {id: id, bytes: s.bytes, lines: s.lines, events: s.events, bad: s.bad, exits: s.exits, started: s.started};
      })
    }));
  }
  run().catch(function (e) { __e2eReport('flood', {error: String(e)}); });
})();
"""


def main(e2e):
    server = e2e.server()
    page = Driver(server, "flood")
    server.route("/__flood/start", Route(
        body=json.dumps({"sessions": SESSIONS, "seconds": FLOOD_SECONDS}),
        content_type="application/json"))
    server.page("/app/terminal", page.page(title="terminal (test page)",
                                           extra_script=TIMED_INVOKES_JS + FLOOD_JS))
    shell = e2e.start_shell()
    page.wait_ready()
    server.wait_for_report("flooding", timeout=120)

    # The terminal process itself, sampled through the flood.
    peak = {"kib": 0}
    stop = threading.Event()

    def sample():
        while not stop.wait(0.25):
            own = [p for p in process_tree(shell.pid) if _comm(p).startswith("tovra-")]
            peak["kib"] = max(peak["kib"], resident_kib(own))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        result = server.wait_for_report("flood", timeout=FLOOD_SECONDS + 180).data
    finally:
        stop.set()
        sampler.join()
    check("error" not in result, f"the page's flood: {result.get('error')}")
    print(f"flood: {result['invokes']} invokes answered, median {result['median_ms']:.1f} ms, "
          f"p99 {result['p99_ms']:.1f} ms, worst {result['worst_ms']:.1f} ms; terminal process "
          f"peak {peak['kib'] // 1024} MiB; output {sum(s['bytes'] for s in result['sessions'])} "
          f"bytes in {sum(s['events'] for s in result['sessions'])} events")

    problems = []
    for s in result["sessions"]:
        if not s["started"]:
            problems.append(f"session {s['id']} never started its output")
        if s["bad"]:
            problems.append(f"session {s['id']}: {s['bad']}")
        if s["exits"] != 1:
            problems.append(f"session {s['id']}: {s['exits']} pty-exit events")
    for s in result["during"]:
        if s["bytes"] < 4096:
            problems.append(f"session {s['id']} got only {s['bytes']} bytes during the flood")
    check(not problems, "\n  ".join(problems))
    check(not result["failures"], f"invokes failed: {result['failures'][:5]}")
    check(result["invokes"] >= 10, f"only {result['invokes']} invokes in {FLOOD_SECONDS} s")
    check(result["worst_ms"] < ANSWER_LIMIT_MS, f"an invoke waited {result['worst_ms']:.0f} ms")
    check(peak["kib"] < MEMORY_LIMIT_KIB,
          f"the terminal process grew to {peak['kib'] // 1024} MiB")
    shell.check_alive("after the flood")


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


if __name__ == "__main__":
    tovra_e2e.run(main)
