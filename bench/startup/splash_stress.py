#!/usr/bin/env python3
"""Start-up stress of the splash: starts the shell again and again in one
end-to-end harness and looks whether each splash paints. The stand-in page is
blue and never reports ready, so the splash lives its whole 8 s and the only
strong red on the screen is the splash page's own background; a start whose
splash shows no red before it closes never painted.

Each start is watched from exec until the splash has closed and the main
window's blue page shows (or LIFE seconds): when the splash window was
managed, when its red first showed, when the shell's paint watch acted (gave
the splash a new page process, or closed it and showed the main window), when
the main window's page showed, the most processes in the shell's tree, and
how the shell ended. A start is one of:

  painted     red before the watch acted: painted in time
  false-alarm the watch acted although red was already on the screen
  recovered   the watch acted and the splash then painted (new page process)
  main-shown  the watch closed the unpainted splash and showed the main window
  white       no red and no step of the watch: white for the splash's life

"unpainted_s" is how long the user saw the splash window without its page:
from the window being managed to its red, or to the main window's page when
the splash never painted. A crash is the shell ending before it is stopped,
ending on a signal other than the stop's, or logging that a page process
ended.

With --debug each shell runs with GLib's and WebKit's debug output
(G_MESSAGES_DEBUG=all, WEBKIT_DEBUG; WebKit's goes to a stand-in journal and
from there into the start's log); the logs of starts that painted in time
without a crash are removed unless --keep. --load N runs N busy processes
beside the shells for the whole loop. --shared-home and --stop-on-paint
start the shells as the splash test's do: all in one home, each stopped as
soon as its splash painted, the next started right after. --stop-splash
makes the fault the paint watch is for, to time its recovery under load:
the splash's page process is stopped (SIGSTOP) at birth ("first"), or it
and every replacement ("all"), or killed once WebKit reports it launched
("kill", with --debug: WebKit's log tells when). Prints one STRESS line per start and a
summary; asserts nothing. Run several at once, under other load."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import startup_bench as bench  # noqa: E402
from tovra_e2e import is_strong_red, near_to, pages, run  # noqa: E402
from tovra_e2e.shell import PageProcesses  # noqa: E402

MANUAL_READY = '<meta name="tovra-splash" content="manual">'
BLUE = "#1040c0"
BLUE_PAGE = f"<style>html,body{{background:{BLUE}}}</style><h1>stand-in</h1>"
is_blue = near_to(BLUE, 24)
LIFE = 14  # seconds: longer than the splash's 8 s and the main window's first paint
MAIN_WAIT = 4  # seconds after the splash closed for the main window's page to show
CLOSED_LINE = r"splash: closed after (\d+) ms"
RESTART_LINE = r"splash: not painted after (\d+) ms; loading it in a new page process"
GIVE_UP_LINE = r"splash: not painted after (\d+) ms; closing it"
ENDED_LINE = r"webview: the page process of window .* ended"
WEBKIT_DEBUG = "Process,Loading,Layers,ViewState,Compositing"


class Journal:
    """A stand-in for the system journal inside the harness's namespace.
    WebKit writes its own log (the channels named in WEBKIT_DEBUG) to the
    journal's socket, not to standard error; this takes those messages and
    writes each into the log of the shell being watched, with the sender's
    pid. /run/systemd is a fresh tmpfs in this namespace only."""

    FOLDER = "/run/systemd/journal"

    def __init__(self):
        self.shell = None
        self.messages = 0
        self.launched = []  # pids of page processes WebKit reports launched
        self.cond = threading.Condition()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run/systemd"],
                       check=True)
        os.makedirs(self.FOLDER)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(os.path.join(self.FOLDER, "socket"))
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        threading.Thread(target=self._read, daemon=True, name="journal").start()

    def _read(self):
        ancillary = socket.CMSG_SPACE(12) + socket.CMSG_SPACE(4 * 8)
        while True:
            data, anc, _, _ = self._sock.recvmsg(1 << 20, ancillary)
            pid, fds = None, []
            for level, ctype, payload in anc:
                if level == socket.SOL_SOCKET and ctype == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("i", payload[:4])[0]
                elif level == socket.SOL_SOCKET and ctype == socket.SCM_RIGHTS:
                    fds += struct.unpack(f"{len(payload) // 4}i", payload[:len(payload) // 4 * 4])
            for fd in fds:  # a message too big for one datagram comes in a memfd
                with os.fdopen(fd, "rb") as f:
                    data += f.read()
            message = self.fields(data).get("MESSAGE", "")
            shell = self.shell
            if shell is not None and message:
                self.messages += 1
                launched = re.search(r"\[PID=(\d+)\] WebProcessProxy::didFinishLaunching", message)
                if launched:
                    with self.cond:
                        self.launched.append(int(launched.group(1)))
                        self.cond.notify_all()
                try:
                    shell.log_note(f"journal[{pid}]", message)
                except ValueError:  # the log was closed meanwhile
                    pass

    @staticmethod
    def fields(data):
        """KEY=value lines, or KEY, a newline, a 64-bit little-endian length,
        the value and a newline (the journal's native protocol)."""
        out, i = {}, 0
        while i < len(data):
            end = data.find(b"\n", i)
            if end < 0:
                end = len(data)
            line = data[i:end]
            if b"=" in line:
                key, value = line.split(b"=", 1)
                i = end + 1
            else:
                key = line
                size = struct.unpack("<Q", data[end + 1:end + 9])[0]
                value = data[end + 9:end + 9 + size]
                i = end + 10 + size
            out[key.decode("ascii", "replace")] = value.decode("utf-8", "replace")
        return out


def kill_when_launched(journal, shell):
    """Kills the shell's first page process (the splash's) once WebKit has
    reported it launched: a page process that dies on its own."""
    with journal.cond:
        if not journal.cond.wait_for(lambda: journal.launched, 20):
            return
        pid = journal.launched[0]
    if pid in shell.process_tree():
        os.kill(pid, signal.SIGKILL)


def since(shell, found):
    """Seconds from exec to the line of a find_line result, or None."""
    return round(found[0].time - shell.started_at, 3) if found else None


def splash_up(shell, at):
    """The shell had not closed its splash (watch or closer) at time at."""
    shut = [found[0].time for found in map(shell.find_line, (GIVE_UP_LINE, CLOSED_LINE))
            if found]
    return not shut or min(shut) > at


def kind(r):
    if r["restarted_s"] is None and r["gave_up_s"] is None:
        return "painted" if r["painted_s"] is not None else "white"
    acted = r["restarted_s"] if r["restarted_s"] is not None else r["gave_up_s"]
    if r["painted_s"] is not None and r["painted_s"] <= acted:
        return "false-alarm"
    if r["painted_s"] is not None and (r["gave_up_s"] is None or r["painted_s"] < r["gave_up_s"]):
        return "recovered"
    return "main-shown"


def one_start(e2e, spy, journal, index):
    env = {}
    if not e2e.args.shared_home:
        home = os.path.join(e2e.tmp, f"home-{index}")
        os.makedirs(home, mode=0o700)
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache"),
               "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    if e2e.args.debug:
        env.update({"G_MESSAGES_DEBUG": "all", "WEBKIT_DEBUG": WEBKIT_DEBUG})
    display = e2e.display.name
    # Nothing of the start before is left on the screen.
    clear = time.monotonic()
    while (max(bench.screen_samples(display, is_strong_red, is_blue)) > 0
           and time.monotonic() - clear < 10):
        time.sleep(0.05)
    log = f"start-{index}.log"
    if journal:
        with journal.cond:
            journal.launched.clear()
    shell = e2e.start_shell(env=env, log_name=log)
    if journal:
        journal.shell = shell
    procs = None
    if e2e.args.stop_splash == "kill":
        threading.Thread(target=kill_when_launched, args=(journal, shell), daemon=True).start()
    elif e2e.args.stop_splash:
        # The splash's page process (born first) is stopped (or killed) at
        # birth; with "all" so are its replacement and every later one (from
        # the third on; the second is the main window's).
        procs = PageProcesses(shell)
        if e2e.args.stop_splash == "all":
            procs.stop_from(2)
    t0 = shell.started_at
    painted = main_painted = closed_at = None
    most = 0
    while time.monotonic() - t0 < LIFE and shell.alive():
        most = max(most, len(shell.process_tree()))
        sampled = time.monotonic()
        red, blue = bench.screen_samples(display, is_strong_red, is_blue)
        now = time.monotonic() - t0
        # Red counts only while the splash is up: the main window's first
        # frames may show other colours than its page's for a moment.
        if painted is None and red >= bench.PAINTED_SAMPLES and splash_up(shell, sampled):
            painted = round(now, 3)
            if e2e.args.stop_on_paint:
                break
        if main_painted is None and blue >= bench.PAINTED_SAMPLES:
            main_painted = round(now, 3)
        if closed_at is None and shell.find_line(CLOSED_LINE):
            closed_at = now
        if closed_at is not None and (main_painted is not None or now - closed_at > MAIN_WAIT):
            break
    ended_early = shell.exit_code()
    if procs:
        procs.close()
    code = shell.stop()
    if journal:
        journal.shell = None
    entry = spy.first_entry_since(t0)
    managed = round(entry - t0, 3) if entry is not None else None
    r = {"start": index, "managed_s": managed, "painted_s": painted,
         "restarted_s": since(shell, shell.find_line(RESTART_LINE)),
         "gave_up_s": since(shell, shell.find_line(GIVE_UP_LINE)),
         "closed_s": since(shell, shell.find_line(CLOSED_LINE)),
         "main_painted_s": main_painted, "processes": most,
         "page_process_ended": len([l for l in shell.output() if re.search(ENDED_LINE, l.text)]),
         "exit": code, "ended_early": ended_early is not None}
    r["kind"] = kind(r)
    shown = painted if r["kind"] in ("painted", "false-alarm", "recovered") else main_painted
    r["unpainted_s"] = (round(shown - managed, 3)
                        if shown is not None and managed is not None else None)
    r["crash"] = (r["ended_early"] or r["page_process_ended"] > 0
                  or code not in (0, -signal.SIGTERM))
    if r["kind"] == "painted" and not r["crash"] and not e2e.args.keep:
        try:
            os.remove(os.path.join(e2e.out_dir, log))
        except OSError:
            pass
    return r


def spread(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return "-"
    return (f"median {values[len(values) // 2]:.2f} p95 {values[int(len(values) * 0.95)]:.2f}"
            f" max {values[-1]:.2f} s")


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.page("stand-in", "", body=BLUE_PAGE, head=MANUAL_READY))
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
               for _ in range(e2e.args.load)]
    spy = bench.ClientListSpy(e2e.display.name)
    spy.wait_ready()
    journal = None
    if e2e.args.stop_splash == "kill" and not e2e.args.debug:
        raise SystemExit("--stop-splash kill needs --debug (WebKit's log tells when to kill)")
    if e2e.args.debug:
        if os.path.isdir("/run/systemd"):
            journal = Journal()
        else:
            e2e.note("no /run/systemd to mount over: WebKit's own log is not caught")
    results = []
    try:
        for i in range(e2e.args.starts):
            results.append(one_start(e2e, spy, journal, i + 1))
            print("STRESS", json.dumps(results[-1]), flush=True)
    finally:
        spy.stop()
        for b in burners:
            b.kill()
            b.wait()
    kinds = {k: [r for r in results if r["kind"] == k]
             for k in ("painted", "false-alarm", "recovered", "main-shown", "white")}
    print(f"STRESS-SUMMARY starts {len(results)} "
          + " ".join(f"{k} {len(v)}" for k, v in kinds.items())
          + f" crashes {sum(1 for r in results if r['crash'])}"
          + (f" journal-messages {journal.messages}" if journal else ""), flush=True)
    print(f"STRESS-SUMMARY exec->painted (painted in time): "
          f"{spread(r['painted_s'] for r in kinds['painted'])}", flush=True)
    print(f"STRESS-SUMMARY unpainted splash (painted in time): "
          f"{spread(r['unpainted_s'] for r in kinds['painted'])}", flush=True)
    for k in ("recovered", "main-shown"):
        if kinds[k]:
            print(f"STRESS-SUMMARY unpainted splash ({k}): "
                  f"{spread(r['unpainted_s'] for r in kinds[k])}", flush=True)


def options(parser):
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--debug", action="store_true", help="GLib and WebKit debug output")
    parser.add_argument("--keep", action="store_true", help="keep the logs of painted starts")
    parser.add_argument("--load", type=int, default=0, help="busy processes beside the shells")
    parser.add_argument("--stop-splash", choices=("first", "all", "kill"),
                        help="a fault: stop the splash's first page process at birth, or all"
                             " of them, or kill the first once launched (needs --debug)")
    parser.add_argument("--shared-home", action="store_true",
                        help="every start in the harness's one home, as the splash test's shells")
    parser.add_argument("--stop-on-paint", action="store_true",
                        help="stop each shell as soon as its splash painted, as the splash test")


if __name__ == "__main__":
    run(main, options)
