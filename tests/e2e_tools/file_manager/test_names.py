#!/usr/bin/env python3
"""File names that are not UTF-8, from a real page of tovra-file-manager:
`dup\\xff.txt` and `dup\\uFFFD.txt` side by side list with different names and
paths (the bad byte as the lone surrogate U+DCFF, the real U+FFFD as itself),
in a folder whose own name is not UTF-8 too; every listed path names its own
file back: props, copy, rename and trash each act on that file and no other.
A lone surrogate in a command's or an argument's name is U+FFFD there."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver, check_outcome, not_allowed, ok  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import CheckFailed, check  # noqa: E402

BAD = b"dup\xff.txt"
REAL = "dup\ufffd.txt".encode()
CONTENT = {BAD: b"the file with the byte FF", REAL: b"the file with U+FFFD"}


def shown(name):
    """A name as the page sees it: a byte that is not UTF-8 as U+DC80 + byte."""
    return os.fsdecode(name)


def main(e2e):
    # The folder's own name holds a bad byte too: every path below it does.
    root = os.path.join(os.fsencode(e2e.home), b"names\xfe")
    dest = os.path.join(root, b"dest")
    os.makedirs(dest)
    for name, content in CONTENT.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    trash = os.path.join(os.fsencode(e2e.home), b".local", b"share", b"Trash", b"files")

    def at(*names):
        return shown(os.path.join(root, *names))

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    server = e2e.server()
    page = Driver(server, "fm")
    server.page("/app/file-manager", page.page(title="file manager (test page)"))
    e2e.start_shell()
    page.wait_ready()

    listing = page.call("fm_list", {"path": shown(root)})
    check(listing.ok, f"fm_list of {root!r}: {listing}")
    entries = {e["name"]: e for e in listing.value["entries"]}
    check(listing.value["path"] == shown(root) and sorted(entries) == sorted(
        [shown(BAD), shown(REAL), "dest"]),
          f"fm_list names the folder {shown(root)!r} and its three items "
          f"{[shown(BAD), shown(REAL), 'dest']!r}: got {listing.value['path']!r}, {sorted(entries)!r}")
    for name in CONTENT:
        entry = entries[shown(name)]
        check(entry["path"] == at(name) and entry["size"] == len(CONTENT[name]),
              f"the entry of {name!r}: path {at(name)!r}, size {len(CONTENT[name])}; got {entry}")
    bad_path, real_path = entries[shown(BAD)]["path"], entries[shown(REAL)]["path"]
    check(bad_path != real_path, f"the two names list with one path {bad_path!r}")

    failures = []

    def step(cmd, args, expected, *probes):
        try:
            check_outcome(page.call(cmd, args), expected, f"{cmd} {args!r}")
            for probe in probes:
                probe()
        except CheckFailed as exc:
            failures.append(str(exc))

    def holds(path, content):
        return lambda: check(os.path.isfile(path) and read(path) == content,
                             f"{path!r} holds {content!r}")

    def absent(path):
        return lambda: check(not os.path.lexists(path), f"{path!r} is gone")

    props = page.call("fm_props", {"path": bad_path})
    if not (props.ok and props.value.get("name") == shown(BAD)
            and props.value.get("size") == len(CONTENT[BAD])):
        failures.append(f"fm_props of {bad_path!r}: its name and size, got {props}")
    search = page.call("fm_search", {"root": shown(root), "query": "dup"})
    found = sorted(e["path"] for e in search.value.get("entries", [])) if search.ok else search
    if found != sorted([bad_path, real_path]):
        failures.append(f"fm_search for dup: the two paths, got {found!r}")

    # A lone surrogate in a command's name is U+FFFD there, refused by name
    # as any name no permission grants; in an argument's name (here the one
    # whose text is the longest, sent after the rest) it is no fault at all.
    step("fm_list\udc80", {"path": shown(root)}, not_allowed("fm_list\ufffd"))
    step("fm_props", {"path": bad_path, "x\udc80": "y" * 300},
         ok(dict(props.value) if props.ok else None))
    step("fm_copy", {"sources": [bad_path], "dest": shown(dest)}, ok({"done": 1}),
         holds(os.path.join(dest, BAD), CONTENT[BAD]), holds(os.path.join(root, BAD), CONTENT[BAD]))
    step("fm_rename", {"path": at(b"dest", BAD), "name": shown(b"moved\xfd.txt")},
         ok({"path": at(b"dest", b"moved\xfd.txt")}),
         holds(os.path.join(dest, b"moved\xfd.txt"), CONTENT[BAD]),
         absent(os.path.join(dest, BAD)))
    # Each listed path trashes its own file: the real U+FFFD first, while the
    # other is still there to be taken by mistake.
    step("fm_trash", {"paths": [real_path]}, ok({"done": 1}),
         absent(os.path.join(root, REAL)), holds(os.path.join(root, BAD), CONTENT[BAD]),
         holds(os.path.join(trash, REAL), CONTENT[REAL]))
    step("fm_trash", {"paths": [bad_path]}, ok({"done": 1}),
         absent(os.path.join(root, BAD)), holds(os.path.join(trash, BAD), CONTENT[BAD]))
    check(not failures, f"{len(failures)} checks went wrong:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    tovra_e2e.run(main)
