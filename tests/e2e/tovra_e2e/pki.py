"""A throwaway certificate authority and one server certificate, made with openssl."""

import os
import subprocess
from dataclasses import dataclass


@dataclass
class TestPki:
    ca_cert: str
    ca_key: str
    server_cert: str
    server_key: str


def _openssl(*args, cwd):
    done = subprocess.run(
        ["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def make_pki(folder, hosts):
    """Make a CA and a server certificate naming every host in `hosts` (and 127.0.0.1)."""
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
             "-subj", "/CN=Tovra end-to-end test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", f"/CN={hosts[0]}", cwd=folder)
    san = ",".join([f"DNS:{h}" for h in hosts] + ["IP:127.0.0.1"])
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as f:
        f.write(f"subjectAltName={san}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2",
             "-extfile", "server.ext", cwd=folder)
    return TestPki(
        ca_cert=os.path.join(folder, "ca.pem"),
        ca_key=os.path.join(folder, "ca.key"),
        server_cert=os.path.join(folder, "server.pem"),
        server_key=os.path.join(folder, "server.key"),
    )
