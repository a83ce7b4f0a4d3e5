#!/usr/bin/env python3
"""Start-up stress of the splash: starts the shell again and again in one
end-to-end harness and looks whether each splash paints. The stand-in page is
blue and never reports ready, so the splash lives its whole 8 s and the only
strong red on the screen is the splash page's own background; a start whose
splash shows no red before it closes is a white (never painted) splash. With
--debug each shell runs with GLib's and WebKit's debug output
(G_MESSAGES_DEBUG=all, WEBKIT_DEBUG); the logs of painted starts are removed
unless --keep. --load N runs N busy processes beside the shells for the whole
loop. Each start also records whether the shell's paint watch acted (gave the
splash a new page process, or closed it and showed the main window). Prints
one STRESS line per start and a summary; asserts nothing. Run several at
once, under other load, for the flake hunt."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import startup_bench as bench  # noqa: E402
from tovra_e2e import pages, run  # noqa: E402

MANUAL_READY = '<meta name="tovra-splash" content="manual">'
BLUE_PAGE = "<style>html,body{background:#1040c0}</style><h1>stand-in</h1>"
LIFE = 12  # seconds: longer than the splash's 8 s
RESTART_LINE = r"splash: not painted after (\d+) ms; loading it in a new page process"
GIVE_UP_LINE = r"splash: not painted after (\d+) ms; closing it"


def one_start(e2e, index):
    home = os.path.join(e2e.tmp, f"home-{index}")
    os.makedirs(home, mode=0o700)
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    if e2e.args.debug:
        env.update({"G_MESSAGES_DEBUG": "all", "WEBKIT_DEBUG": "Process,Loading,Compositing"})
    # Nothing red of the start before is left on the screen.
    clear = time.monotonic()
    while bench.red_samples(e2e.display.name) > 0 and time.monotonic() - clear < 10:
        pass
    log = f"start-{index}.log"
    shell = e2e.start_shell(env=env, log_name=log)
    painted = None
    while time.monotonic() - shell.started_at < LIFE:
        if bench.red_samples(e2e.display.name) >= bench.PAINTED_SAMPLES:
            painted = time.monotonic() - shell.started_at
            break
        if shell.find_line(r"splash: closed after"):
            break
    closed = shell.find_line(r"splash: closed after")
    restarted = shell.find_line(RESTART_LINE)
    gave_up = shell.find_line(GIVE_UP_LINE)
    procs = len(shell.process_tree())
    shell.stop()
    if painted is not None and not restarted and not e2e.args.keep:
        try:
            os.remove(os.path.join(e2e.out_dir, log))
        except OSError:
            pass
    return {"start": index, "painted_s": painted, "processes": procs,
            "restarted_ms": int(restarted[1].group(1)) if restarted else None,
            "gave_up_ms": int(gave_up[1].group(1)) if gave_up else None,
            "closed": closed[0].text if closed else None}


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.page("stand-in", "", body=BLUE_PAGE, head=MANUAL_READY))
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
               for _ in range(e2e.args.load)]
    results = []
    try:
        for i in range(e2e.args.starts):
            results.append(one_start(e2e, i + 1))
            print("STRESS", json.dumps(results[-1]), flush=True)
    finally:
        for b in burners:
            b.kill()
            b.wait()
    painted = sorted(r["painted_s"] for r in results if r["painted_s"] is not None)
    white = len(results) - len(painted)
    restarted = sum(1 for r in results if r["restarted_ms"] is not None)
    gave_up = sum(1 for r in results if r["gave_up_ms"] is not None)
    print(f"STRESS-SUMMARY starts {len(results)} white {white} restarted {restarted}"
          f" gave-up {gave_up}"
          + (f" painted median {painted[len(painted) // 2]:.2f} s"
             f" p95 {painted[int(len(painted) * 0.95)]:.2f} s max {painted[-1]:.2f} s"
             if painted else ""), flush=True)


def options(parser):
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--debug", action="store_true", help="GLib and WebKit debug output")
    parser.add_argument("--keep", action="store_true", help="keep the logs of painted starts")
    parser.add_argument("--load", type=int, default=0, help="busy processes beside the shells")


if __name__ == "__main__":
    run(main, options)
