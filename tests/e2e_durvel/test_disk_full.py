#!/usr/bin/env python3
"""The download folders' file system fills up during a transfer.

The real tovra-durvel runs with each download folder on its own small tmpfs.
From the catalogue page the test sends chunks until the disk is full and
checks that nothing is lost or reported wrongly: the refused chunk answers
the OS text, the received count stays what it was and equals the bytes on
disk, the file holds exactly the accepted chunks, the installs refuse and
leave no copy behind, and a transfer that fits works again once the space is
free. Then the page's own installer bridge downloads a program that cannot
fit: the install fails with the OS text and the catalogue folder is left
empty."""

import base64
import json
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e_dispatch"))

from dispatch_support import Driver, Route, check_outcome, error, ok  # noqa: E402
import tovra_e2e  # noqa: E402
from tovra_e2e import CheckFailed, check  # noqa: E402

FS_SIZE = 256 * 1024
# Not a multiple of the page size, so that the refused chunk is written in
# part before the disk is full.
CHUNK = 40000
NO_SPACE = "No space left on device (os error 28)"
CATALOGUE_PATH = "/app/durvel-desktop"
DOWNLOAD_URL = "https://tovra.example/dl/TovraBig.exe"
BIG = 3 * 1024 * 1024

# Window messages of the installer bridge reach the server as "durvel"
# reports; an install request waits on /__install until the test gives one.
BRIDGE_JS = """
addEventListener('message', function (e) {
  if (e.source === window && e.data && e.data.tovraDurvelReply === 1) {
    __e2eReport('durvel', {reply: e.data});
  }
});
(function poll() {
  fetch('/__install', {cache: 'no-store'}).then(function (r) { return r.json(); })
    .then(function (req) {
      if (req.idle) { setTimeout(poll, 100); return; }
      window.postMessage(Object.assign({tovraDurvel: 1}, req), location.origin);
    }, function () { setTimeout(poll, 200); });
})();
"""


def b64(data):
    return base64.b64encode(data).decode("ascii")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(folder):
    return sorted(os.listdir(folder))


def fill_disk(page, family, name, total, rng):
    """begin, then chunks until one is refused; returns (path, accepted bytes)."""
    begin = page.call(f"tovra_{family}_begin", {"filename": name, "total": total})
    check(begin.ok, f"tovra_{family}_begin {name}: {begin}")
    path = begin.value
    accepted = b""
    for _ in range(2 * FS_SIZE // CHUNK + 2):
        data = rng.randbytes(CHUNK)
        out = page.call(f"tovra_{family}_chunk", {"data": b64(data)})
        if not out.ok:
            check_outcome(out, error(NO_SPACE), f"the chunk that does not fit ({family})")
            break
        accepted += data
        check_outcome(out, ok(len(accepted)), f"an accepted chunk ({family})")
    else:
        raise CheckFailed(f"{family}: {FS_SIZE} bytes of disk took every chunk")
    check(len(accepted) > 0, f"{family}: some chunks fit before the disk was full")
    return path, accepted


def check_nothing_lost(page, family, path, accepted):
    on_disk = read(path)
    check(len(on_disk) == len(accepted),
          f"{family}: the file holds {len(on_disk)} bytes, the page was told "
          f"{len(accepted)}")
    check(on_disk == accepted, f"{family}: the file holds exactly the accepted chunks")
    # An empty chunk appends nothing and answers the count; a refused chunk
    # leaves it alone.
    check_outcome(page.call(f"tovra_{family}_chunk", {"data": ""}), ok(len(accepted)),
                  f"{family}: the count after the refusal")
    check_outcome(page.call(f"tovra_{family}_chunk", {"data": b64(b"x" * CHUNK)}),
                  error(NO_SPACE), f"{family}: a second chunk on the full disk")
    check_outcome(page.call(f"tovra_{family}_chunk", {"data": ""}), ok(len(accepted)),
                  f"{family}: the count after the second refusal")
    check(read(path) == accepted, f"{family}: the second refusal left the file as it was")


def main(e2e):
    downloads = os.path.join(e2e.tmp, "downloads")
    folders = {}
    for family, folder in (("durvel", "tovra-durvel"), ("update", "tovra-update")):
        folders[family] = os.path.join(downloads, folder)
        os.makedirs(folders[family], mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FS_SIZE},mode=0700", "tmpfs",
                        folders[family]], check=True, stdin=subprocess.DEVNULL)

    server = e2e.server()
    page = Driver(server, "catalogue")
    server.page(CATALOGUE_PATH, page.page(title="catalogue (test page)", extra_script=BRIDGE_JS))
    install_requests = []
    server.route("/__install", Route(handler=lambda request: Route(
        body=json.dumps(install_requests.pop(0) if install_requests else {"idle": True}),
        content_type="application/json")))
    e2e.start_shell(env={"TMPDIR": downloads})
    page.wait_ready()
    rng = random.Random(28)

    # The catalogue: the announced size is never reached, so the install
    # refuses and deletes what there is.
    path, accepted = fill_disk(page, "durvel", "tool.exe", 1024 * 1024, rng)
    check(path == os.path.join(folders["durvel"], "tool.exe"), f"the catalogue file is {path}")
    check_nothing_lost(page, "durvel", path, accepted)
    check_outcome(page.call("tovra_durvel_install", {"kind": "exe"}), error("incomplete download"),
                  "the catalogue install after the disk filled up")
    check(listing(folders["durvel"]) == [],
          f"the catalogue folder is empty after the refused install: {listing(folders['durvel'])}")

    # Once the space is free again a transfer that fits lands whole.
    check_outcome(page.call("tovra_durvel_begin", {"filename": "small.exe", "total": None}),
                  ok(os.path.join(folders["durvel"], "small.exe")), "a new catalogue transfer")
    small = b""
    for _ in range(3):
        data = rng.randbytes(CHUNK)
        small += data
        check_outcome(page.call("tovra_durvel_chunk", {"data": b64(data)}), ok(len(small)),
                      "a chunk of the transfer that fits")
    check(read(os.path.join(folders["durvel"], "small.exe")) == small,
          "the transfer that fits is byte for byte what was sent")
    check_outcome(page.call("tovra_durvel_cancel"), ok(None), "cancel")
    check(listing(folders["durvel"]) == [], "cancel empties the catalogue folder")

    # The self-update with no announced size: the count matches the file, so
    # the install goes on to copy it, which the full disk refuses; the update
    # file stays and no copy is left.
    path, accepted = fill_disk(page, "update", "Setup.exe", None, rng)
    check_nothing_lost(page, "update", path, accepted)
    check_outcome(page.call("tovra_update_install"), error(NO_SPACE),
                  "the update install on the full disk")
    check(listing(folders["update"]) == ["Setup.exe"] and read(path) == accepted,
          f"only the intact update file stays: {listing(folders['update'])}")

    # The installer bridge, as the catalogue uses it: a program larger than
    # the disk. Its first 2 MiB chunk is refused with the OS text, the bridge
    # reports the failure and cancels, and nothing is left.
    body = rng.randbytes(BIG)
    server.route("/dl/TovraBig.exe", Route(
        body=body, content_type="application/octet-stream",
        headers={"Access-Control-Allow-Origin": "https://panel.tovra.example",
                 "Access-Control-Allow-Credentials": "true"}), host="tovra.example")
    install_requests.append({"op": "install", "key": "big", "url": DOWNLOAD_URL, "size": BIG})

    def final_state(report):
        reply = report.data.get("reply") or {}
        return (reply.get("op") == "state" and reply.get("key") == "big"
                and reply.get("state") not in ("downloading", "verifying", "installing"))
    outcome = server.wait_for_report("durvel", predicate=final_state, timeout=120).data["reply"]
    check(outcome.get("state") == "failed" and outcome.get("reason") == NO_SPACE,
          f"the bridge's install fails with the OS text: {outcome}")
    tovra_e2e.wait_until(
        lambda: check(listing(folders["durvel"]) == [],
                      f"the catalogue folder holds {listing(folders['durvel'])}") or True,
        30, "the bridge's cancel to empty the catalogue folder")


if __name__ == "__main__":
    tovra_e2e.run(main)
