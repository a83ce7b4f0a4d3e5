#!/usr/bin/env python3
"""The panel's cookies across restarts of the real program with one home: a
persistent cookie set in one start is sent in the next (a session cookie is
not), and after tovra_signin_forget_here, and after a sign-out made by another
process, it is gone in the next start too. The store lies in the program's
own folder of XDG_DATA_HOME."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_signin as s  # noqa: E402
from tovra_e2e import START_PATH, START_URL, Route, check, check_eq, pages, run  # noqa: E402

PERSISTENT = "persist=1"
SESSION = "session=1"
FORGET_QUERY = "forget=1"
IDENTIFIER = "io.tovra.desktop.vantu"

# Asks for forget_here once loaded, when its address says so; the call
# clears the cookies and navigates to the compiled-in panel address.
FORGET_JS = """
addEventListener('load', function () {
  if (location.search.indexOf('%s') >= 0) __e2eInvoke('forget', 'tovra_signin_forget_here');
});
""" % FORGET_QUERY


def cookies_of(request):
    return [c.strip() for c in (request.cookie or "").split(";") if c.strip()]


def main(e2e):
    server = e2e.server()
    # The next answer of a page sets both cookies; once, so that a page the
    # shell loads again after clearing does not bring them back.
    arm = {"left": 0}

    def answer(request):
        headers = {}
        if arm["left"] > 0:
            arm["left"] -= 1
            headers["Set-Cookie"] = [f"{PERSISTENT}; Max-Age=86400; Secure; Path=/",
                                     f"{SESSION}; Secure; Path=/"]
        return Route(body=pages.panel_page(extra_script=FORGET_JS), headers=headers)

    server.default_route = Route(handler=answer)
    # Website data in a data folder other than the default one.
    data_home = os.path.join(e2e.home, "elsewhere", "data")
    env = s.start_keyring(e2e, {"XDG_DATA_HOME": data_home})
    overrides = {"XDG_DATA_HOME": data_home}
    starts = []

    def start(args=(), set_cookies=False):
        arm["left"] = 1 if set_cookies else 0
        shell = e2e.start_shell(args, env=overrides, signin=True)
        starts.append(shell)
        first = server.wait_for_request(lambda r: r.method == "GET" and r.path != "/__report",
                                        timeout=90, after=shell.started_at,
                                        what=f"the first page of start {len(starts)}")
        shell.wait_for_line(r"start: own sign-in \(no-record\)", timeout=60, stream="stderr")
        e2e.note(f"start {len(starts)}: {first.target} with cookies {cookies_of(first)}")
        return shell, first

    def wait_cookie_in_jar(shell):
        # The page's load report goes to its own origin, with its cookies.
        report = server.wait_for_report(
            "load", timeout=60, after=shell.started_at,
            predicate=lambda r: PERSISTENT in cookies_of(r.request))
        check(SESSION in cookies_of(report.request), "the session cookie was taken as well")

    # 1. A fresh home: no cookie; the page sets both.
    shell, first = start(set_cookies=True)
    check_eq(cookies_of(first), [], "cookies of the first request in a fresh home")
    wait_cookie_in_jar(shell)
    shell.stop()
    store = os.path.join(data_home, IDENTIFIER, "cookies.sqlite")
    check(os.path.isfile(store), f"the cookie store is {store}")
    check_eq(oct(os.stat(os.path.dirname(store)).st_mode & 0o777), oct(0o700),
             "the rights of the folder that holds the store")
    check(not os.path.exists(os.path.join(e2e.home, ".local", "share", IDENTIFIER)),
          "nothing went to the default data folder")

    # 2. The next start sends the persistent cookie, not the session one; the
    # page then forgets the sign-in here.
    shell, first = start([f"{START_URL}&{FORGET_QUERY}"])
    check_eq(cookies_of(first), [PERSISTENT], "cookies of the first request after a restart")
    shell.wait_for_line(r"forget: this app clears its cookies now", timeout=60, stream="stderr")
    # This start began on another address: a load of the panel address is the
    # one that forget_here made.
    back = server.wait_for_request(lambda r: r.method == "GET" and r.target == START_PATH,
                                   timeout=60, after=shell.started_at,
                                   what="the panel address after forget_here")
    check_eq(cookies_of(back), [], "cookies of the panel address after forget_here")
    shell.stop()

    # 3. Gone in the next start too. The page sets the cookie again, and then
    # another process signs the shared sign-in out.
    shell, first = start(set_cookies=True)
    check_eq(cookies_of(first), [], "cookies of the first request after forget_here")
    wait_cookie_in_jar(shell)
    before = time.monotonic()
    done, _ = s.run_cli(e2e.binary, ["--tovra-signout"], env)
    check_eq((done.stdout, done.returncode), ("shared sign-in: signed out (no record)\n", 0),
             "the other process's sign-out")
    shell.wait_for_line(r"signed out elsewhere", timeout=60, stream="stderr")
    back = server.wait_for_request(lambda r: r.method == "GET" and r.target == START_PATH,
                                   timeout=60, after=before,
                                   what="the start address after the sign-out elsewhere")
    check_eq(cookies_of(back), [], "cookies of the start address after the sign-out elsewhere")
    shell.stop()

    # 4. Gone in the next start as well.
    shell, first = start()
    check_eq(cookies_of(first), [], "cookies of the first request after the sign-out elsewhere")
    shell.stop()


def options(parser):
    parser.add_argument("--helper", help="the signin_helper program (not used here)")


if __name__ == "__main__":
    run(main, options)
