#!/usr/bin/env python3
"""Fault runs of the shared sign-in in the real program: the panel page calls
the sign-in commands while the stand-in panel misbehaves (silence, a body cut
short, garbage, a huge body, 401/403/5xx, a slow trickle) and while the vault
fails (a locked collection, no Secret Service on the bus). Each run checks
the answer word, the log line, that the stored record and the sign-out stamp
are as they must be, that the program keeps running and answering, and that
no token or ticket reaches any log."""

import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e_dispatch"))

import e2e_signin as s  # noqa: E402
from dispatch_support import Driver, check_outcome, error, ok  # noqa: E402
from tovra_e2e import Route, check, check_between, check_eq, run, wait_until  # noqa: E402

ACCESS = "access-token-of-the-fault-runs-0001"
OLD = "refresh-token-before-the-faults-01"
NEW = "refresh-token-after-the-faults-002"
SESSION = "session-token-of-the-fault-runs-03"
TICKET = "fault-ticket-0123456789abcdef"
SHARE_TICKET = "share-ticket-0123456789abcdef"
SECRETS = (ACCESS, OLD, NEW, SESSION, TICKET, SHARE_TICKET, "access-at-start-0001")
TIME_OUT = 8.0  # the sign-in client's total time-out per request


def json_route(status, value, **fields):
    return Route(status=status, body=json.dumps(value), content_type="application/json", **fields)


TICKET_OK = json_route(200, {"ticket": TICKET})
SESSION_OK = json_route(200, {"user": {"id": "u-faults"}, "token": SESSION, "refreshToken": NEW})
HUGE = json.dumps({"ticket": TICKET, "pad": "x" * (2 << 20)})


class Run:
    """One shell with its driver page, and the checks every fault run makes."""

    def __init__(self, e2e, server, env, name, bus_env=None):
        self.e2e, self.server, self.env = e2e, server, env
        self.driver = Driver(server, name)
        server.page("/app/vantu", self.driver.page(title=f"sign-in faults ({name})"))
        self.shell = e2e.start_shell(signin=True, env=bus_env, log_name=f"shell-{name}.log")
        self.driver.wait_ready(after=self.shell.started_at)
        self.folder = s.signin_folder(env)

    def lines(self):
        return s.sign_in_lines(self.shell)

    def stamp(self):
        try:
            with open(os.path.join(self.folder, "signed-out-at"), encoding="ascii") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def call(self, what, cmd, args, expected, line, limits=(0, 60), beside=()):
        """Runs one invoke from the page: its answer, the one log line it
        writes (None: none), and how long it took. Returns the seconds.
        Lines starting with one of beside are another part's, which may
        come at the same time (the watcher acting on a new stamp)."""
        before = list(self.lines())
        started = time.monotonic()
        outcome = self.driver.call(cmd, args, timeout=90)
        took = outcome.time - started
        check_outcome(outcome, expected, what)
        if line is not None:
            def own():
                lines = [l for l in self.lines()[len(before):]
                         if not any(l.startswith(b) for b in beside)]
                return lines or None
            added = wait_until(own, 30, f"{what}: its log line")
            check_eq(added, [line], f"{what}: the log lines it wrote")
        else:
            check_eq(self.lines()[len(before):], [], f"{what}: no log line")
        check_between(took, limits[0], limits[1], f"{what}: seconds until the answer")
        check(not os.path.exists(os.path.join(self.folder, "device.lock")),
              f"{what}: the device lock was released")
        self.shell.check_alive(what)
        self.e2e.note(f"{what}: {outcome} after {took:.2f} s")
        return took

    def check_no_secret_logged(self):
        for line in self.shell.output():
            for secret in SECRETS:
                check(secret not in line.text, f"a secret in the log: {line.text!r}")


def start_with_record(e2e, server, env, name, record, refresh, ticket=None, line=None, bus_env=None):
    """A shell started with `record` stored and the hand-off's requests
    answered by `refresh` and `ticket`; checks the hand-off's one log line."""
    subprocess.run(["secret-tool", "clear", "service", s.SERVICE, "account", s.ACCOUNT],
                   env=env, check=False, timeout=30)
    s.secret_store(env, record)
    server.route("/api/auth/refresh", refresh)
    server.route("/api/sso/ticket", ticket or json_route(404, {}))
    r = Run(e2e, server, env, name, bus_env)
    wait_until(lambda: r.lines()[:1] or None, 30, f"{name}: the hand-off's log line")
    check_eq(r.lines(), [line or "start: own sign-in (offline)"], f"{name}: the hand-off's outcome")
    return r


def server_faults(e2e, server, env):
    old_record = s.record_json("u-faults", OLD)
    # The start-up hand-off meets a 503: the record stays and the page opens.
    r = start_with_record(e2e, server, env, "server", old_record, json_route(503, {}))
    check_eq(s.secret_lookup(env), old_record, "the record after the hand-off")

    mint = ("tovra_signin_mint", {"access": ACCESS})
    share = ("tovra_signin_share", {"ticket": SHARE_TICKET})
    waits = (TIME_OUT - 0.5, TIME_OUT + 12)
    cases = [
        # (what, command, ticket route, client-session route, word, seconds)
        ("ticket: silence", mint, Route(action="silence"), SESSION_OK, "unavailable", waits),
        ("ticket: 401", mint, json_route(401, {"ticket": TICKET}), SESSION_OK, "refused", None),
        ("ticket: 403", mint, json_route(403, {}), SESSION_OK, "refused", None),
        ("ticket: 500", mint, json_route(500, {"ticket": TICKET}), SESSION_OK, "unavailable", None),
        ("ticket: 502", mint, Route(status=502, body="bad gateway"), SESSION_OK, "unavailable", None),
        ("ticket: connection closed mid-body", mint,
         json_route(200, {"ticket": TICKET}, action="cut"), SESSION_OK, "bad-reply", None),
        ("ticket: connection closed without an answer", mint, Route(action="close"), SESSION_OK,
         "unavailable", None),
        ("ticket: garbage JSON", mint, Route(status=200, body='{"ticket": "' + TICKET + '",,}',
                                             content_type="application/json"),
         SESSION_OK, "bad-reply", None),
        ("ticket: huge body", mint, Route(status=200, body=HUGE, content_type="application/json"),
         SESSION_OK, "bad-reply", None),
        ("ticket: huge body of a 401", mint,
         Route(status=401, body=HUGE, content_type="application/json"), SESSION_OK, "refused", None),
        ("ticket: slow trickle", mint, json_route(200, {"ticket": TICKET}, action="trickle", pace=0.4),
         SESSION_OK, "bad-reply", waits),
        ("client-session: 401", share, TICKET_OK, json_route(401, {}), "refused", None),
        ("client-session: 403", share, TICKET_OK, json_route(403, {}), "refused", None),
        ("client-session: 503", share, TICKET_OK, json_route(503, {}), "unavailable", None),
        ("client-session: silence", share, TICKET_OK, Route(action="silence"), "unavailable", waits),
        ("client-session: connection closed mid-body", share, TICKET_OK,
         json_route(200, {"user": {"id": "u-faults"}, "token": SESSION, "refreshToken": NEW},
                    action="cut"), "bad-reply", None),
        ("client-session: garbage JSON", share, TICKET_OK,
         Route(status=200, body="<html>not json</html>"), "bad-reply", None),
        ("client-session: huge body", share, TICKET_OK,
         Route(status=200, body=json.dumps({"user": {"id": "u"}, "token": "t", "refreshToken": NEW,
                                            "pad": "y" * (2 << 20)}),
               content_type="application/json"), "bad-reply", None),
        ("client-session: slow trickle", share, TICKET_OK,
         json_route(200, {"user": {"id": "u-faults"}, "token": SESSION, "refreshToken": NEW},
                    action="trickle", pace=0.2), "bad-reply", waits),
        ("client-session: user id of 65 bytes", share, TICKET_OK,
         json_route(200, {"user": {"id": "u" * 65}, "token": SESSION, "refreshToken": NEW}),
         "no-vault", None),
        ("client-session: refresh token with a space", mint, TICKET_OK,
         json_route(200, {"user": {"id": "u-faults"}, "token": SESSION,
                          "refreshToken": "with a space in it 0001"}), "no-vault", None),
    ]
    stamp = r.stamp()
    for what, (cmd, args), ticket, session, word, limits in cases:
        server.route("/api/sso/ticket", ticket)
        server.route("/api/sso/client-session", session)
        prefix = "mint: " if cmd == "tovra_signin_mint" else "adopt: "
        r.call(what, cmd, args, error(word), prefix + word, limits or (0, 60))
        check_eq(s.secret_lookup(env), old_record, f"{what}: the stored record is untouched")
        check_eq(r.stamp(), stamp, f"{what}: the sign-out stamp is untouched")
        check_outcome(r.driver.call("tovra_signin_state"), ok({"signed_in": True}),
                      f"{what}: the state afterwards")

    # A trickle that ends within the time-out is an answer like any other.
    server.route("/api/sso/ticket", json_route(200, {"ticket": TICKET}, action="trickle", pace=0.02))
    server.route("/api/sso/client-session", SESSION_OK)
    r.call("ticket: a trickle that ends in time", "tovra_signin_mint", {"access": ACCESS}, ok(True),
           "mint: shared record written")
    stored = s.valid_record(s.secret_lookup(env))
    check(stored is not None and stored["refresh_token"] == NEW and stored["user_id"] == "u-faults",
          f"the record written after the trickle: {stored}")

    # A sign-out whose logout meets silence still signs out, within the
    # time-out: the server side is best effort.
    server.route("/api/auth/logout", Route(action="silence"))
    signed_out = time.monotonic()
    r.call("logout: silence", "tovra_signin_forget", None, ok(True), "forget: record removed",
           (TIME_OUT - 0.5, TIME_OUT + 12), beside=("signed out elsewhere",))
    logout = server.requests(lambda q: q.time >= signed_out and q.path == "/api/auth/logout")
    check_eq([q.json() for q in logout], [{"everywhere": True, "refreshToken": NEW}], "the logout sent")
    check_eq(s.secret_lookup(env), None, "the record after the sign-out")
    check(r.stamp() is not None and r.stamp() != stamp, "the sign-out wrote a new stamp")
    # The program's own watcher acts on that stamp and reloads the page.
    r.shell.wait_for_line("signed out elsewhere", timeout=30, stream="stderr")
    r.driver.wait_ready(after=signed_out)
    check_outcome(r.driver.call("tovra_signin_state"), ok({"signed_in": False}), "state at the end")
    r.check_no_secret_logged()
    r.shell.stop()


def startup_faults(e2e, server, env):
    """The start-up hand-off meets the same faults: the main window opens the
    start address, the outcome is "offline", and the record stays as it was,
    or carries the new refresh token when only the ticket request failed."""
    old_record = s.record_json("u-start", OLD)
    refresh_ok = json_route(200, {"token": "access-at-start-0001", "refreshToken": NEW})
    cases = [
        ("refresh: connection closed mid-body", json_route(200, {"token": "a", "refreshToken": NEW},
                                                           action="cut"), None, OLD),
        ("refresh: garbage JSON", Route(status=200, body="{\"token\":", content_type="application/json"),
         None, OLD),
        ("refresh: huge body", Route(status=200, body=json.dumps({"token": "a", "refreshToken": NEW,
                                                                  "pad": "z" * (2 << 20)}),
                                     content_type="application/json"), None, OLD),
        ("refresh: slow trickle", json_route(200, {"token": "a", "refreshToken": NEW},
                                             action="trickle", pace=0.3), None, OLD),
        ("ticket: slow trickle after the refresh", refresh_ok,
         json_route(200, {"ticket": TICKET}, action="trickle", pace=0.4), NEW),
    ]
    for n, (what, refresh, ticket, token) in enumerate(cases):
        r = start_with_record(e2e, server, env, f"start-{n}", old_record, refresh, ticket)
        stored = s.valid_record(s.secret_lookup(env) or "")
        check(stored is not None and stored["user_id"] == "u-start" and stored["refresh_token"] == token,
              f"{what}: the record afterwards: {stored}")
        check_outcome(r.driver.call("tovra_signin_state"), ok({"signed_in": True}), f"{what}: state")
        r.check_no_secret_logged()
        e2e.note(f"{what}: {r.lines()[0]}")
        r.shell.stop()


def lock_login_collection(env):
    done = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
         "['/org/freedesktop/secrets/collection/login']"],
        env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    check(done.returncode == 0, f"locking the keyring failed: {done.stderr.strip()}")


def gdbus(env, *args):
    done = subprocess.run(["gdbus", "call", "--session", *args], env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    check(done.returncode == 0, f"gdbus {args}: {done.stderr.strip()}")
    return done.stdout


def shared_items(env):
    """(unlocked, locked) object paths of the items under the shared entry's
    attributes, each with its modification time; readable while locked."""
    out = gdbus(env, "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                "--method", "org.freedesktop.Secret.Service.SearchItems",
                f"{{'service': '{s.SERVICE}', 'account': '{s.ACCOUNT}'}}")
    unlocked, _, locked = out.partition("], ")
    result = []
    for part in (unlocked, locked):
        paths = re.findall(r"'(/[^']*)'", part)
        result.append({p: gdbus(env, "--dest", "org.freedesktop.secrets", "--object-path", p,
                                "--method", "org.freedesktop.DBus.Properties.Get",
                                "org.freedesktop.Secret.Item", "Modified").strip()
                       for p in paths})
    return tuple(result)


def vault_faults(r, what, env_check):
    """The vault fails: state reads as signed out, mint, forget and
    forget_here answer "no-vault", nothing is stamped, the page stays."""
    server = r.server
    server.route("/api/sso/ticket", TICKET_OK)
    server.route("/api/sso/client-session", SESSION_OK)
    server.route("/api/auth/logout", json_route(200, {}))
    stamp = r.stamp()
    check_outcome(r.driver.call("tovra_signin_state"), ok({"signed_in": False}), f"{what}: state")
    r.call(f"{what}: mint", "tovra_signin_mint", {"access": ACCESS}, error("no-vault"),
           "mint: no-vault")
    r.call(f"{what}: share", "tovra_signin_share", {"ticket": SHARE_TICKET}, error("no-vault"),
           "adopt: no-vault")
    since = time.monotonic()
    r.call(f"{what}: forget", "tovra_signin_forget", None, error("no-vault"), "forget: no-vault")
    r.call(f"{what}: forget here", "tovra_signin_forget_here", None, error("no-vault"),
           "forget: no-vault")
    check_eq(r.stamp(), stamp, f"{what}: no sign-out stamp was written")
    check_eq(server.requests(lambda q: q.time >= since and q.path == "/api/auth/logout"), [],
             f"{what}: no logout was sent")
    # The page was not reloaded: the same page still answers, and the
    # program's other commands still work.
    check_eq([q for q in server.reports("driver") if q.time >= since], [],
             f"{what}: the page was not loaded again")
    check_outcome(r.driver.call("tovra_signin_state"), ok({"signed_in": False}),
                  f"{what}: state afterwards")
    check_outcome(r.driver.call("tovra_app_ready"), ok(None), f"{what}: another command")
    r.shell.check_alive(what)
    env_check()


def locked_collection(e2e, server, address):
    """A keyring of its own on the bus that cannot start another one: first
    locked, then gone while the program runs."""
    runtime = os.path.join(e2e.tmp, "runtime-locked")
    os.makedirs(runtime, mode=0o700)
    overrides = {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": runtime,
                 "XDG_DATA_HOME": os.path.join(e2e.tmp, "data-locked")}
    env = s.start_keyring(e2e, overrides)
    r = start_with_record(e2e, server, env, "locked", s.record_json("u-locked", OLD),
                          json_route(500, {}), bus_env=overrides)
    unlocked, locked = shared_items(env)
    check_eq((len(unlocked), len(locked)), (1, 0), "the record's item before the lock")
    lock_login_collection(env)

    def record_kept():
        # No unlock without a prompt: the item is still there, locked, and
        # was not written since.
        check_eq(shared_items(env), ({}, unlocked), "locked collection: the record's item afterwards")
    vault_faults(r, "locked collection", record_kept)

    # The keyring daemon goes away while the program runs; nothing takes
    # its place on this bus.
    out = gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets")
    os.kill(int(re.search(r"uint32 (\d+)", out).group(1)), signal.SIGKILL)
    wait_until(lambda: "false" in gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path",
                                        "/org/freedesktop/DBus", "--method",
                                        "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"),
               30, "the keyring daemon to leave the bus")
    vault_faults(r, "keyring daemon gone", lambda: None)
    r.check_no_secret_logged()
    r.shell.stop()


BARE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bare_bus(e2e):
    """A session bus that has no Secret Service and cannot start one:
    (address, process)."""
    folder = os.path.join(e2e.tmp, "bare-bus")
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(folder, "bus.conf")
    with open(config, "w", encoding="ascii") as f:
        f.write(BARE_BUS % folder)
    read_fd, write_fd = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nosyslog",
                            f"--print-address={write_fd}"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           pass_fds=(write_fd,))
    os.close(write_fd)
    with os.fdopen(read_fd, encoding="ascii") as pipe:
        address = pipe.readline().strip()
    check(address, "the bare bus gave no address")
    return address, bus


def no_secret_service(e2e, server, env, address):
    r = Run(e2e, server, env, "no-service", bus_env={"DBUS_SESSION_BUS_ADDRESS": address})
    wait_until(lambda: r.lines()[:1] or None, 30, "no Secret Service: the hand-off's log line")
    check_eq(r.lines(), ["start: own sign-in (no-vault)"], "no Secret Service: the hand-off")
    vault_faults(r, "no Secret Service", lambda: None)
    r.check_no_secret_logged()
    r.shell.stop()


def main(e2e):
    server = e2e.server()
    env = s.start_keyring(e2e)
    server_faults(e2e, server, env)
    startup_faults(e2e, server, env)
    address, bus = start_bare_bus(e2e)
    try:
        no_secret_service(e2e, server, env, address)
        locked_collection(e2e, server, address)
    finally:
        bus.terminate()
        bus.wait(timeout=30)


def options(parser):
    parser.add_argument("--helper", help="the signin_helper program (not used here)")


if __name__ == "__main__":
    run(main, options)
