"""One end-to-end test's world: namespace, CA, display, bus, servers, shells.

A test script is a function of an E2E object handed to run():

    def main(e2e):
        server = e2e.server()
        server.page("/app/vantu", pages.panel_page())
        shell = e2e.start_shell()
        ...

    if __name__ == "__main__":
        run(main)

run() parses --binary and --out, re-executes the script inside its own
namespaces, builds the world, runs the test and tears everything down. The
exit code is 0 when the test passed, 1 when a check failed or it broke.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

from . import namespace
from .check import CheckFailed
from .display import Display, SessionBus
from .pki import make_pki
from .server import ConnectionRecorder, PanelServer
from .shell import ShellProcess
from .x11 import X11

REQUIRED_TOOLS = ("unshare", "ip", "mount", "openssl", "Xvfb", "openbox", "xprop",
                  "xwininfo", "import", "convert", "dbus-daemon")

# The start address compiled into the default product.
START_PATH = "/app/vantu?standalone=1&sv=1.1.0.18"
START_URL = "https://panel.tovra.example" + START_PATH
DISPLAY_NAME_EN = "Tovra Maps"
DISPLAY_NAME_FA = "نقشهٔ توورا"


class E2E:
    def __init__(self, binary, out_dir, name):
        self.binary = binary
        self.out_dir = out_dir
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix="tovra-e2e-", dir="/tmp")
        self._servers = []
        self._recorders = []
        self._shells = []
        self.display = None
        self.bus = None
        self.args = None

        self.pki = make_pki(os.path.join(self.tmp, "pki"), namespace.MAPPED_HOSTS)
        namespace.install_hosts(self.tmp)
        namespace.install_ca_bundle(self.pki.ca_cert)

        self.home = os.path.join(self.tmp, "home")
        self.runtime_dir = os.path.join(self.tmp, "runtime")
        os.makedirs(self.home, mode=0o700)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)

        self.display = Display(os.path.join(self.tmp, "x")).start()
        self.x = X11(self.display.name)
        self.bus = SessionBus(os.path.join(self.tmp, "bus")).start()

    # Pieces ----------------------------------------------------------------

    def server(self, start=True, log_name=None):
        """A stand-in panel on 127.0.0.1:443; started unless start=False.
        Its log is <out>/server.log (server-N.log for the N-th one)."""
        index = len(self._servers) + 1
        log_name = log_name or ("server.log" if index == 1 else f"server-{index}.log")
        srv = PanelServer(self.pki, log_path=os.path.join(self.out_dir, log_name))
        self._servers.append(srv)
        return srv.start() if start else srv

    def recorder(self, start=True):
        rec = ConnectionRecorder()
        self._recorders.append(rec)
        return rec.start() if start else rec

    def shell_env(self, env=None, signin=False):
        """The shell's whole environment: a throwaway home, the private display
        and bus, the C locale; `env` adds or (with None) removes variables."""
        base = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "LANG": "C",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        }
        base.update(self.display.env())
        base.update(self.bus.env())
        if not signin:
            base["TOVRA_SHARED_SIGNIN"] = "0"
        for key, value in (env or {}).items():
            if value is None:
                base.pop(key, None)
            else:
                base[key] = value
        return base

    def start_shell(self, args=(), env=None, signin=False, log_name=None, binary=None):
        index = len(self._shells) + 1
        log = os.path.join(self.out_dir, log_name or f"shell-{index}.log")
        shell = ShellProcess(binary or self.binary, args, self.shell_env(env, signin), log,
                             cwd=self.home)
        self._shells.append(shell)
        return shell.start()

    def screenshot(self, name):
        """Save the screen as <out>/<name>.png and return the Image."""
        path = os.path.join(self.out_dir, f"{name}.png")
        image = self.x.screenshot(path)
        print(f"e2e: screenshot {path}", flush=True)
        return image

    def save_crop(self, image, name, rect):
        path = os.path.join(self.out_dir, f"{name}.png")
        image.crop(*rect).save_png(path)
        print(f"e2e: screenshot {path}", flush=True)
        return path

    def note(self, text):
        print(f"e2e: {text}", flush=True)

    # End -------------------------------------------------------------------

    def close(self):
        for shell in self._shells:
            try:
                shell.stop()
            except Exception:  # teardown goes on whatever one piece does
                traceback.print_exc()
        for item in self._recorders + self._servers:
            try:
                item.stop()
            except Exception:
                traceback.print_exc()
        for srv in self._servers:
            srv.close()
        if self.bus:
            self.bus.stop()
        if self.display:
            self.display.stop()
        for sub, name in (("x", "xvfb.log"), ("x", "openbox.log"), ("bus", "dbus.log")):
            src = os.path.join(self.tmp, sub, name)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(self.out_dir, name))


def _missing_tools():
    return [t for t in REQUIRED_TOOLS if shutil.which(t) is None]


def run(test, add_arguments=None):
    """Run test(e2e) in its own namespaces and exit with its verdict.
    add_arguments(parser) may add options; the parsed ones are e2e.args."""
    script = os.path.abspath(sys.argv[0])
    name = os.path.splitext(os.path.basename(script))[0]
    parser = argparse.ArgumentParser(description=(test.__doc__ or name).strip())
    parser.add_argument("--binary", required=True, help="the shell program to test")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "e2e-output", name),
                        help="folder for logs and screenshots")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    out_dir = os.path.abspath(args.out)

    if not namespace.inside():
        problems = []
        if not os.access(binary, os.X_OK):
            problems.append(f"no program at {binary}")
        missing = _missing_tools()
        if missing:
            problems.append("missing tools: " + ", ".join(missing))
        if problems:
            print(f"e2e: {name}: cannot run: " + "; ".join(problems), file=sys.stderr)
            sys.exit(1)
        os.makedirs(out_dir, exist_ok=True)
        namespace.reexec_inside([script, *sys.argv[1:]])

    namespace.isolate_filesystem(keep=[binary, out_dir, script, os.getcwd(), *sys.path])
    namespace.bring_up_loopback()
    started = time.monotonic()
    e2e = None
    code = 1
    try:
        e2e = E2E(binary, out_dir, name)
        e2e.args = args
        test(e2e)
        code = 0
    except CheckFailed as exc:
        print(f"e2e: {name}: FAILED: {exc}", file=sys.stderr, flush=True)
        if e2e is not None:
            try:
                print("e2e: windows at failure:\n" + e2e.x.dump(), file=sys.stderr)
                e2e.screenshot("at-failure")
            except Exception:
                pass
    except Exception:
        print(f"e2e: {name}: BROKEN:", file=sys.stderr)
        traceback.print_exc()
    finally:
        if e2e is not None:
            e2e.close()
    verdict = "passed" if code == 0 else "FAILED"
    print(f"e2e: {name} {verdict} in {time.monotonic() - started:.1f} s; logs and "
          f"screenshots in {out_dir}", flush=True)
    sys.exit(code)
