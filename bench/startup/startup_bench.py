#!/usr/bin/env python3
"""Start-up of the real shell: exec -> splash window managed, exec -> start
page requested and loaded, and the resident memory of the shell and its web
processes when the page has loaded. Runs inside the end-to-end harness (its
own namespaces, Xvfb, stand-in panel); prints medians, asserts nothing."""

import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from tovra_e2e import DISPLAY_NAME_EN, pages, proportional_kib, resident_kib, run  # noqa: E402


class ClientListSpy:
    """`xprop -root -spy _NET_CLIENT_LIST`: the time each window id first
    appeared in the window manager's client list."""

    def __init__(self, display):
        env = dict(os.environ, DISPLAY=display)
        self.first_seen = {}
        self.lines = 0
        self._cond = threading.Condition()
        self._proc = subprocess.Popen(
            ["xprop", "-root", "-spy", "_NET_CLIENT_LIST"], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._proc.stdout:
            now = time.monotonic()
            with self._cond:
                for part in line.split("#", 1)[-1].split(","):
                    part = part.strip()
                    if part.startswith("0x"):
                        self.first_seen.setdefault(int(part, 16), now)
                self.lines += 1
                self._cond.notify_all()

    def wait_ready(self, timeout=10):
        """Until the spy printed the current list once."""
        with self._cond:
            self._cond.wait_for(lambda: self.lines > 0, timeout)

    def stop(self):
        self._proc.terminate()
        self._proc.wait(timeout=5)


def one_run(e2e, server, index):
    home = os.path.join(e2e.tmp, f"home-{index}")
    os.makedirs(home, mode=0o700)
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    spy = ClientListSpy(e2e.display.name)
    spy.wait_ready()
    with spy._cond:
        known = set(spy.first_seen)
    shell = e2e.start_shell(env=env, log_name=f"shell-run{index}.log")
    t0 = shell.started_at
    try:
        load = server.wait_for_report("load", timeout=60, after=t0)
        tree = shell.process_tree()
        rss = resident_kib(tree)
        pss = proportional_kib(tree)
        request = server.wait_for_request(
            lambda r: r.method == "GET" and r.path == "/app/vantu", after=t0)
        splash = e2e.x.wait_for_window(
            title=DISPLAY_NAME_EN, viewable=True, timeout=30,
            predicate=lambda w: (w.width, w.height) == (640, 400))
        with spy._cond:
            seen = {wid: t for wid, t in spy.first_seen.items() if wid not in known}
        splash_at = seen.get(splash.id)
        return {
            "exec -> splash managed (ms)": (splash_at - t0) * 1000 if splash_at else None,
            "exec -> start page requested (ms)": (request.time - t0) * 1000,
            "exec -> start page loaded (ms)": (load.time - t0) * 1000,
            "resident memory at load (MiB)": rss / 1024,
            "proportional memory at load (MiB)": pss / 1024,
            "processes at load": len(tree),
        }
    finally:
        shell.stop()
        spy.stop()


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.panel_page())
    runs = []
    for i in range(e2e.args.runs):
        runs.append(one_run(e2e, server, i + 1))
        e2e.note(f"run {i + 1}: " + ", ".join(
            f"{k} {v:.0f}" if v is not None else f"{k} -" for k, v in runs[-1].items()))
    print(f"\nstart-up of {os.path.basename(e2e.binary)}, {len(runs)} runs "
          "(Xvfb 1920x1080, loopback panel)")
    print(f"{'measure':36} {'median':>9} {'min':>9} {'max':>9}")
    for key in runs[0]:
        values = [r[key] for r in runs if r[key] is not None]
        if not values:
            print(f"{key:36} {'-':>9}")
            continue
        print(f"{key:36} {statistics.median(values):9.1f} {min(values):9.1f} "
              f"{max(values):9.1f}")


if __name__ == "__main__":
    run(main, lambda p: p.add_argument("--runs", type=int, default=5,
                                       help="number of start-ups to measure"))
