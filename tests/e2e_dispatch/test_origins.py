#!/usr/bin/env python3
"""The main window walks through pages on many origins (each page sends the
window on to the next); on each one an admitted key answers "not found" or
"not available", a refused one "not allowed by ACL". Admitted: the panel,
globe and maker-subdomain origins over https. Refused: plain http on the
panel host, the panel host on another port, the bare maker domain, and
foreign hosts that only look like the maker's. tovra_gate_show, admitted
on all three origins, opens the gate only for https pages of the panel host."""

import http.server
import json
import os
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import PANEL_ORIGIN, PANEL_URL, check, not_allowed, not_found, pages
import tovra_e2e
from tovra_e2e import namespace
from tovra_e2e.pki import make_pki
from tovra_e2e.server import PanelServer

# Hosts this test maps to loopback on top of the harness's own.
FOREIGN_HOSTS = ("xtovra.example", "panel.tovra.example.other.example", "other.example")

PROBES = ("pexa_devtools", "plugin:window|title", "tovra_gate_show")
REFUSED = {cmd: not_allowed(cmd)[1] for cmd in PROBES}


def admitted_answers(own_page):
    """Admitted keys: no route, no core plugin, and the gate, which only the
    application's own page (https on the panel host, any path) may open."""
    return {"pexa_devtools": not_found("pexa_devtools")[1],
            "plugin:window|title": "Command plugin:window|title is not available in this shell",
            "tovra_gate_show": ("resolved", None) if own_page
            else "gate: not the application's own page"}

# (address the window goes to, address the page sees, admitted?)
WALK = [
    ("https://panel.tovra.example/o/1?q=1#frag", "https://panel.tovra.example/o/1?q=1#frag", True),
    ("https://panel.tovra.example:443/o/2", "https://panel.tovra.example/o/2", True),
    ("http://panel.tovra.example/o/3", "http://panel.tovra.example/o/3", False),
    ("https://panel.tovra.example:8443/o/4", "https://panel.tovra.example:8443/o/4", False),
    ("https://globe.tovra.example/o/5", "https://globe.tovra.example/o/5", True),
    ("https://a.tovra.example/o/6", "https://a.tovra.example/o/6", True),
    ("https://B.A.tovra.example/o/7", "https://b.a.tovra.example/o/7", True),
    ("https://tovra.example/o/8", "https://tovra.example/o/8", False),
    ("https://xtovra.example/o/9", "https://xtovra.example/o/9", False),
    ("https://panel.tovra.example.other.example/o/10",
     "https://panel.tovra.example.other.example/o/10", False),
    ("https://other.example/o/11", "https://other.example/o/11", False),
    # Back on the panel after refused pages: admitted again.
    ("https://panel.tovra.example/o/12", "https://panel.tovra.example/o/12", True),
]

PROBE_JS = """
(function () {
  function probe(cmd) {
    return window.__TOVRA__.core.invoke(cmd, {}).then(
      function (v) { return {cmd: cmd, ok: true, value: v}; },
      function (e) { return {cmd: cmd, ok: false, error: String(e)}; });
  }
  Promise.all(%(probes)s.map(probe))
    .then(function (answers) { return __e2eReport('origin', {step: %(step)d, answers: answers}); })
    .then(function () { var next = %(next)s; if (next) location.href = next; });
})();
"""


def probe_page(step, next_address):
    return pages.page(f"origin step {step}", PROBE_JS % {
        "probes": json.dumps(list(PROBES)), "step": step, "next": json.dumps(next_address)})


class PlainHttp:
    """The same route table over plain http on 127.0.0.1:80."""

    def __init__(self, table):
        table_ = table

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = table_.get(self.path.split("?", 1)[0])
                status = 200 if body is not None else 404
                data = (body or "not found").encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Server(("127.0.0.1", 80), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def main(e2e):
    # A hosts file and a CA of our own, so that foreign hosts resolve and
    # have valid certificates too.
    folder = os.path.join(e2e.tmp, "origins")
    os.makedirs(folder)
    hosts = namespace.MAPPED_HOSTS + FOREIGN_HOSTS
    namespace.install_hosts(folder, hosts)
    pki = make_pki(os.path.join(folder, "pki"), hosts)
    namespace.install_ca_bundle(pki.ca_cert)

    table = {}
    start_next = WALK[0][0]
    table["/app/vantu"] = probe_page(0, start_next)
    for i, (address, _seen, _admitted) in enumerate(WALK):
        following = WALK[i + 1][0] if i + 1 < len(WALK) else ""
        table[f"/o/{i + 1}"] = probe_page(i + 1, following)

    server = PanelServer(pki, log_path=os.path.join(e2e.out_dir, "server.log"))
    other_port = PanelServer(pki, address=("127.0.0.1", 8443),
                             log_path=os.path.join(e2e.out_dir, "server-8443.log"))
    plain = None
    try:
        for srv in (server, other_port):
            for path, html in table.items():
                srv.page(path, html)
            srv.start()
        plain = PlainHttp(table)
        walk(e2e, server)
    finally:
        for srv in (server, other_port):
            srv.close()
        if plain:
            plain.close()


def walk(e2e, server):
    shell = e2e.start_shell()
    expected = [(PANEL_URL, True)] + [(seen, admitted) for _a, seen, admitted in WALK]
    failures = []
    for step, (seen, admitted) in enumerate(expected):
        report = server.wait_for_report(
            "origin", predicate=lambda r, s=step: r.data.get("step") == s, timeout=90)
        href = report.data.get("href")
        if href != seen:
            failures.append(f"step {step}: the page runs on {href!r}, expected {seen!r}")
        own = href.startswith(PANEL_ORIGIN + "/")
        want = admitted_answers(own) if admitted else REFUSED
        got = {a.get("cmd"): a.get("error") if not a.get("ok") else ("resolved", a.get("value"))
               for a in report.data.get("answers", [])}
        if got != want:
            failures.append(f"step {step} on {href} ({'admitted' if admitted else 'refused'} "
                            f"expected): {json.dumps(got)}")
        e2e.note(f"step {step}: {href}: {json.dumps(got)}")
    check(not failures, "wrong answers:\n  " + "\n  ".join(failures))
    shell.check_alive("after the walk")


if __name__ == "__main__":
    tovra_e2e.run(main)
