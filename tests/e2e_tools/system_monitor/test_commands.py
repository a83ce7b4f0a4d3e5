#!/usr/bin/env python3
"""The system monitor's commands from its own page, checked against what this
machine says of itself: sysmon_snapshot's figures against os.cpu_count(),
/proc/meminfo, /proc/uptime and uname; sysmon_processes lists the shell as
"self" and two `sleep 300` children of the test with their name, parent,
state, command line, executable, owner and start time; sysmon_kill ends one
child (the test reaps it) and refuses the shell; sysmon_priority "low"
gives the other child nice 19 and refuses the shell; sysmon_gpus answers the
empty snapshot first and a dated one once the sampler has stored a reading;
sysmon_services answers an empty list on a machine without PowerShell."""

import os
import pwd
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver, check_outcome, error, ok  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import CheckFailed, check, check_eq, wait_until  # noqa: E402

SNAPSHOT_KEYS = ["cpu", "disks", "load", "memory", "networks", "os", "processes", "temps"]
CPU_KEYS = ["brand", "cores", "logical", "mhz", "physical", "usage"]
MEMORY_KEYS = ["available", "swap_total", "swap_used", "total", "used"]
DISK_KEYS = ["free", "fs", "kind", "mount", "name", "removable", "total"]
OS_KEYS = ["arch", "boot", "host", "kernel", "long", "name", "uptime", "version"]
ROW_KEYS = ["cmd", "cpu", "exe", "mem", "name", "pid", "ppid", "read", "run", "start",
            "status", "user", "vmem", "written"]
CANNOT_END = "this process cannot be ended"
# The nice value the monitor gives the "low" level.
LOW_NICE = 19


def meminfo_bytes(key):
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            name, value = line.split(":", 1)
            if name == key:
                return int(value.split()[0]) * 1024
    raise CheckFailed(f"/proc/meminfo has no {key}")


def uptime():
    with open("/proc/uptime", encoding="ascii") as f:
        return float(f.read().split()[0])


def stat_fields(pid):
    """/proc/<pid>/stat from field 3 (the state) on."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return text[text.rfind(")") + 2:].split()


def nice_of(pid):
    return int(stat_fields(pid)[16])


def is_percent(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and 0 <= v <= 100


def check_snapshot(outcome):
    check(outcome.ok, f"sysmon_snapshot: {outcome}")
    s = outcome.value
    check_eq(list(s), SNAPSHOT_KEYS, "snapshot keys, in byte order")
    problems = []

    def expect(cond, text):
        if not cond:
            problems.append(text)

    cpu = s["cpu"]
    expect(list(cpu) == CPU_KEYS, f"cpu keys {list(cpu)}")
    expect(cpu["logical"] == os.cpu_count(),
           f"cpu.logical {cpu['logical']} is not os.cpu_count() {os.cpu_count()}")
    expect(len(cpu["cores"]) == cpu["logical"],
           f"{len(cpu['cores'])} core rows for {cpu['logical']} logical cores")
    expect(is_percent(cpu["usage"]), f"cpu.usage {cpu['usage']!r}")
    expect(all(list(c) == ["mhz", "usage"] and is_percent(c["usage"])
               and isinstance(c["mhz"], int) for c in cpu["cores"]),
           f"core rows {cpu['cores']}")
    expect(isinstance(cpu["brand"], str) and isinstance(cpu["mhz"], int),
           f"cpu brand {cpu['brand']!r}, mhz {cpu['mhz']!r}")

    mem = s["memory"]
    total = meminfo_bytes("MemTotal")
    expect(list(mem) == MEMORY_KEYS, f"memory keys {list(mem)}")
    expect(mem["total"] == total, f"memory.total {mem['total']} is not MemTotal*1024 = {total}")
    expect(0 < mem["available"] <= mem["total"]
           and mem["used"] == mem["total"] - mem["available"],
           f"memory available {mem['available']}, used {mem['used']} of {mem['total']}")
    expect(mem["swap_total"] == meminfo_bytes("SwapTotal")
           and 0 <= mem["swap_used"] <= mem["swap_total"],
           f"swap {mem['swap_used']} of {mem['swap_total']}, "
           f"SwapTotal*1024 = {meminfo_bytes('SwapTotal')}")

    for d in s["disks"]:
        expect(list(d) == DISK_KEYS and 0 <= d["free"] <= d["total"], f"disk row {d}")
    expect(isinstance(s["networks"], list) and isinstance(s["temps"], list),
           f"networks {s['networks']!r}, temps {s['temps']!r}")
    expect(len(s["load"]) == 3 and all(isinstance(v, (int, float)) and v >= 0
                                       for v in s["load"]), f"load {s['load']}")

    o = s["os"]
    up = uptime()
    uname = os.uname()
    expect(list(o) == OS_KEYS, f"os keys {list(o)}")
    expect(o["kernel"] == uname.release and o["host"] == uname.nodename,
           f"os kernel {o['kernel']!r}, host {o['host']!r}; uname says {uname.release!r}, "
           f"{uname.nodename!r}")
    expect(isinstance(o["uptime"], int) and up - 60 <= o["uptime"] <= up,
           f"os.uptime {o['uptime']!r}, /proc/uptime now {up}")
    boot = time.time() - up
    expect(isinstance(o["boot"], int) and abs(o["boot"] - boot) <= 5,
           f"os.boot {o['boot']!r}, now less uptime is {boot:.0f}")
    expect(isinstance(s["processes"], int) and s["processes"] > 0,
           f"processes {s['processes']!r}")
    check(not problems, "sysmon_snapshot answered wrongly:\n  " + "\n  ".join(problems))


def check_processes(outcome, shell_pid, children, spawned_at):
    check(outcome.ok, f"sysmon_processes: {outcome}")
    answer = outcome.value
    check(list(answer) == ["processes", "self"] and answer["self"] == shell_pid,
          f"sysmon_processes: the keys processes and self, self the shell's pid {shell_pid}; "
          f"got keys {list(answer)}, self {answer.get('self')!r}")
    rows = {r["pid"]: r for r in answer["processes"]}
    check(shell_pid in rows, f"the shell's pid {shell_pid} has no row")
    for child in children:
        row = rows.get(child.pid)
        check(row is not None, f"the child sleep {child.pid} has no row")
        expected = {"pid": child.pid, "ppid": os.getpid(), "name": "sleep",
                    "status": "sleeping", "cmd": "sleep 300",
                    "exe": os.readlink(f"/proc/{child.pid}/exe"),
                    "user": pwd.getpwuid(os.stat(f"/proc/{child.pid}").st_uid).pw_name}
        got = {k: row.get(k) for k in expected}
        check(list(row) == ROW_KEYS and got == expected
              and abs(row["start"] - spawned_at) <= 2,
              f"row of the child {child.pid}:\n  expected {expected} and a start about "
              f"{spawned_at:.0f}\n  got      {row}")


def reaped_by_sigkill(child):
    def probe():
        try:
            code = child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"the child {child.pid} still runs 30 s after the kill") from None
        check(code == -signal.SIGKILL, f"the child {child.pid} ended with {code}, not SIGKILL")
    return probe


def has_nice(pid, value):
    return lambda: check(nice_of(pid) == value,
                         f"process {pid} has nice {nice_of(pid)}, not {value}")


def main(e2e):
    # Started before the shell, so that its record (made at start-up) holds
    # their owners and command lines.
    spawned_at = time.time()
    victim, niced = (subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)
                     for _ in range(2))
    try:
        run(e2e, victim, niced, spawned_at)
    finally:
        for child in (victim, niced):
            if child.poll() is None:
                child.kill()
                child.wait()


def run(e2e, victim, niced, spawned_at):
    server = e2e.server()
    page = Driver(server, "sysmon")
    server.page("/app/system-monitor", page.page(title="system monitor (test page)"))
    shell = e2e.start_shell()
    page.wait_ready()

    def shell_alive():
        shell.check_alive("after the call")

    # (command, arguments, expected answer, checks afterwards); the first
    # sysmon_gpus of the process answers before any reading exists.
    steps = [
        ("sysmon_gpus", {}, ok({"gpus": [], "procs": {}}), []),
        ("sysmon_services", {}, ok({"services": []}), []),
        ("sysmon_kill", {"pid": shell.pid}, error(CANNOT_END), [shell_alive]),
        ("sysmon_kill", {"pid": victim.pid}, ok({"asked": 1, "ended": 1}),
         [reaped_by_sigkill(victim)]),
        ("sysmon_priority", {"pid": niced.pid, "level": "low"}, ok(None),
         [has_nice(niced.pid, LOW_NICE)]),
        ("sysmon_priority", {"pid": shell.pid, "level": "low"}, error("not allowed"),
         [has_nice(shell.pid, 0)]),
    ]

    check_snapshot(page.call("sysmon_snapshot"))
    check_processes(page.call("sysmon_processes"), shell.pid, (victim, niced), spawned_at)

    failures = []
    for cmd, args, expected, probes in steps:
        what = f"{cmd} {args}"
        try:
            check_outcome(page.call(cmd, args), expected, what)
            for probe in probes:
                probe()
        except CheckFailed as exc:
            failures.append(f"{what}: {exc}")
    check(not failures, f"{len(failures)} of {len(steps)} steps went wrong:\n  "
          + "\n  ".join(failures))

    # The sampler runs from the first call on: a later answer is its reading.
    before = int(time.time())

    def dated():
        outcome = page.call("sysmon_gpus")
        check(outcome.ok, f"sysmon_gpus: {outcome}")
        return outcome.value if "t" in outcome.value else None
    reading = wait_until(dated, 60, "a sysmon_gpus answer with a reading time")
    check(list(reading) == ["gpus", "procs", "t"]
          and before - 10 <= reading["t"] <= int(time.time()),
          f"the sampler's reading: the keys gpus, procs and t, t about now ({before}); "
          f"got {reading}")


if __name__ == "__main__":
    tovra_e2e.run(main)
