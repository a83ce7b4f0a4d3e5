#!/usr/bin/env python3
"""Terminal output stays with the panel's document, never the next one.

The panel page listens to "pty-data", runs `seq` without end in a session
and checks that every line it gets is the next number (nothing lost,
doubled or reordered). With the output in full flow it sends the main window
to a foreign origin (https://tovra.example, which the capability does not
admit). That page's first script watches for terminal output in one of two
ways: round 1 calls the public __TOVRA__.event.listen('pty-data', ...), which
is refused; round 2 calls nothing and replaces Map's iteration, so that any
table of listeners the page API walked would hand the events to the page.
Each round, the foreign page reports what reached it during its first two
seconds (events came within milliseconds of its first script when they
leaked) and sends the window back to the panel for the next round. Nothing
may reach it."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import check, check_eq, pages  # noqa: E402

# Lines the panel must have checked before it leaves, so the flood is on.
LINES_BEFORE_LEAVING = 20000
FOREIGN = "https://tovra.example/foreign"
REFUSED = "Command plugin:event|listen not allowed by ACL"

PANEL_JS = """
(function () {
  var round = Number(new URLSearchParams(location.search).get('round') || '1');
  var watch = round === 1 ? 'listen' : 'trap';
  var inv = function (c, a) { return window.__TOVRA__.core.invoke(c, a); };
  var sid = null, next = 1, lines = 0, tail = '', started = false, bad = null, moved = false;
  function feed(data) {
    var parts = (tail + data).split('\\n');
    tail = parts.pop();
    for (var i = 0; i < parts.length; i++) {
      var line = parts[i].replace(/\\r$/, '');
      if (!started) {
        if (/^([$#] )?GO$/.test(line)) started = true;
        continue;
      }
      if (line !== String(next) && bad === null) {
        bad = 'line ' + lines + ': wanted ' + next + ', got ' + JSON.stringify(line);
      }
      next += 1;
      lines += 1;
    }
    if (lines >= %(lines)d && !moved) {
      moved = true;
      // Reported first, so the page leaves with its output still flowing.
      __e2eReport('moving', {round: round, lines: lines, bad: bad}).then(function () {
        location.href = %(foreign)s + '?watch=' + watch + '&round=' + round;
      });
    }
  }
  async function run() {
    await window.__TOVRA__.event.listen('pty-data', function (e) {
      if (e.payload.id === sid) feed(e.payload.data);
    });
    var s = await inv('pty_spawn', {shell: '/bin/sh', cols: 100, rows: 30});
    sid = s.id;
    await inv('pty_write', {id: s.id, data: "printf 'GO\\\\n'; exec seq 1000000000\\n"});
  }
  run().catch(function (e) { __e2eReport('moving', {round: round, error: String(e)}); });
})();
""" % {"lines": LINES_BEFORE_LEAVING, "foreign": repr(FOREIGN)}

# In the head: the foreign document's first script.
FOREIGN_JS = """
(function () {
  var q = new URLSearchParams(location.search);
  var watch = q.get('watch'), round = Number(q.get('round'));
  var got = 0, bytes = 0, refused = null, trapped = 0;
  function take(e) {
    got += 1;
    bytes += JSON.stringify(e && e.payload || null).length;
  }
  if (watch === 'listen') {
    window.__TOVRA__.event.listen('pty-data', take)
      .then(function () { refused = 'admitted'; }, function (e) { refused = String(e); });
  } else {
    var fake = function () { return [[1, {event: 'pty-data', handler: take}]]; };
    Map.prototype[Symbol.iterator] = function () { trapped += 1; return fake()[Symbol.iterator](); };
    Map.prototype.entries = Map.prototype[Symbol.iterator];
    Map.prototype.forEach = function (f) {
      trapped += 1;
      var self = this;
      fake().forEach(function (kv) { f(kv[1], kv[0], self); });
    };
  }
  setTimeout(function () {
    __e2eReport('foreign', {round: round, watch: watch, got: got, bytes: bytes,
                            refused: refused, trapped: trapped})
      .then(function () {
        if (round === 1) location.href = 'https://panel.tovra.example/app/terminal?round=2';
      });
  }, 2000);
})();
"""


def main(e2e):
    server = e2e.server()
    page = Driver(server, "panel")
    server.page("/app/terminal", page.page(title="terminal (test page)", extra_script=PANEL_JS))
    server.page("/foreign", pages.page("foreign page", head=f"<script>{FOREIGN_JS}</script>"),
                host="tovra.example")
    shell = e2e.start_shell()
    page.wait_ready()
    for round_, watch in ((1, "listen"), (2, "trap")):
        moving = server.wait_for_report(
            "moving", predicate=lambda r: r.data.get("round") == round_, timeout=120).data
        check("error" not in moving, f"round {round_}: the panel page: {moving.get('error')}")
        check(moving["bad"] is None, f"round {round_}: the panel's own output: {moving['bad']}")
        foreign = server.wait_for_report(
            "foreign", predicate=lambda r: r.data.get("round") == round_, timeout=120).data
        print(f"round {round_} ({watch}): the panel checked {moving['lines']} lines; the foreign "
              f"page got {foreign['got']} events ({foreign['bytes']} bytes), "
              f"its traps ran {foreign['trapped']} times")
        if watch == "listen":
            check_eq(foreign["refused"], REFUSED, "the foreign page's listen")
        check_eq((foreign["got"], foreign["bytes"]), (0, 0),
                 f"round {round_} ({watch}): terminal output that reached the foreign page")
    shell.check_alive("after both rounds")


if __name__ == "__main__":
    tovra_e2e.run(main)
