#!/usr/bin/env python3
"""The terminal at a low descriptor limit, from its own page.

The shell runs with RLIMIT_NOFILE at 512. Its first session floods output
(`seq` without end) while the page starts sessions until one is refused:
the refusal is the operating system's "Too many open files" text, and it
comes while the shell still has descriptors to spare (the windows pass
large messages through descriptors of their own), so everything else goes
on: the flood still reaches the page, a pty_write of nearly 4 KiB to the
second and the last session is answered and run, 4 MB of output of one
session reaches the page in full, killing every session brings each its
one pty-exit, and a new session afterwards runs what it is told."""

import os
import resource
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import check  # noqa: E402

LIMIT = 512
REFUSAL = "Too many open files (os error 24)"
# Descriptors the shell keeps free when it refuses a session, at the least.
RESERVE = 64
OUTPUT_BYTES = 4000000

FD_JS = """
(function () {
  var inv = function (c, a) { return window.__TOVRA__.core.invoke(c, a); };
  var tail = {}, zs = {}, bytes = {}, exits = {};
  function wait(ms) { return new Promise(function (go) { setTimeout(go, ms); }); }
  async function until(pred, ms) {
    var end = performance.now() + ms;
    while (!pred()) { if (performance.now() > end) return false; await wait(20); }
    return true;
  }
  // The outcome of a call, or a time-out when it is not answered in 60 s.
  function answer(p) {
    return Promise.race([
      p.then(function (v) { return {ok: true, value: v}; },
             function (e) { return {ok: false, error: String(e)}; }),
      wait(60000).then(function () { return {ok: false, error: 'no answer in 60 s'}; })]);
  }
  function seen(id, needle) { return (tail[id] || '').indexOf(needle) >= 0; }
  async function run() {
    await window.__TOVRA__.event.listen('pty-data', function (e) {
      var id = e.payload.id, d = e.payload.data;
      bytes[id] = (bytes[id] || 0) + d.length;
      tail[id] = ((tail[id] || '') + d).slice(-4096);
      var m = d.match(/Q/g);
      zs[id] = (zs[id] || 0) + (m ? m.length : 0);
    });
    await window.__TOVRA__.event.listen('pty-exit', function (e) {
      exits[e.payload.id] = (exits[e.payload.id] || 0) + 1;
    });
    await __e2eReport('listening', {});
    var flooder = (await inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30})).id;
    await inv('pty_write', {id: flooder, data: 'exec seq 1000000000\\n'});
    var ids = [flooder], refused = null;
    for (var i = 0; i < 1000 && refused === null; i++) {
      var r = await answer(inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30}));
      if (r.ok) ids.push(r.value.id); else refused = r.error;
    }
    var out = {sessions: ids.length, refused: refused, writes: []};
    await __e2eReport('refused', {});
    // More sessions asked for while large writes are in flight: each
    // refused, each write answered.
    var retry = [], line_writes = [];
    for (var j = 0; j < 40; j++) {
      retry.push(answer(inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30})));
      line_writes.push(answer(inv('pty_write', {id: ids[1 + j % (ids.length - 1)],
                                                data: ': ' + 'y'.repeat(3900) + '\\n'})));
    }
    var retried = await Promise.all(retry);
    out.retries_started = retried.filter(function (a) { return a.ok; }).length;
    retried.forEach(function (a) { if (a.ok) ids.push(a.value.id); });
    out.retry_errors = retried.filter(function (a) { return !a.ok && a.error !== refused; });
    out.line_writes_failed = (await Promise.all(line_writes)).filter(function (a) { return !a.ok; });
    var flooded = bytes[flooder] || 0;
    out.flood_goes_on = await until(function () { return bytes[flooder] > flooded + (1 << 20); }, 60000);
    var first = ids[1], last = ids[ids.length - 1];
    // Lines of nearly 4 KiB (a console line holds at most 4095 bytes) that
    // the shell runs: the answers and their output.
    for (var id of [first, last]) {
      var line = ': ' + 'x'.repeat(3900) + '; echo w$((' + id + '*3))\\n';
      out.writes.push(await answer(inv('pty_write', {id: id, data: line})));
    }
    out.echoed = [await until(function () { return seen(first, 'w' + first * 3 + '\\r'); }, 30000),
                  await until(function () { return seen(last, 'w' + last * 3 + '\\r'); }, 30000)];
    // 4 MB of Q (written in octal, so the typed line's echo holds none); the
    // quotes keep the echo from reading END.
    out.flood = await answer(inv('pty_write', {id: first, data:
        "head -c " + __OUTPUT__ + " /dev/zero | tr '\\\\0' '\\\\121'; echo; echo 'EN''D'\\n"}));
    out.flood_done = await until(function () { return seen(first, 'END'); }, 120000);
    out.zs = zs[first] || 0;
    var kills = [];
    for (var k = 0; k < ids.length; k++) kills.push(answer(inv('pty_kill', {id: ids[k]})));
    out.kills_failed = (await Promise.all(kills)).filter(function (a) { return !a.ok; });
    out.all_exited = await until(function () {
      return ids.every(function (id) { return exits[id] > 0; });
    }, 60000);
    await wait(500);  // a second pty-exit would come now
    out.exit_counts = ids.map(function (id) { return exits[id] || 0; });
    // A new session once the old ones are gone.
    var again = null;
    for (var t = 0; t < 100 && again === null; t++) {
      var s = await answer(inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30}));
      if (s.ok) again = s.value.id; else { out.again_error = s.error; await wait(100); }
    }
    if (again !== null) {
      out.again_write = await answer(inv('pty_write', {id: again, data: 'echo again$((6*7))\\n'}));
      out.again_echoed = await until(function () { return seen(again, 'again42\\r'); }, 30000);
      await inv('pty_kill', {id: again});
    }
    out.again = again;
    __e2eReport('fd-limit', out);
  }
  run().catch(function (e) { __e2eReport('fd-limit', {error: String(e)}); });
})();
""".replace("__OUTPUT__", str(OUTPUT_BYTES))


def main(e2e):
    server = e2e.server()
    page = Driver(server, "fd-limit")
    server.page("/app/terminal", page.page(title="terminal (test page)", extra_script=FD_JS))
    shell = e2e.start_shell()
    # Both limits, as `ulimit -n` sets them: the shell cannot raise its own.
    resource.prlimit(shell.pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
    page.wait_ready()
    server.wait_for_report("listening", timeout=90)
    server.wait_for_report("refused", timeout=300)
    # Sessions started or refused hold no more afterwards than now.
    free_after_refusal = LIMIT - len(os.listdir(f"/proc/{shell.pid}/fd"))
    r = server.wait_for_report("fd-limit", timeout=400).data
    check("error" not in r, f"the page's run: {r.get('error')}")
    print(f"fd limit {LIMIT}: {r['sessions']} sessions, then {r['refused']!r} with "
          f"{free_after_refusal} descriptors free", flush=True)

    check(r["refused"] == REFUSAL, f"the refused session's answer: {r['refused']!r}")
    check(r["sessions"] >= 10, f"only {r['sessions']} sessions before the refusal")
    check(free_after_refusal >= RESERVE,
          f"sessions were refused with only {free_after_refusal} descriptors free")
    check(r["retries_started"] == 0 and not r["retry_errors"],
          f"sessions asked for at the limit: {r['retries_started']} started, other answers "
          f"{r['retry_errors'][:5]}")
    check(not r["line_writes_failed"], f"writes at the limit: {r['line_writes_failed'][:5]}")
    check(r["flood_goes_on"], "the flooding session's output stopped reaching the page")
    check(all(w["ok"] for w in r["writes"]), f"the 4 KiB writes: {r['writes']}")
    check(all(r["echoed"]), f"the output of the 4 KiB lines: {r['echoed']}")
    check(r["flood"]["ok"], f"the write that starts the output: {r['flood']}")
    check(r["flood_done"] and r["zs"] == OUTPUT_BYTES,
          f"{r['zs']} of {OUTPUT_BYTES} bytes of output reached the page")
    check(not r["kills_failed"], f"pty_kill answers: {r['kills_failed'][:5]}")
    wrong = [(i, n) for i, n in enumerate(r["exit_counts"]) if n != 1]
    check(r["all_exited"] and not wrong, f"sessions without exactly one pty-exit: {wrong[:10]}")
    check(r["again"] is not None, f"no new session after the kills: {r.get('again_error')}")
    check(r["again_write"]["ok"] and r["again_echoed"],
          f"the new session: {r['again_write']}, output seen: {r['again_echoed']}")
    shell.check_alive("after the descriptor limit")


if __name__ == "__main__":
    tovra_e2e.run(main)
