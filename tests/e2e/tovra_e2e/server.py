"""The stand-in panel: a TLS web server on 127.0.0.1:443 with a route table.

Every request is recorded (method, target with query, headers, body) before it
is answered, so a test can wait for the request a page or the shell made. Test
pages post JSON to REPORT_PATH to send their findings back; those arrive as
Report records. A route can also answer late, never ("silence") or by closing
the connection ("close"), cut its body short ("cut") or send it one byte at a
time ("trickle").

ConnectionRecorder is the other kind of listener on the same port: plain TCP
that accepts and at once closes every connection, noting when each came.
"""

import http.server
import json
import socket
import socketserver
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional, Union
from urllib.parse import urlsplit

from .check import CheckFailed

REPORT_PATH = "/__report"
PANEL_ADDRESS = ("127.0.0.1", 443)


@dataclass
class Route:
    """How the server answers one path. `handler(request)` may return a Route
    to decide per request; `action` is None, "silence", "close", "cut" (the
    status line, the headers with the whole body's length and the first half
    of the body, then the connection is dropped) or "trickle" (the body one
    byte every `pace` seconds)."""
    status: int = 200
    body: Union[bytes, str] = b""
    content_type: str = "text/html; charset=utf-8"
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    action: Optional[str] = None
    pace: float = 0.0
    handler: Optional[Callable[["Request"], "Route"]] = None


@dataclass
class Request:
    method: str
    target: str                 # path with query, as sent
    headers: list               # [(name, value)] in arrival order
    body: bytes
    time: float                 # time.monotonic() at arrival
    connection: int             # serial number of the TLS connection

    @property
    def path(self):
        return urlsplit(self.target).path

    @property
    def query(self):
        return urlsplit(self.target).query

    @property
    def host(self):
        return (self.header("Host") or "").split(":", 1)[0]

    def header(self, name):
        lower = name.lower()
        for key, value in self.headers:
            if key.lower() == lower:
                return value
        return None

    @property
    def cookie(self):
        return self.header("Cookie")

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __str__(self):
        return f"{self.method} {self.target} (host {self.header('Host')})"


@dataclass
class Report:
    kind: str
    data: dict
    time: float
    request: Request

    def __str__(self):
        return f"report {self.kind}: {json.dumps(self.data, ensure_ascii=False)}"


class _HttpsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, panel, address):
        self.panel = panel
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stalls mid-handshake holds up nobody else.
        request.settimeout(30)
        try:
            conn = self.panel._tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            self.panel._log(f"tls handshake failed from {client_address}: {exc}")
            return
        conn.settimeout(None)
        serial = self.panel._track(conn)
        try:
            _Handler(conn, client_address, self, serial)
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.panel._untrack(conn)
            try:
                conn.close()
            except OSError:
                pass

    def shutdown_request(self, request):
        # wrap_socket took over the descriptor; the raw socket has nothing left.
        try:
            request.close()
        except OSError:
            pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, conn, client_address, server, serial=0):
        self.serial = serial
        super().__init__(conn, client_address, server)

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _handle(self):
        panel = self.server.panel
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        request = Request(self.command, self.path, list(self.headers.items()), body,
                          time.monotonic(), self.serial)
        panel._record(request)

        if request.path == REPORT_PATH:
            if self.command == "POST":
                panel._record_report(request)
            self._send(Route(status=204, headers=_CORS), request)
            return
        route = panel._match(request)
        while route.handler is not None:
            route = route.handler(request) or Route(status=500, body="handler gave no route")
        if route.delay > 0:
            panel._stopping.wait(route.delay)
        if route.action == "close":
            self.close_connection = True
            return
        if route.action == "silence":
            panel._stopping.wait()
            self.close_connection = True
            return
        self._send(route, request)

    def _send(self, route, request):
        body = route.body.encode("utf-8") if isinstance(route.body, str) else route.body
        self.send_response(route.status)
        names = {k.lower() for k in route.headers}
        if body and "content-type" not in names:
            self.send_header("Content-Type", route.content_type)
        if "cache-control" not in names:
            self.send_header("Cache-Control", "no-store")
        for key, value in route.headers.items():
            for item in (value if isinstance(value, (list, tuple)) else [value]):
                self.send_header(key, item)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD" or not body:
            return
        if route.action == "cut":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif route.action == "trickle":
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                if self.server.panel._stopping.wait(route.pace):
                    break
        else:
            self.wfile.write(body)


_CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST, GET, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type",
}


class PanelServer:
    """The TLS stand-in panel. Routes are keyed by path (with or without the
    query) and optionally by host; the most specific match wins, then the
    default route (404 unless changed)."""

    def __init__(self, pki, address=PANEL_ADDRESS, log_path=None):
        self.address = address
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(pki.server_cert, pki.server_key)
        self._tls.set_alpn_protocols(["http/1.1"])
        self._routes = {}
        self.default_route = Route(status=404, body="not found", content_type="text/plain")
        self._cond = threading.Condition()
        self._requests = []
        self._reports = []
        self._conns = {}
        self._serial = 0
        self._httpd = None
        self._thread = None
        self._stopping = threading.Event()
        # A report may hold lone surrogates (file names that are not UTF-8).
        self._log_file = (open(log_path, "w", encoding="utf-8", errors="backslashreplace")
                          if log_path else None)
        self._t0 = time.monotonic()

    # Route table -----------------------------------------------------------

    def route(self, path, route=None, host=None, **fields):
        """Answer `path` ("/a" matches any query, "/a?x=1" only that one)."""
        self._routes[(host, path)] = route if route is not None else Route(**fields)

    def page(self, path, html, host=None, **fields):
        self.route(path, Route(body=html, **fields), host=host)

    def _match(self, request):
        host = request.host.lower()
        for key in ((host, request.target), (host, request.path),
                    (None, request.target), (None, request.path)):
            if key in self._routes:
                return self._routes[key]
        return self.default_route

    # Life ------------------------------------------------------------------

    def start(self):
        if self._httpd is not None:
            return self
        self._stopping = threading.Event()
        self._httpd = _HttpsServer(self, self.address)
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True,
                                        name="panel-server")
        self._thread.start()
        self._log(f"listening on {self.address[0]}:{self.address[1]}")
        return self

    def stop(self):
        """Stop listening and drop every open connection (also silent ones)."""
        if self._httpd is None:
            return
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._cond:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=10)
        self._httpd = None
        self._thread = None
        self._log("stopped")

    @property
    def running(self):
        return self._httpd is not None

    def close(self):
        self.stop()
        if self._log_file:
            self._log_file.close()
            self._log_file = None

    # Records ---------------------------------------------------------------

    def requests(self, predicate=None):
        with self._cond:
            items = list(self._requests)
        return [r for r in items if predicate is None or predicate(r)]

    def reports(self, kind=None):
        with self._cond:
            items = list(self._reports)
        return [r for r in items if kind is None or r.kind == kind]

    def wait_for_request(self, predicate, timeout=60, what="a request", after=None):
        """First recorded request (arrived at or after `after`, a monotonic
        time) for which predicate holds; waits for it if needed."""
        return self._wait(self._requests, predicate, timeout, what, after)

    def wait_for_report(self, kind=None, predicate=None, timeout=60, after=None):
        def match(r):
            return (kind is None or r.kind == kind) and (predicate is None or predicate(r))
        return self._wait(self._reports, match, timeout, f"report {kind or '(any)'}", after)

    def _wait(self, items, predicate, timeout, what, after):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for item in items:
                    if (after is None or item.time >= after) and predicate(item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n  ".join(str(r) for r in items[-15:]) or "(nothing)"
                    raise CheckFailed(f"timed out after {timeout:g} s waiting for {what}; "
                                      f"recorded:\n  {seen}")
                self._cond.wait(min(left, 0.5))

    def _record(self, request):
        with self._cond:
            self._requests.append(request)
            self._cond.notify_all()
        self._log(f"#{request.connection} {request}")

    def _record_report(self, request):
        try:
            data = request.json()
        except (ValueError, UnicodeDecodeError):
            data = {"kind": "unreadable", "raw": request.body.decode("utf-8", "replace")}
        if not isinstance(data, dict):
            data = {"kind": "unreadable", "raw": data}
        report = Report(str(data.get("kind", "")), data, request.time, request)
        with self._cond:
            self._reports.append(report)
            self._cond.notify_all()
        self._log(str(report))

    def _track(self, conn):
        with self._cond:
            self._serial += 1
            self._conns[conn] = self._serial
            return self._serial

    def _untrack(self, conn):
        with self._cond:
            self._conns.pop(conn, None)

    def _log(self, text):
        if self._log_file:
            self._log_file.write(f"{time.monotonic() - self._t0:9.3f} {text}\n")
            self._log_file.flush()


class ConnectionRecorder:
    """Plain TCP on the panel's port that accepts and at once closes every
    connection, recording when each attempt came (time.monotonic())."""

    def __init__(self, address=PANEL_ADDRESS):
        self.address = address
        self._cond = threading.Condition()
        self._times = []
        self._sock = None
        self._thread = None
        self._stop = threading.Event()

    def start(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(self.address)
        sock.listen(64)
        sock.settimeout(0.05)
        self._sock = sock
        self._stop.clear()
        self._thread = threading.Thread(target=self._loop, daemon=True, name="recorder")
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self._cond:
                self._times.append(time.monotonic())
                self._cond.notify_all()
            conn.close()

    def stop(self):
        if self._sock is None:
            return
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()
        self._sock = None

    def attempts(self):
        with self._cond:
            return list(self._times)

    def wait_for_attempts(self, count, timeout, gap=None):
        """Wait until `count` attempts (or, with `gap`, bursts) were seen."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                seen = group_bursts(self._times, gap) if gap else list(self._times)
                if len(seen) >= count:
                    return seen
                left = deadline - time.monotonic()
                if left <= 0:
                    raise CheckFailed(f"timed out after {timeout:g} s waiting for {count} "
                                      f"connection attempts; saw {len(seen)}")
                self._cond.wait(min(left, 0.5))


def group_bursts(times, gap):
    """First time of each run of attempts closer than `gap` seconds together.
    One navigation may open more than one connection; a burst is one retry."""
    bursts = []
    last = None
    for t in sorted(times):
        if last is None or t - last >= gap:
            bursts.append(t)
        last = t
    return bursts
