#!/usr/bin/env python3
"""Texts holding U+0000 reach the commands whole, from a real page of every
tool product: a command name with a U+0000 is a key no permission names, and
a path with a U+0000 inside is refused with the invalid-argument text, never
cut to the part before it. Every cut path of the fixture exists, so a command
that acted on the cut would answer otherwise or change the fixture.

--binary is the default product; the tool products are its siblings in the
same folder, started one after the other on the same display and server."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_support import Driver, check, error, not_allowed, ok, run_table  # noqa: E402
import tovra_e2e  # noqa: E402

EINVAL = "Invalid argument (os error 22)"
NUL = "\0"


def tool_binary(e2e, product):
    path = os.path.join(os.path.dirname(e2e.binary), f"tovra-{product}")
    check(os.access(path, os.X_OK), f"no program at {path}")
    return path


def run_product(e2e, server, product, page_path, cases):
    driver = Driver(server, product)
    server.page(page_path, driver.page(title=f"{product} (test page)"))
    shell = e2e.start_shell(binary=tool_binary(e2e, product), log_name=f"shell-{product}.log")
    try:
        driver.wait_ready()
        run_table(driver, cases, label=f"{product}: ")
    finally:
        shell.stop()


def tree(root):
    """Every path below root with its bytes (None for a folder)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = None
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out[os.path.relpath(os.path.join(folder, f), root)] = fh.read()
    return out


def main(e2e):
    server = e2e.server()
    docs = os.path.join(e2e.home, "docs")
    sub = os.path.join(docs, "sub")
    a_txt = os.path.join(docs, "a.txt")
    os.makedirs(sub)
    with open(a_txt, "wb") as f:
        f.write(b"a")
    app = os.path.join(e2e.home, "tovra-app")
    os.makedirs(app)
    with open(os.path.join(app, "tovra.exe"), "wb") as f:
        f.write(b"MZ")
    before = tree(e2e.home)

    run_product(e2e, server, "file-manager", "/app/file-manager", [
        ("fm_copy" + NUL, {"sources": [a_txt], "dest": sub}, None, not_allowed("fm_copy" + NUL)),
        ("fm_list", {"path": docs + NUL + "/../.."}, None, error(EINVAL)),
        # A root or item the OS refuses has these two commands' own answers
        # (a root that cannot be listed, an entry that cannot be built); cut,
        # the search would find a.txt and the props describe it.
        ("fm_search", {"root": docs + NUL + "x", "query": "a"}, None,
         ok({"complete": True, "entries": []})),
        ("fm_props", {"path": a_txt + NUL + "x"}, None, error("not found")),
        ("fm_preview", {"path": a_txt + NUL + "x"}, None, error(EINVAL)),
        ("fm_open", {"path": a_txt + NUL + "x"}, None, error(EINVAL)),
        ("fm_new_file", {"path": os.path.join(sub, "n.txt") + NUL + "x"}, None, error(EINVAL)),
        ("fm_mkdir", {"path": os.path.join(sub, "d") + NUL + "x"}, None, error(EINVAL)),
        ("fm_rename", {"path": a_txt + NUL + "x", "name": "b.txt"}, None, error(EINVAL)),
        ("fm_move", {"sources": [a_txt + NUL + "x"], "dest": sub}, None, error(EINVAL)),
        ("fm_copy", {"sources": [a_txt + NUL + "x"], "dest": sub}, None, error(EINVAL)),
        ("fm_copy", {"sources": [a_txt], "dest": sub + NUL + "x"}, None, error(EINVAL)),
        ("fm_trash", {"paths": [a_txt + NUL + "x"]}, None,
         error(f"Error during a `trash` operation: {a_txt}{NUL}x: {EINVAL}")),
    ])
    run_product(e2e, server, "terminal", "/app/terminal", [
        ("pty_spawn" + NUL, {}, None, not_allowed("pty_spawn" + NUL)),
        ("pty_spawn", {"shell": "/bin/sh" + NUL + "x"}, None, error(EINVAL)),
        # A "cwd" that names no folder starts the session in the home folder.
        ("pty_spawn", {"shell": "/bin/sh", "cwd": docs + NUL + "x"}, None,
         ok({"id": 1, "shell": "/bin/sh"})),
        ("pty_kill", {"id": 1}, None, ok(None)),
    ])
    run_product(e2e, server, "system-monitor", "/app/system-monitor", [
        ("sysmon_run" + NUL, {"cmd": "true"}, None, not_allowed("sysmon_run" + NUL)),
        ("sysmon_run", {"cmd": "/bin/true" + NUL + "x"}, None, error(EINVAL)),
    ])
    run_product(e2e, server, "durvel", "/app/durvel-desktop", [
        ("tovra_durvel_launch" + NUL, {"path": app}, None,
         not_allowed("tovra_durvel_launch" + NUL)),
        ("tovra_durvel_launch", {"path": app + NUL + "/../x"}, None, error(EINVAL)),
    ])
    # The suite's commands are granted to no page: the refusal names the key
    # whole, and nothing else is reached.
    run_product(e2e, server, "security-suite", "/app/security-suite", [
        ("av_scan" + NUL, {"mode": "custom", "path": docs}, None, not_allowed("av_scan" + NUL)),
        ("av_quarantine", {"path": a_txt + NUL + "x"}, None, not_allowed("av_quarantine")),
    ])
    run_product(e2e, server, "remote-desktop", "/app/remote-desktop", [
        ("tovra_rd_info" + NUL, {}, None, not_allowed("tovra_rd_info" + NUL)),
    ])

    after = tree(e2e.home)
    changed = sorted(k for k in set(before) | set(after)
                     if not k.startswith(".") and before.get(k, 0) != after.get(k, 0))
    check(not changed, f"the fixture changed: {changed}")


if __name__ == "__main__":
    tovra_e2e.run(main)
