#!/usr/bin/env python3
"""The file manager's commands from its own page, on a fixture folder in the
shell's throwaway home: fm_list answers the entries folders first, then files,
by lower-cased name, with exact names, sizes and kinds; fm_new_file and
fm_mkdir take a "(2)" name when theirs is taken; fm_rename refuses a name with
a slash; fm_copy copies byte for byte; fm_trash moves a file into the home's
trash."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e_dispatch"))

from dispatch_support import Driver, check_outcome, error, ok  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import CheckFailed, check  # noqa: E402

# Bytes of every value, so that a copy that drops, reorders or re-encodes any
# of them shows.
DATA = bytes(range(256)) * 20 + b"\0\r\n\xff end"

FILES = {
    "alpha.txt": b"alpha",
    "Beta.txt": b"beta beta\n",
    "file2.txt": b"22",
    "file10.txt": b"ten bytes!",
    ".hidden": b"",
    "data.bin": DATA,
}
FOLDERS = ("Zeta", "_assets")
LINK = ("Link.TXT", "alpha.txt")   # a symbolic link to a file: the target's size

# The listing order of the fixture: (name, dir, size, ext, hidden, link).
EXPECTED_LISTING = [
    ("_assets", True, 0, "", False, False),
    ("Zeta", True, 0, "", False, False),
    (".hidden", False, 0, "", True, False),
    ("alpha.txt", False, 5, "txt", False, False),
    ("Beta.txt", False, 10, "txt", False, False),
    ("data.bin", False, len(DATA), "bin", False, False),
    ("file10.txt", False, 10, "txt", False, False),
    ("file2.txt", False, 2, "txt", False, False),
    ("Link.TXT", False, 5, "txt", False, True),
]
ENTRY_KEYS = ["created", "dir", "ext", "hidden", "link", "modified", "name", "path",
              "readonly", "size"]


def make_fixture(root):
    os.makedirs(root)
    for name, content in FILES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    for name in FOLDERS:
        os.mkdir(os.path.join(root, name))
    with open(os.path.join(root, "_assets", "inside.txt"), "wb") as f:
        f.write(b"a folder's size is 0 whatever it holds")
    os.symlink(LINK[1], os.path.join(root, LINK[0]))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_listing(outcome, root, home):
    check(outcome.ok, f"fm_list of the fixture: {outcome}")
    answer = outcome.value
    check(list(answer) == ["entries", "parent", "path"] and answer["path"] == root
          and answer["parent"] == home,
          f"fm_list answer: its three keys in byte order, the path unchanged, its parent {home!r}; "
          f"got keys {list(answer)}, path {answer.get('path')!r}, "
          f"parent {answer.get('parent')!r}")
    got = [(e.get("name"), e.get("dir"), e.get("size"), e.get("ext"), e.get("hidden"),
            e.get("link")) for e in answer["entries"]]
    check(got == EXPECTED_LISTING,
          "fm_list entries (name, dir, size, ext, hidden, link):\n  expected "
          + "\n           ".join(map(repr, EXPECTED_LISTING))
          + "\n  got      " + "\n           ".join(map(repr, got)))
    for entry in answer["entries"]:
        path = os.path.join(root, entry["name"])
        mtime = int(os.stat(path).st_mtime)
        check(list(entry) == ENTRY_KEYS and entry["path"] == path
              and entry["modified"] == mtime and entry["readonly"] is False
              and isinstance(entry["created"], int),
              f"entry {entry['name']!r}: the keys {ENTRY_KEYS}, path {path!r}, modified {mtime}, "
              f"not read-only; got {entry}")


def main(e2e):
    root = os.path.join(e2e.home, "fixture")
    trash = os.path.join(e2e.home, ".local", "share", "Trash")
    make_fixture(root)

    def at(*names):
        return os.path.join(root, *names)

    server = e2e.server()
    page = Driver(server, "fm")
    server.page("/app/file-manager", page.page(title="file manager (test page)"))
    e2e.start_shell()
    page.wait_ready()

    check_listing(page.call("fm_list", {"path": root}), root, e2e.home)

    def exists(*names):
        return lambda: check(os.path.lexists(at(*names)), f"{at(*names)} exists")

    def absent(*names):
        return lambda: check(not os.path.lexists(at(*names)), f"{at(*names)} is absent")

    def same_bytes(copy, original):
        return lambda: check(read(at(copy)) == original,
                             f"{at(copy)} holds the original's {len(original)} bytes")

    def is_dir(*names):
        return lambda: check(os.path.isdir(at(*names)), f"{at(*names)} is a folder")

    def trashed(name, content):
        def probe():
            kept = os.path.join(trash, "files", name)
            check(not os.path.lexists(at(name)), f"{at(name)} left the fixture")
            check(os.path.isfile(kept) and read(kept) == content,
                  f"{kept} holds the trashed file's bytes")
            with open(os.path.join(trash, "info", name + ".trashinfo"), encoding="utf-8") as f:
                info = f.read()
            check(f"Path={at(name)}\n" in info, f"its trash info names {at(name)}: {info!r}")
        return probe

    # (command, arguments, expected answer, checks of the folder afterwards)
    steps = [
        ("fm_new_file", {"path": at("notes.txt")}, ok({"path": at("notes.txt")}),
         [exists("notes.txt")]),
        ("fm_new_file", {"path": at("notes.txt")}, ok({"path": at("notes (2).txt")}),
         [exists("notes (2).txt")]),
        ("fm_new_file", {"path": at("notes.txt")}, ok({"path": at("notes (3).txt")}),
         [exists("notes (3).txt")]),
        ("fm_new_file", {"path": at("alpha.txt")}, ok({"path": at("alpha (2).txt")}),
         [same_bytes("alpha.txt", FILES["alpha.txt"])]),
        ("fm_new_file", {"path": at("nowhere", "x.txt")},
         error("No such file or directory (os error 2)"), [absent("nowhere")]),
        ("fm_mkdir", {"path": at("Zeta")}, ok({"path": at("Zeta (2)")}), [is_dir("Zeta (2)")]),
        ("fm_mkdir", {"path": at("deep", "er", "est")}, ok({"path": at("deep", "er", "est")}),
         [is_dir("deep", "er", "est")]),
        ("fm_rename", {"path": at("file2.txt"), "name": "sub/file3.txt"}, error("invalid name"),
         [exists("file2.txt"), absent("sub")]),
        ("fm_rename", {"path": at("file2.txt"), "name": "file10.txt"},
         error("a file with this name already exists"),
         [same_bytes("file10.txt", FILES["file10.txt"])]),
        ("fm_rename", {"path": at("file2.txt"), "name": "file3.txt"},
         ok({"path": at("file3.txt")}),
         [absent("file2.txt"), same_bytes("file3.txt", FILES["file2.txt"])]),
        ("fm_copy", {"sources": [at("data.bin")], "dest": at("Zeta")}, ok({"done": 1}),
         [same_bytes(os.path.join("Zeta", "data.bin"), DATA), same_bytes("data.bin", DATA)]),
        ("fm_copy", {"sources": [at("data.bin")], "dest": root}, ok({"done": 1}),
         [same_bytes("data (2).bin", DATA), same_bytes("data.bin", DATA)]),
        ("fm_trash", {"paths": [at("Beta.txt")]}, ok({"done": 1}),
         [trashed("Beta.txt", FILES["Beta.txt"])]),
    ]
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


if __name__ == "__main__":
    tovra_e2e.run(main)
