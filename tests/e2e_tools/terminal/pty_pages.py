"""Page script shared by the terminal's flood tests."""

# __ptyTimedInvokes(seconds, ids): for `seconds`, calls pty_shells and
# pty_resize (on the ids in turn) one after the other, 20 ms apart, timing
# each answer. Resolves with {invokes, failures, median_ms, p99_ms,
# worst_ms}.
TIMED_INVOKES_JS = """
async function __ptyTimedInvokes(seconds, ids) {
  var inv = function (c, a) { return window.__TOVRA__.core.invoke(c, a); };
  var times = [], failures = [];
  var end = performance.now() + seconds * 1000;
  for (var k = 0; performance.now() < end; k++) {
    var t0 = performance.now();
    try {
      if (k % 2) await inv('pty_shells', {});
      else await inv('pty_resize', {id: ids[k % ids.length], cols: 100 + k % 7, rows: 30});
    } catch (e) {
      failures.push(String(e));
    }
    times.push(performance.now() - t0);
    await new Promise(function (go) { setTimeout(go, 20); });
  }
  times.sort(function (a, b) { return a - b; });
  return {invokes: times.length, failures: failures,
          median_ms: times[Math.floor(times.length / 2)],
          p99_ms: times[Math.floor(times.length * 0.99)],
          worst_ms: times[times.length - 1]};
}
"""
