"""The shell under test as a child process whose output lines are recorded."""

import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

from .check import CheckFailed


@dataclass
class Line:
    time: float      # time.monotonic() when read
    stream: str      # "stdout" or "stderr"
    text: str


class ShellProcess:
    """Runs one shell binary in its own process group; both pipes are read by
    threads, every line is kept with its arrival time and copied to a log."""

    def __init__(self, binary, args=(), env=None, log_path=None, cwd=None):
        self.binary = binary
        self.args = list(args)
        self.env = env
        self.log_path = log_path
        self.cwd = cwd
        self.proc = None
        self.started_at = None
        self.lines = []
        self._cond = threading.Condition()
        self._readers = []
        self._log = None

    def start(self):
        self._log = open(self.log_path, "w", encoding="utf-8") if self.log_path else None
        self._write_log(f"$ {self.binary} {' '.join(self.args)}")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(
            [self.binary, *self.args], env=self.env, cwd=self.cwd,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        for name, pipe in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
            reader = threading.Thread(target=self._read, args=(name, pipe), daemon=True,
                                      name=f"shell-{name}")
            reader.start()
            self._readers.append(reader)
        return self

    def _read(self, name, pipe):
        for raw in iter(pipe.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            line = Line(time.monotonic(), name, text)
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
            self._write_log(f"{line.time - self.started_at:9.3f} {name}: {text}")
        pipe.close()
        with self._cond:
            self._cond.notify_all()

    def log_note(self, source, text):
        """Writes a line from another source (another process's log) into the
        shell's log, timed like the shell's own lines; not kept in lines."""
        self._write_log(f"{time.monotonic() - self.started_at:9.3f} {source}: {text}")

    def _write_log(self, text):
        if self._log:
            self._log.write(text + "\n")
            self._log.flush()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def exit_code(self):
        return self.proc.poll()

    def check_alive(self, when=""):
        if not self.alive():
            raise CheckFailed(f"the shell ended{' ' + when if when else ''} with exit code "
                              f"{self.proc.returncode}; last output:\n{self.tail()}")

    def tail(self, count=25):
        with self._cond:
            lines = self.lines[-count:]
        return "\n".join(f"  {l.stream}: {l.text}" for l in lines) or "  (no output)"

    def output(self, stream=None):
        with self._cond:
            return [l for l in self.lines if stream is None or l.stream == stream]

    def find_line(self, pattern, stream=None):
        regex = re.compile(pattern)
        for line in self.output(stream):
            m = regex.search(line.text)
            if m:
                return line, m
        return None

    def wait_for_line(self, pattern, timeout=60, stream=None):
        """(Line, match) of the first line matching the regex. Fails early
        when the process ended and its pipes closed without such a line."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    if stream is None or line.stream == stream:
                        m = regex.search(line.text)
                        if m:
                            return line, m
                seen = len(self.lines)
                finished = self.proc.poll() is not None and not any(
                    r.is_alive() for r in self._readers)
                left = deadline - time.monotonic()
                if finished or left <= 0:
                    why = (f"the shell ended with exit code {self.proc.returncode}"
                           if finished else f"timed out after {timeout:g} s")
                    raise CheckFailed(f"{why} waiting for a line matching {pattern!r}; "
                                      f"last output:\n{self.tail()}")
                self._cond.wait(min(left, 0.25))

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"the shell did not end within {timeout:g} s") from None
        for reader in self._readers:
            reader.join(timeout=5)
        return code

    def process_tree(self):
        """Pids of the shell and every process below it (its web processes)."""
        return process_tree(self.proc.pid) if self.alive() else []

    def stop(self, grace=5.0):
        """SIGTERM to the process group, then SIGKILL; returns the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            _signal_group(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        _signal_group(self.proc.pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.wait(timeout=grace)
        for reader in self._readers:
            reader.join(timeout=5)
        if self._log:
            self._write_log(f"(ended with {self.proc.returncode})")
            self._log.close()
            self._log = None
        return self.proc.returncode


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        # The command name may hold spaces and parentheses: split after the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1:
            children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def resident_kib(pids):
    """Sum of VmRSS over the given processes (those that still exist)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", encoding="utf-8") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


def proportional_kib(pids):
    """Sum of Pss over the given processes: shared pages counted once overall."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


class PageProcesses:
    """Watches the shell's WebKit page processes from a thread, every few
    milliseconds, and stops the chosen ones at birth: the first one (the
    splash's: its window is built and loaded first), and after
    stop_from(n) the n-th one (counted from 0) and every later one."""

    def __init__(self, shell):
        self.shell = shell
        self.born = []  # (pid, WebKit's process number), in order of birth
        self.stopped = []
        self._stop_from = None
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def stop_from(self, index):
        with self._lock:
            self._stop_from = index
            for pid, _ in self.born[index:]:
                if pid not in self.stopped:
                    os.kill(pid, signal.SIGSTOP)
                    self.stopped.append(pid)

    def close(self):
        self._done.set()
        self._thread.join(timeout=10)

    def _watch(self):
        while not self._done.is_set():
            fresh = []
            for pid in process_tree(self.shell.pid):
                if any(pid == p for p, _ in self.born):
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().split(b"\0")
                except OSError:
                    continue
                if argv[0].endswith(b"/WebKitWebProcess") and len(argv) > 1:
                    fresh.append((pid, int(argv[1])))
            with self._lock:
                for pid, number in sorted(fresh, key=lambda f: f[1]):
                    if not self.born or (self._stop_from is not None
                                         and len(self.born) >= self._stop_from):
                        os.kill(pid, signal.SIGSTOP)
                        self.stopped.append(pid)
                    self.born.append((pid, number))
            time.sleep(0.002)
