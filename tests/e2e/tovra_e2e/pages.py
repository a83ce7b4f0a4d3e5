"""Test pages that report back to the stand-in panel.

Every page built here defines two helpers before its own script runs:

  __e2eReport(kind, data)       POST {kind, href, ...data} to the server's
                                report endpoint; the test reads it as a Report.
  __e2eInvoke(tag, cmd, args)   call the shell's page API
                                (window.__TOVRA__.core.invoke) and report
                                {tag, cmd, ok, value | error} as kind "invoke".

The report goes to the panel origin whatever host served the page; the
server allows it cross-origin, and a text body needs no preflight.
"""

import html
import json

from .server import REPORT_PATH

PANEL_ORIGIN = "https://panel.tovra.example"

HELPERS_JS = """
window.__e2eReport = function (kind, data) {
  var record = Object.assign({kind: kind, href: String(location.href)}, data || {});
  return fetch(%(report)s, {method: 'POST', body: JSON.stringify(record), keepalive: true})
    .catch(function () {});
};
window.__e2eInvoke = function (tag, cmd, args) {
  var api = window.__TOVRA__ && window.__TOVRA__.core;
  if (!api || typeof api.invoke !== 'function') {
    return __e2eReport('invoke', {tag: tag, cmd: cmd, ok: false, error: 'no page API'});
  }
  var settle = function (ok, key) {
    return function (v) {
      var r = {tag: tag, cmd: cmd, ok: ok};
      r[key] = (ok || typeof v === 'string') ? v : String(v);
      return __e2eReport('invoke', r);
    };
  };
  try {
    return api.invoke(cmd, args === undefined ? {} : args)
      .then(settle(true, 'value'), settle(false, 'error'));
  } catch (e) {
    return settle(false, 'error')('threw: ' + e);
  }
};
""" % {"report": json.dumps(PANEL_ORIGIN + REPORT_PATH)}


def page(title, script="", body="", head=""):
    """A complete HTML document with the report helpers and `script`."""
    return (
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(title)}</title>{head}"
        f"<script>{HELPERS_JS}</script></head>"
        f"<body>{body}<script>{script}</script></body></html>\n")


# A page that reports "load" (with its visibility) when it has loaded and
# "frame" when its first animation frame ran.
LOAD_AND_FRAME_JS = """
addEventListener('load', function () {
  __e2eReport('load', {visibility: document.visibilityState, title: document.title});
  requestAnimationFrame(function () {
    __e2eReport('frame', {visibility: document.visibilityState});
  });
});
document.addEventListener('visibilitychange', function () {
  __e2eReport('visibility', {visibility: document.visibilityState});
});
"""


# A head that takes the ready signal on the page itself: the desktop bridge
# then never reports ready for it, and the splash closer ends on its wait.
MANUAL_READY = '<meta name="tovra-splash" content="manual">'


def panel_page(title="Tovra panel (test page)", extra_script="", body=""):
    return page(title, LOAD_AND_FRAME_JS + extra_script,
                body or "<h1>test panel page</h1>")
