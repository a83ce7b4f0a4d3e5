#!/usr/bin/env python3
"""The speech bridge in the real main window: the page's own ping and a ping
from a frame on a host below the maker's domain get a pong; a ping from a
sandboxed frame (origin "null") gets nothing."""

import json

from bridge_support import START_URL, pages, tovra_e2e
from tovra_e2e import check_eq, run

FRAME_HOST = "a.tovra.example"

# A frame that pings its parent, then tells the parent it has; when the
# parent asks, it tells how many pongs it got and from where. The parent
# asks only after its own later ping was answered, so a pong for the frame
# would have arrived before the question.
FRAME_JS = """
var pongs = [];
addEventListener('message', function (e) {
  var d = e.data || {};
  if (d.type === 'tovra.tts.pong') pongs.push(e.origin);
  if (d.kind === 'ask') parent.postMessage({kind: 'saw', name: NAME, pongs: pongs}, '*');
});
parent.postMessage({type: 'tovra.tts.ping'}, '*');
parent.postMessage({kind: 'pinged', name: NAME}, '*');
"""

TOP_JS = """
var frames = {};
var waiting = [];
function ping(then) {
  waiting.push(then);
  window.postMessage({type: 'tovra.tts.ping'}, '*');
}
addEventListener('message', function (e) {
  var d = e.data || {};
  if (d.type === 'tovra.tts.pong' && e.source === window) {
    var then = waiting.shift();
    if (then) then(e.origin);
  } else if (d.kind === 'pinged') {
    ping(function () { frames[d.name].contentWindow.postMessage({kind: 'ask'}, '*'); });
  } else if (d.kind === 'saw') {
    __e2eReport('frame-pongs', {name: d.name, pongs: d.pongs}).then(next);
  }
});
var queue = %(frames)s;
function next() {
  var f = queue.shift();
  if (!f) return __e2eReport('done', {});
  var el = document.createElement('iframe');
  frames[f.name] = el;
  if (f.sandbox) el.setAttribute('sandbox', 'allow-scripts');
  if (f.srcdoc) el.srcdoc = f.srcdoc; else el.src = f.src;
  document.body.appendChild(el);
}
addEventListener('load', function () {
  ping(function (origin) { __e2eReport('self', {origin: origin}).then(next); });
});
"""


def frame_doc(name):
    return ("<!doctype html><html><body><script>var NAME = %s;%s</script></body></html>"
            % (json.dumps(name), FRAME_JS))


def main(e2e):
    server = e2e.server()
    frames = [
        {"name": "below the maker domain", "src": f"https://{FRAME_HOST}/frame"},
        {"name": "sandboxed", "sandbox": True, "srcdoc": frame_doc("sandboxed")},
    ]
    server.page("/frame", frame_doc("below the maker domain"), host=FRAME_HOST)
    # "</" would end the page's script element early.
    listed = json.dumps(frames).replace("</", "<\\/")
    server.page("/app/vantu", pages.panel_page(extra_script=TOP_JS % {"frames": listed}))
    shell = e2e.start_shell()

    own = server.wait_for_report("self", timeout=90)
    check_eq(own.data.get("origin"), "https://panel.tovra.example", "pong to the page's own ping")
    check_eq(own.data.get("href"), START_URL, "page that pinged")

    trusted = server.wait_for_report("frame-pongs", lambda r: r.data["name"] == frames[0]["name"], timeout=60)
    check_eq(trusted.data.get("pongs"), ["https://panel.tovra.example"],
             "pongs received by the frame below the maker domain")
    untrusted = server.wait_for_report("frame-pongs", lambda r: r.data["name"] == "sandboxed", timeout=60)
    check_eq(untrusted.data.get("pongs"), [], "pongs received by the sandboxed frame")
    server.wait_for_report("done", timeout=30)
    shell.check_alive("after the pings")
    shell.stop()


if __name__ == "__main__":
    run(main)
