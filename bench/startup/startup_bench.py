#!/usr/bin/env python3
"""Start-up of the real shell, side by side with the MiniBrowser that Debian
ships with WebKitGTK opening the same stand-in page in the same harness:
exec -> first frame painted (the shell's splash; the MiniBrowser's page),
exec -> start page requested and loaded, and the memory of the program and
its web processes when the page has loaded. Runs inside the end-to-end
harness (its own namespaces, Xvfb, stand-in panel); prints medians and, with
--ratios, one RATIO line per measure; asserts nothing."""

import os
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from tovra_e2e import (START_URL, is_strong_red, pages,  # noqa: E402
                       proportional_kib, resident_kib, run)

# The baseline: the WebKitGTK demo browser in the engine's own folder.
MINIBROWSER = os.path.join(
    subprocess.run(["pkg-config", "--variable=libdir", "webkit2gtk-4.1"], text=True,
                   capture_output=True).stdout.strip() or "/usr/lib/x86_64-linux-gnu",
    "webkit2gtk-4.1", "MiniBrowser")

# The shell's splash page and the stand-in page both paint a strong red
# background; a frame counts as painted once red covers a tenth of a splash's area
# (640 x 400), counted on a grid of one pixel in every 8 x 8.
GRID = 8
PAINTED_SAMPLES = int(640 * 400 * 0.1) // (GRID * GRID)
STAND_IN_BODY = ("<style>html,body{background:#c8102e;color:#fff;margin:0}</style>"
                 "<h1>stand-in panel page</h1>")


class ClientListSpy:
    """`xprop -root -spy _NET_CLIENT_LIST`: the time each window id first
    appeared in the window manager's client list, and every (time, id) at which
    an id entered the list (the server may hand out an id again later)."""

    def __init__(self, display):
        env = dict(os.environ, DISPLAY=display)
        self.first_seen = {}
        self.entered = []
        self._listed = set()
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
            ids = {int(p.strip(), 16) for p in line.split("#", 1)[-1].split(",")
                   if p.strip().startswith("0x")}
            with self._cond:
                for wid in ids:
                    self.first_seen.setdefault(wid, now)
                    if wid not in self._listed:
                        self.entered.append((now, wid))
                self._listed = ids
                self.lines += 1
                self._cond.notify_all()

    def wait_ready(self, timeout=10):
        """Until the spy printed the current list once."""
        with self._cond:
            self._cond.wait_for(lambda: self.lines > 0, timeout)

    def first_entry_since(self, start):
        """The time of the first entry into the list at or after start, or None."""
        with self._cond:
            return min((t for t, _ in self.entered if t >= start), default=None)

    def stop(self):
        self._proc.terminate()
        self._proc.wait(timeout=5)


def red_samples(display):
    """Strong-red samples of the screen (xwd's raw dump, 32 bits a pixel)."""
    return screen_samples(display, is_strong_red)[0]


def screen_samples(display, *tests):
    """For each colour test, the samples of the screen that pass it."""
    counts = [0] * len(tests)
    raw = subprocess.run(["xwd", "-root", "-silent"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, timeout=30).stdout
    if len(raw) < 100:
        return counts  # the dump failed (a window changed under it): look again
    fields = struct.unpack(">25I", raw[:100])
    header, width, height, bpp, line = fields[0], fields[4], fields[5], fields[11], fields[12]
    ncolours = fields[19]
    stride = line // width if width else 0  # Xvfb's depth 24 dumps 4 bytes a pixel
    if stride != 4 or bpp not in (24, 32):
        return counts
    # Bytes of a pixel: B G R x (LSBFirst) or x R G B (MSBFirst).
    ri, gi, bi = (2, 1, 0) if fields[7] == 0 else (1, 2, 3)
    data = memoryview(raw)[header + ncolours * 12:]
    for y in range(0, height, GRID):
        row = y * line
        for x in range(row, row + width * 4, GRID * 4):
            colour = (data[x + ri], data[x + gi], data[x + bi])
            for i, test in enumerate(tests):
                if test(colour):
                    counts[i] += 1
    return counts


def first_painted(display, t0, stop, out):
    """Polls the screen until the red frame shows; stores the time."""
    while not stop.is_set():
        if red_samples(display) >= PAINTED_SAMPLES:
            out.append(time.monotonic())
            return
        if time.monotonic() - t0 > 60:
            return


def one_run(e2e, server, index, program):
    home = os.path.join(e2e.tmp, f"home-{program}-{index}")
    os.makedirs(home, mode=0o700)
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    spy = ClientListSpy(e2e.display.name)
    spy.wait_ready()
    with spy._cond:
        known = set(spy.first_seen)
    painted, stop = [], threading.Event()
    if program == "shell":
        shell = e2e.start_shell(env=env, log_name=f"shell-run{index}.log")
    else:
        shell = e2e.start_shell(args=[START_URL], env=env, binary=MINIBROWSER,
                                log_name=f"minibrowser-run{index}.log")
    t0 = shell.started_at
    watcher = threading.Thread(target=first_painted, args=(e2e.display.name, t0, stop, painted))
    watcher.start()
    try:
        load = server.wait_for_report("load", timeout=60, after=t0)
        tree = shell.process_tree()
        rss = resident_kib(tree)
        pss = proportional_kib(tree)
        request = server.wait_for_request(
            lambda r: r.method == "GET" and r.path == "/app/vantu", after=t0)
        splash_at = None
        if program == "shell":
            # The splash is the shell's first managed window (main is hidden).
            with spy._cond:
                seen = [t for wid, t in spy.first_seen.items() if wid not in known]
            splash_at = min(seen) if seen else None
        watcher.join(60)
        result = {
            "exec -> first frame painted (ms)": (painted[0] - t0) * 1000 if painted else None,
            "exec -> start page requested (ms)": (request.time - t0) * 1000,
            "exec -> start page loaded (ms)": (load.time - t0) * 1000,
            "resident memory at load (MiB)": rss / 1024,
            "proportional memory at load (MiB)": pss / 1024,
            "processes at load": len(tree),
        }
        if program == "shell":
            result["exec -> splash managed (ms)"] = (splash_at - t0) * 1000 if splash_at else None
        return result
    finally:
        stop.set()
        watcher.join(10)
        shell.stop()
        spy.stop()


# RATIO lines: (measure name, key, goal).
RATIOS = [
    ("exec-to-start-page-requested", "exec -> start page requested (ms)", "<=1.0"),
    ("proportional-memory-at-load", "proportional memory at load (MiB)", "<=1.0"),
    ("exec-to-first-frame-painted", "exec -> first frame painted (ms)", "<=1.0"),
]
UNITS = {"exec-to-start-page-requested": "ms", "proportional-memory-at-load": "MiB",
         "exec-to-first-frame-painted": "ms"}


def print_table(name, runs):
    print(f"\nstart-up of {name}, {len(runs)} runs (Xvfb 1920x1080, loopback panel)")
    print(f"{'measure':36} {'median':>9} {'min':>9} {'max':>9}")
    for key in runs[0]:
        values = [r[key] for r in runs if r.get(key) is not None]
        if not values:
            print(f"{key:36} {'-':>9}")
            continue
        print(f"{key:36} {statistics.median(values):9.1f} {min(values):9.1f} "
              f"{max(values):9.1f}")


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.panel_page(body=STAND_IN_BODY))
    programs = ["shell"] + ([] if e2e.args.shell_only else ["minibrowser"])
    runs = {p: [] for p in programs}
    for i in range(e2e.args.runs):
        # Side by side: each round starts both, in alternating order.
        for program in (programs if i % 2 == 0 else programs[::-1]):
            runs[program].append(one_run(e2e, server, i + 1, program))
            e2e.note(f"{program} run {i + 1}: " + ", ".join(
                f"{k} {v:.0f}" if v is not None else f"{k} -"
                for k, v in runs[program][-1].items()))
    print_table(os.path.basename(e2e.binary), runs["shell"])
    if "minibrowser" not in runs:
        return
    print_table("MiniBrowser", runs["minibrowser"])
    if not e2e.args.ratios:
        return
    for measure, key, goal in RATIOS:
        pairs = [(a[key], b[key]) for a, b in zip(runs["shell"], runs["minibrowser"])
                 if a.get(key) is not None and b.get(key)]
        if not pairs:
            continue
        ratios = [a / b for a, b in pairs]
        unit = UNITS[measure]
        print(f"RATIO\tstartup/{measure}\t{statistics.median(ratios):.3f}\t{min(ratios):.3f}"
              f"\t{max(ratios):.3f}\t{goal}\tshell {statistics.median(a for a, _ in pairs):.1f} "
              f"{unit}, MiniBrowser {statistics.median(b for _, b in pairs):.1f} {unit} "
              f"({len(pairs)} rounds)", flush=True)


def options(parser):
    parser.add_argument("--runs", type=int, default=5, help="rounds of start-ups to measure")
    parser.add_argument("--shell-only", action="store_true", help="leave out the MiniBrowser")
    parser.add_argument("--ratios", action="store_true", help="print RATIO lines")


if __name__ == "__main__":
    run(main, options)
