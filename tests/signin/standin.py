#!/usr/bin/env python3
"""A stand-in for the panel's sign-in endpoints, for the sign-in tests.

Usage: standin.py FOLDER

Makes a throwaway CA and a server certificate for 127.0.0.1 with the openssl
command (FOLDER/ca.pem is the CA to trust), listens with TLS on a free
loopback port and writes it to FOLDER/port once it listens.

FOLDER/routes.json, read afresh at every request, maps a path to its answer:
  {"status": 200, "body": "<text>", "delay": <seconds before answering>,
   "action": null | "silence" | "stall-body" | "close",
   "content_type": "application/json", "headers": {<name>: <value>}}
"silence" never answers; "stall-body" sends the status line and headers
with a longer Content-Length than the part of the body it sends, then waits;
"close" drops the connection without an answer. A path without a route
answers 404.

Every request is appended to FOLDER/requests.jsonl before it is answered:
{"method", "path", "headers" (names lower-cased), "body", "time"}.

The server ends by itself when the process that started it goes away.
"""

import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

FOLDER = sys.argv[1]
LOG_LOCK = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=FOLDER, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tovra sign-in test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(FOLDER, "server.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext")


def routes():
    try:
        with open(os.path.join(FOLDER, "routes.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.handle_one()

    def do_POST(self):
        self.handle_one()

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "time": time.time(),
        }
        with LOG_LOCK:
            with open(os.path.join(FOLDER, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        route = routes().get(path, {"status": 404, "body": "not found"})
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        action = route.get("action")
        if action == "silence":
            time.sleep(120)
            return
        if action == "close":
            self.close_connection = True
            return
        payload = route.get("body", "").encode("utf-8")
        self.send_response(int(route.get("status", 200)))
        self.send_header("Content-Type", route.get("content_type", "application/json"))
        self.send_header("Connection", "close")
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if action == "stall-body":
            self.send_header("Content-Length", str(len(payload) + 100))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            time.sleep(120)
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    make_certificates()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     daemon=True).start()
    tmp = os.path.join(FOLDER, "port.tmp")
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, os.path.join(FOLDER, "port"))
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
