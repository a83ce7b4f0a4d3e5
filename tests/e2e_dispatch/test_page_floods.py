#!/usr/bin/env python3
"""Pages that flood the shell, from real pages: the shell's memory stays
within a bound over its idle figure and every call gets its answer or its
error.

- The panel page keeps 4,000 async calls of 256 KiB arguments in flight:
  each settles, as the command answers it (past the bound the calls wait in
  the page) or with the refusal of a window that has too many calls in
  flight.
- A frame of a foreign origin inside the panel page keeps 40 raw posts of
  16 MiB in flight, without the key: every one is dropped as "invalid
  message", and a call from another window is still answered meanwhile
  (its latency, idle and under the flood, is printed).
- The main window on a foreign origin, admitted for nothing, posts refused
  calls 5,000 at a time and yields between bursts: every one is refused
  with the ACL's text."""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import PANEL_ORIGIN, check, not_allowed  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import Route, pages, resident_kib  # noqa: E402

# Above the shell's resident memory once its page is up and idle.
RSS_BOUND_MIB = 300
FLOOD_MS = 15000
FOREIGN_ORIGIN = "https://tovra.example"
TOO_MANY = "Command tovra_window_ctl refused: window main has too many calls in flight"
UNKNOWN_OP = "tovra_window_ctl: unknown op"

# Each page polls its own step queue and runs the step named there; the
# result is reported as kind "done" with the step's name.
STEPS_JS = """
(function () {
  var path = %(path)s;
  var sleep = function (ms) { return new Promise(function (go) { setTimeout(go, ms); }); };
  var invoke = function (cmd, args) { return window.__TOVRA__.core.invoke(cmd, args); };
  var steps = {
    // count calls kept in flight, each sent again as it settles, for ms.
    inflight: function (s) {
      var pad = 'p'.repeat(s.size), until = performance.now() + s.ms, live = 0;
      var out = {sent: 0, settled: 0, answered: 0, limited: 0, other: []};
      return new Promise(function (done) {
        function one() {
          if (performance.now() > until) { if (live === 0) done(out); return; }
          live++; out.sent++;
          invoke(s.cmd, {op: 'flood', pad: pad}).then(function () {
            out.other.push('resolved');
          }, function (e) {
            if (e === s.answer) out.answered++;
            else if (typeof e === 'string' && e.indexOf(s.limited) === 0) out.limited++;
            else if (out.other.length < 5) out.other.push(String(e));
          }).then(function () { out.settled++; live--; one(); });
        }
        for (var i = 0; i < s.count; i++) one();
      });
    },
    // bursts of refused calls, yielding to the loop between them, for ms
    // or up to total calls; then waits for every answer.
    bursts: function (s) {
      var until = performance.now() + s.ms, all = [];
      var out = {sent: 0, refused: 0, other: []};
      function burst() {
        for (var i = 0; i < s.burst; i++) {
          out.sent++;
          all.push(invoke(s.cmd, {i: i}).then(function () { out.other.push('resolved'); },
            function (e) {
              if (e === s.answer) out.refused++;
              else if (out.other.length < 5) out.other.push(String(e));
            }));
        }
      }
      return (async function () {
        while (performance.now() < until && out.sent < s.total) { burst(); await sleep(0); }
        await Promise.all(all);
        return out;
      })();
    },
    // one call at a time for ms, each timed.
    latency: async function (s) {
      var until = performance.now() + s.ms, times = [], other = [];
      while (performance.now() < until) {
        var t = performance.now();
        try { await invoke(s.cmd, {}); other.push('resolved'); }
        catch (e) { if (e !== s.answer && other.length < 5) other.push(String(e)); }
        times.push(performance.now() - t);
        await sleep(2);
      }
      times.sort(function (a, b) { return a - b; });
      var at = function (q) { return times[Math.min(times.length - 1, Math.floor(q * times.length))]; };
      return {calls: times.length, p50: at(0.5), p99: at(0.99), max: times[times.length - 1],
              other: other};
    },
    frame: function (s) {
      var f = document.createElement('iframe');
      f.src = s.url;
      document.body.appendChild(f);
      return Promise.resolve({});
    },
    open: function (s) { return invoke('tovra_open_window', s.args); },
    go: function (s) { location.href = s.url; return new Promise(function () {}); },
  };
  async function drive() {
    for (;;) {
      var step;
      try { step = await (await fetch(path, {cache: 'no-store'})).json(); }
      catch (e) { await sleep(200); continue; }
      if (step.idle) { await sleep(40); continue; }
      var result;
      try { result = {ok: true, value: await steps[step.run](step)}; }
      catch (e) { result = {ok: false, error: String(e)}; }
      await __e2eReport('done', {page: %(name)s, step: step.run, result: result});
    }
  }
  __e2eReport('ready', {page: %(name)s}).then(drive);
})();
"""

# Raw posts of 16 MiB without the key, count of them in flight, for ms.
FRAME_JS = """
(function () {
  var q = new URLSearchParams(location.search);
  var count = +q.get('count'), until = performance.now() + +q.get('ms');
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovra;
  if (!channel) { __e2eReport('frame', {error: 'no channel'}); return; }
  var big = 'x'.repeat(16 << 20), live = 0;
  var out = {sent: 0, invalid: 0, other: []};
  __e2eReport('frame-started', {});
  function one() {
    if (performance.now() > until) { if (live === 0) __e2eReport('frame', out); return; }
    live++; out.sent++;
    channel.postMessage(big).then(function (v) { out.other.push('resolved ' + String(v)); },
      function (e) {
        if (e && e.message === 'invalid message') out.invalid++;
        else if (out.other.length < 5) out.other.push(String(e && e.message || e));
      }).then(function () { live--; one(); });
  }
  for (var i = 0; i < count; i++) one();
})();
"""


class Steps:
    """A page's step queue on the server."""

    def __init__(self, server, name):
        self.server, self.name = server, name
        self.path = f"/__steps/{name}"
        self._queue = []
        self._lock = threading.Lock()
        server.route(self.path, Route(handler=self._next))

    def _next(self, request):
        with self._lock:
            step = self._queue.pop(0) if self._queue else {"idle": True}
        return Route(body=json.dumps(step), content_type="application/json")

    def page(self, title):
        script = STEPS_JS % {"path": json.dumps(self.path),
                             "name": json.dumps(self.name)}
        return pages.page(title, script, body=f"<h1>{self.name}</h1>")

    def start(self, run, **fields):
        with self._lock:
            self._queue.append(dict(fields, run=run))
        return time.monotonic()

    def wait(self, run, after, timeout=120):
        report = self.server.wait_for_report(
            "done", predicate=lambda r: r.data.get("page") == self.name
            and r.data.get("step") == run, timeout=timeout, after=after)
        result = report.data["result"]
        check(result.get("ok"), f"{self.name}: step {run} failed: {result.get('error')}")
        return result["value"]

    def run(self, run, timeout=120, **fields):
        return self.wait(run, self.start(run, **fields), timeout)


class Peak:
    """The highest resident memory of one process while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, resident_kib([self.pid]))

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak / 1024


def idle_mib(pid):
    """Resident memory once it has stopped moving: the median of a few readings."""
    readings = []
    for _ in range(9):
        readings.append(resident_kib([pid]) / 1024)
        time.sleep(0.1)
    return sorted(readings)[len(readings) // 2]


def check_memory(e2e, what, idle, peak, bound=RSS_BOUND_MIB):
    e2e.note(f"{what}: resident memory {idle:.0f} MiB idle, peak {peak:.0f} MiB "
             f"(+{peak - idle:.0f} MiB; bound +{bound} MiB)")
    check(peak - idle <= bound,
          f"{what}: the shell grew from {idle:.0f} to {peak:.0f} MiB, more than "
          f"{bound} MiB above idle")


def main(e2e):
    server = e2e.server()
    main_steps = Steps(server, "main")
    other_steps = Steps(server, "other")
    server.page("/app/vantu", main_steps.page("flood panel"))
    server.page("/sec/other", other_steps.page("other window"))
    server.page("/frame", pages.page("foreign frame", FRAME_JS), host="tovra.example")
    server.page("/foreign", main_steps.page("foreign page"), host="tovra.example")
    shell = e2e.start_shell()
    server.wait_for_report("ready", predicate=lambda r: r.data.get("page") == "main",
                           timeout=90)
    after = main_steps.start("open", args={"url": f"{PANEL_ORIGIN}/sec/other",
                                           "label": "private-other", "title": "other"})
    main_steps.wait("open", after)
    server.wait_for_report("ready", predicate=lambda r: r.data.get("page") == "other",
                           timeout=90)

    # The shell's idle figure, once both pages are up: every flood is held
    # against it.
    idle = idle_mib(shell.pid)

    # The admitted page, 4,000 calls of 256 KiB in flight.
    peak = Peak(shell.pid)
    out = main_steps.run("inflight", cmd="tovra_window_ctl", count=4000, size=256 << 10,
                         ms=FLOOD_MS, answer=UNKNOWN_OP, limited=TOO_MANY, timeout=180)
    check_memory(e2e, "4,000 async calls of 256 KiB", idle, peak.stop())
    e2e.note(f"in flight: {out}")
    check(out["settled"] == out["sent"] and not out["other"],
          f"calls in flight: not every call got its answer or the limit's error: {out}")
    check(out["answered"] > 0 and out["answered"] + out["limited"] == out["sent"],
          f"calls in flight: expected the command's answers (or the bound's refusal): {out}")
    shell.check_alive("after the calls in flight")

    # A foreign frame's raw posts of 16 MiB; another window's calls meanwhile.
    quiet = other_steps.run("latency", cmd="pexa_devtools", ms=3000,
                            answer="Command pexa_devtools not found")
    peak = Peak(shell.pid)
    after = main_steps.start("frame", url=f"{FOREIGN_ORIGIN}/frame?count=40&ms={FLOOD_MS}")
    server.wait_for_report("frame-started", timeout=60, after=after)
    loaded = other_steps.run("latency", cmd="pexa_devtools", ms=FLOOD_MS // 2,
                             answer="Command pexa_devtools not found")
    frame = server.wait_for_report("frame", timeout=180, after=after).data
    # The frame's posts are in the shell's hands from the moment WebKit has
    # read them; the shell keeps nothing of them after their head.
    check_memory(e2e, "40 raw posts of 16 MiB from a foreign frame", idle, peak.stop(),
                 bound=40 * 16)
    e2e.note(f"another window's call, idle: {quiet}")
    e2e.note(f"another window's call, under the frame's flood: {loaded}")
    e2e.note(f"foreign frame: {frame}")
    print(f"latency of another window's call (ms): idle p50 {quiet['p50']:.1f} "
          f"p99 {quiet['p99']:.1f} max {quiet['max']:.1f}; under the frame's flood p50 "
          f"{loaded['p50']:.1f} p99 {loaded['p99']:.1f} max {loaded['max']:.1f}")
    check(frame.get("sent", 0) > 40 and frame["invalid"] == frame["sent"] and not frame["other"],
          f"the frame's raw posts were not all dropped as invalid: {frame}")
    for name, got in (("idle", quiet), ("under the flood", loaded)):
        check(got["calls"] > 0 and not got["other"],
              f"another window's calls {name} were not all answered as expected: {got}")

    # The main window on a foreign origin: refused calls, 5,000 a burst.
    main_steps.start("go", url=f"{FOREIGN_ORIGIN}/foreign")
    after = time.monotonic()
    server.wait_for_report("ready", predicate=lambda r: r.data.get("page") == "main"
                           and r.data.get("href", "").startswith(FOREIGN_ORIGIN), timeout=90)
    peak = Peak(shell.pid)
    out = main_steps.run("bursts", cmd="fm_copy", burst=5000, ms=FLOOD_MS, total=250000,
                         answer=not_allowed("fm_copy")[1], timeout=300)
    check_memory(e2e, "bursts of refused calls", idle, peak.stop())
    e2e.note(f"refused bursts: {out}")
    check(out["sent"] > 5000 and out["refused"] == out["sent"] and not out["other"],
          f"refused bursts: not every call was refused with the ACL's text: {out}")
    shell.check_alive("after the floods")
    shell.stop()


if __name__ == "__main__":
    tovra_e2e.run(main)
