#!/usr/bin/env python3
"""Large input from the terminal's own page.

A session whose program reads nothing takes a 16 MiB pty_write: the call is
answered (the data waits for the terminal) and a pty_shells call sent right
behind it is answered too; a second 16 MiB write is refused with the error
that names the limit, and the session is killed with its one pty-exit.
Then a session whose program records every byte it reads is sent pieces of
many sizes, all calls in flight at once: the file it writes holds them in
the order they were sent. The answer times are printed for the record."""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import Route, check  # noqa: E402

BIG = 16 << 20
# Piece sizes of the recorded session; piece i is the letter 'a' + i repeated.
PIECES = [2 << 20, 3, 1 << 20, 1, 0, 70000, 2, 3 << 20, 5, 4096, 1 << 20]
LIMIT_WORDS = "16 MiB"

INPUT_JS = """
(function () {
  var inv = function (c, a) { return window.__TOVRA__.core.invoke(c, a); };
  var text = {}, exits = {};
  function wait(ms) { return new Promise(function (go) { setTimeout(go, ms); }); }
  async function until(pred, ms) {
    var end = performance.now() + ms;
    while (!pred()) { if (performance.now() > end) return false; await wait(20); }
    return true;
  }
  // The outcome of a call, timed from the moment it was sent.
  function timed(p) {
    var t0 = performance.now();
    return p.then(function (v) { return {ok: true, value: v, ms: performance.now() - t0}; },
                  function (e) { return {ok: false, error: String(e), ms: performance.now() - t0}; });
  }
  // A session whose program is told to run in raw mode without echo, then
  // cmd; the quotes keep the echo of the typed line from reading "ready".
  async function raw_session(cmd) {
    var s = await inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30});
    text[s.id] = text[s.id] || '';
    await inv('pty_write', {id: s.id, data: "stty raw -echo; printf 'rea''dy'; " + cmd + "\\n"});
    if (!await until(function () { return text[s.id].indexOf('ready') >= 0; }, 30000)) {
      throw new Error('session ' + s.id + ' never got ready: ' + JSON.stringify(text[s.id]));
    }
    return s.id;
  }
  async function run() {
    var p = await (await fetch('/__input/start', {cache: 'no-store'})).json();
    await window.__TOVRA__.event.listen('pty-data', function (e) {
      text[e.payload.id] = (text[e.payload.id] || '') + e.payload.data;
    });
    await window.__TOVRA__.event.listen('pty-exit', function (e) {
      exits[e.payload.id] = (exits[e.payload.id] || 0) + 1;
    });
    var out = {};

    var idle = await raw_session('exec sleep 600');
    var big = 'i'.repeat(p.big);
    var both = await Promise.all([timed(inv('pty_write', {id: idle, data: big})),
                                  timed(inv('pty_shells', {}))]);
    out.big_write = both[0];
    out.shells_behind = {ok: both[1].ok, error: both[1].error, ms: both[1].ms};
    out.over_limit = await timed(inv('pty_write', {id: idle, data: big}));
    out.after_limit = await timed(inv('pty_resize', {id: idle, cols: 90, rows: 20}));
    await inv('pty_kill', {id: idle});
    await until(function () { return exits[idle] > 0; }, 30000);

    var recorder = await raw_session('exec head -c ' + p.total + " > '" + p.file + "'");
    var calls = p.pieces.map(function (n, i) {
      return timed(inv('pty_write', {id: recorder, data: String.fromCharCode(97 + i).repeat(n)}));
    });
    var answers = await Promise.all(calls);
    out.pieces = answers.map(function (a) { return {ok: a.ok, error: a.error, ms: a.ms}; });
    out.recorder_ended = await until(function () { return exits[recorder] > 0; }, 60000);
    await inv('pty_kill', {id: recorder});
    await wait(300);  // a second pty-exit would come now
    out.exits = [exits[idle] || 0, exits[recorder] || 0];
    __e2eReport('input', out);
  }
  run().catch(function (e) { __e2eReport('input', {error: String(e)}); });
})();
"""


def main(e2e):
    server = e2e.server()
    page = Driver(server, "input")
    record = os.path.join(e2e.tmp, "recorded-input")
    server.route("/__input/start", Route(
        body=json.dumps({"big": BIG, "pieces": PIECES, "total": sum(PIECES), "file": record}),
        content_type="application/json"))
    server.page("/app/terminal", page.page(title="terminal (test page)", extra_script=INPUT_JS))
    shell = e2e.start_shell()
    page.wait_ready()
    result = server.wait_for_report("input", timeout=240).data
    check("error" not in result, f"the page's run: {result.get('error')}")
    print(f"input: 16 MiB write answered in {result['big_write']['ms']:.0f} ms, the call behind "
          f"it in {result['shells_behind']['ms']:.0f} ms; pieces answered in at most "
          f"{max(p['ms'] for p in result['pieces']):.0f} ms", flush=True)

    check(result["big_write"]["ok"], f"the 16 MiB write: {result['big_write']}")
    check(result["shells_behind"]["ok"], f"the call behind it: {result['shells_behind']}")
    over = result["over_limit"]
    check(not over["ok"] and LIMIT_WORDS in over.get("error", ""),
          f"a second 16 MiB write to a program that reads nothing: {over}")
    check(result["after_limit"]["ok"], f"the session after the refusal: {result['after_limit']}")

    bad = [(i, p) for i, p in enumerate(result["pieces"]) if not p["ok"]]
    check(not bad, f"writes to the recording session failed: {bad}")
    check(result["recorder_ended"], "the recording program never read all its input")
    with open(record, "rb") as f:
        got = f.read()
    want = b"".join(bytes([97 + i]) * n for i, n in enumerate(PIECES))
    check(len(got) == len(want), f"recorded {len(got)} bytes of {len(want)}")
    if got != want:
        at = next(i for i in range(len(want)) if got[i] != want[i])
        check(False, f"the input arrived out of order from byte {at}: "
              f"{got[at:at + 16]!r} where {want[at:at + 16]!r} was sent")
    check(result["exits"] == [1, 1], f"pty-exit events of the two sessions: {result['exits']}")
    shell.check_alive("after the input")


if __name__ == "__main__":
    tovra_e2e.run(main)
