#!/usr/bin/env python3
"""The panel page in the main window gets HTML5 drag and drop: a real drag
made with the X server's pointer, from a draggable element to a drop zone of
the page, fires dragstart, dragover and drop with the dragged data."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovra_e2e import DISPLAY_NAME_EN, Pointer, check, check_eq, pages, run, wait_until

SPLASH_SIZE = (640, 400)

BODY = """
<div id="src" draggable="true"
     style="position:absolute;left:60px;top:60px;width:200px;height:120px;background:#38c">
  drag me</div>
<div id="zone" style="position:absolute;left:460px;top:60px;width:320px;height:240px;
     background:#c83">drop here</div>
"""

SCRIPT = """
var seen = {};
function once(kind, data) {
  if (seen[kind]) return;
  seen[kind] = true;
  __e2eReport(kind, data || {});
}
var src = document.getElementById('src'), zone = document.getElementById('zone');
src.addEventListener('dragstart', function (e) {
  e.dataTransfer.setData('text/plain', 'dragged-from-src');
  once('dragstart');
});
// A drop zone takes the drag by cancelling dragenter and dragover.
zone.addEventListener('dragenter', function (e) { e.preventDefault(); });
zone.addEventListener('dragover', function (e) { e.preventDefault(); once('dragover'); });
zone.addEventListener('drop', function (e) {
  e.preventDefault();
  __e2eReport('drop', {text: e.dataTransfer.getData('text/plain')});
});
addEventListener('load', function () {
  function box(el) {
    var r = el.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }
  __e2eReport('boxes', {src: box(src), zone: box(zone)});
});
"""


def main(e2e):
    server = e2e.server()
    server.page("/app/vantu", pages.page("drag and drop", SCRIPT, body=BODY))
    shell = e2e.start_shell()
    boxes = server.wait_for_report("boxes").data
    win = e2e.x.wait_for_window(
        title=DISPLAY_NAME_EN, viewable=True, timeout=60,
        predicate=lambda w: (w.width, w.height) != SPLASH_SIZE and w.maximized,
        what="the main window, shown and maximized")
    e2e.x.wait_for_no_window(timeout=30, what="the splash to close", viewable=True,
                             predicate=lambda w: (w.width, w.height) == SPLASH_SIZE)
    win = e2e.x.describe(win.id)
    sx, sy = win.x + boxes["src"][0], win.y + boxes["src"][1]
    zx, zy = win.x + boxes["zone"][0], win.y + boxes["zone"][1]

    pointer = Pointer(e2e.display.name)
    try:
        pointer.move(sx, sy)
        pointer.button(True)
        # Past GTK's drag threshold; WebKit starts the drag from the page.
        pointer.glide(sx, sy, sx + 30, sy + 10, steps=10, pace=0.05)
        wait_until(lambda: server.reports("dragstart"), 30, "dragstart in the page")
        # On to the zone in small paced steps, as a hand drags.
        pointer.glide(sx + 30, sy + 10, zx, zy, steps=80, pace=0.05)
        wait_until(lambda: server.reports("dragover"), 30, "dragover on the drop zone")
        pointer.glide(zx, zy, zx + 4, zy + 4, steps=4, pace=0.05)
        pointer.button(False)
        drop = server.wait_for_report("drop", timeout=30)
    finally:
        pointer.button(False)
        pointer.close()
    check_eq(drop.data.get("text"), "dragged-from-src", "data of the drop")
    e2e.note(f"drag from {sx:.0f},{sy:.0f} to {zx:.0f},{zy:.0f} in {win}")
    shell.check_alive("after the drop")
    shell.stop()


if __name__ == "__main__":
    run(main)
