"""Shared helpers of the admission and dispatch end-to-end tests.

The harness lives in tests/e2e/tovra_e2e (imported from there). On top of it
this module gives a Driver: a page that runs the invokes the test asks for,
one at a time. The page polls /__step/<name> on the stand-in panel; each step
names a command and its arguments (or raw bytes), the page calls
__TOVRA__.core.invoke and reports the outcome, and Driver.call returns it.

The server answers a poll at once (an idle step when there is nothing to do)
and the page asks again shortly after: the web engine keeps a few connections
per host for all windows together, and held polls of many windows would take
them all, so that no page could load any more.
"""

import json
import os
import queue
import sys
import threading
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import tovra_e2e  # noqa: E402
from tovra_e2e import CheckFailed, Route, check, check_between, check_eq, pages  # noqa: E402,F401

PANEL_HOST = "panel.tovra.example"
PANEL_ORIGIN = "https://" + PANEL_HOST
# PANEL_URL of the default product, as the URL parser serialises it.
PANEL_URL = tovra_e2e.START_URL
DISPLAY_NAME = tovra_e2e.DISPLAY_NAME_EN
SPLASH_SIZE = (640, 400)
CLOSED_LINE = r"splash: closed after (\d+) ms \(([a-z ]+)\)"

# A page with this tag reports ready itself; without it the desktop bridge
# reports ready once the page has loaded and painted.
MANUAL_READY = pages.MANUAL_READY

# Pause of an idle page before it polls again.
_IDLE_MS = 40

_DRIVER_JS = """
(function () {
  var path = %(path)s;
  function drive() {
    fetch(path, {cache: 'no-store'})
      .then(function (r) { return r.json(); })
      .then(function (step) {
        if (step.idle) return new Promise(function (go) { setTimeout(go, %(idle)d); });
        var args = step.args;
        if (step.bytes) {
          var view = new Uint8Array(step.bytes);
          args = step.buffer ? view.buffer : view;
        }
        return __e2eInvoke(step.tag, step.cmd, args);
      })
      .then(drive, function () { setTimeout(drive, 200); });
  }
  __e2eReport('driver', {name: %(name)s, panel_url: String(window.__QX_PANEL_URL),
                         title: document.title,
                         inner: [window.innerWidth, window.innerHeight]})
    .then(drive);
})();
"""


@dataclass
class Outcome:
    ok: bool
    value: object
    error: object
    data: dict
    time: float      # when its report reached the server (time.monotonic())

    def __str__(self):
        return (f"resolved with {json.dumps(self.value, ensure_ascii=False)}" if self.ok
                else f"rejected with {json.dumps(self.error, ensure_ascii=False)}")


class Driver:
    """One page's step queue on the server. Call script() for the page's own
    code; call() runs one invoke in that page and returns its Outcome."""

    def __init__(self, server, name):
        self.server = server
        self.name = name
        self.path = f"/__step/{name}"
        self._steps = queue.Queue()
        self._seq = 0
        self._lock = threading.Lock()
        server.route(self.path, Route(handler=self._next_step))

    def _next_step(self, request):
        try:
            step = self._steps.get_nowait()
        except queue.Empty:
            step = {"idle": True}
        return Route(body=json.dumps(step), content_type="application/json")

    def script(self):
        return _DRIVER_JS % {"path": json.dumps(self.path), "name": json.dumps(self.name),
                             "idle": _IDLE_MS}

    def page(self, title="driver page", head="", extra_script=""):
        return pages.page(title, extra_script + self.script(), head=head,
                          body=f"<h1>{self.name}</h1>")

    def wait_ready(self, timeout=90, after=None):
        """The driver report of this page (the page has loaded and polls)."""
        return self.server.wait_for_report(
            "driver", predicate=lambda r: r.data.get("name") == self.name, timeout=timeout,
            after=after)

    def send(self, cmd, args=None, raw=None, buffer=False):
        """Queue one invoke; returns its tag. `raw` (a list of byte values)
        sends a Uint8Array, or its ArrayBuffer with buffer=True."""
        with self._lock:
            self._seq += 1
            tag = f"{self.name}#{self._seq}"
        step = {"tag": tag, "cmd": cmd}
        if args is not None:
            step["args"] = args
        if raw is not None:
            step["bytes"] = list(raw)
            step["buffer"] = bool(buffer)
        self._steps.put(step)
        return tag

    def outcome(self, tag, timeout=60):
        report = self.server.wait_for_report(
            "invoke", predicate=lambda r: r.data.get("tag") == tag, timeout=timeout)
        d = report.data
        return Outcome(bool(d.get("ok")), d.get("value"), d.get("error"), d, report.time)

    def call(self, cmd, args=None, raw=None, buffer=False, timeout=60):
        return self.outcome(self.send(cmd, args, raw, buffer), timeout)


def describe_call(cmd, args=None, raw=None):
    if raw is not None:
        return f"{cmd!r} with raw bytes"
    return f"{cmd!r} {json.dumps(args, ensure_ascii=False) if args is not None else '{}'}"


def check_outcome(outcome, expected, what):
    """expected: ("ok", value), ("error", text) or ("error-prefix", text)."""
    kind, value = expected
    if kind == "ok":
        check(outcome.ok and outcome.value == value,
              f"{what}: expected to resolve with {json.dumps(value)}, {outcome}")
    elif kind == "error-prefix":
        check(not outcome.ok and isinstance(outcome.error, str)
              and outcome.error.startswith(value) and len(outcome.error) > len(value),
              f"{what}: expected to reject with a text starting "
              f"{json.dumps(value, ensure_ascii=False)}, {outcome}")
    else:
        check(not outcome.ok and outcome.error == value,
              f"{what}: expected to reject with {json.dumps(value, ensure_ascii=False)}, "
              f"{outcome}")


def run_table(driver, cases, label=""):
    """Run (cmd, args, raw, expected) rows in the driver's page; collect every
    mismatch and fail once with all of them."""
    failures = []
    for cmd, args, raw, expected in cases:
        outcome = driver.call(cmd, args, raw)
        try:
            check_outcome(outcome, expected, f"{label}{describe_call(cmd, args, raw)}")
        except CheckFailed as exc:
            failures.append(str(exc))
    check(not failures, f"{len(failures)} of {len(cases)} calls answered wrongly:\n  " +
          "\n  ".join(failures))


def ok(value=None):
    return ("ok", value)


def error(text):
    return ("error", text)


def error_starting(text):
    """A rejection whose text starts with `text` and goes on (the JSON
    reader's own message follows the framework's wrapper)."""
    return ("error-prefix", text)


def not_allowed(cmd):
    return error(f"Command {cmd} not allowed by ACL")


def not_found(cmd):
    return error(f"Command {cmd} not found")


def invalid_args(key, cmd, inner=None):
    """The reader's wrapper; inner=None: any message of the reader's own."""
    head = f"invalid args `{key}` for command `{cmd}`: "
    return error_starting(head) if inner is None else error(head + inner)


def window_of(e2e, title, timeout=60, **conditions):
    """The viewable client window with this title, once there is one."""
    return e2e.x.wait_for_window(title=title, viewable=True, timeout=timeout,
                                 what=f"a viewable window titled {title!r}", **conditions)


def main_window(e2e, timeout=60):
    """The shown main window (titled like the splash, but not splash-sized)."""
    return e2e.x.wait_for_window(
        title=DISPLAY_NAME, viewable=True, timeout=timeout,
        predicate=lambda w: (w.width, w.height) != SPLASH_SIZE or not w.undecorated,
        what="the main window to be shown")


def wait_for_state(e2e, wid, predicate, what, timeout=30):
    """The window with id `wid` once predicate(window) holds."""
    def probe():
        win = e2e.x.describe(wid)
        if win is None:
            raise CheckFailed(f"window 0x{wid:x} is gone")
        if predicate(win):
            return win
        raise CheckFailed(f"it is {win}")
    return tovra_e2e.wait_until(probe, timeout, what)


def close_splash(shell, driver):
    """Report ready from the driver's (own, main) page and wait until the
    splash closer has run, so that its show and focus of the main window
    cannot land in the middle of what the test does next."""
    check_outcome(driver.call("tovra_app_ready"), ok(None), "tovra_app_ready from the main page")
    return shell.wait_for_line(CLOSED_LINE, timeout=30, stream="stderr")


def now():
    return time.monotonic()
