#!/usr/bin/env python3
"""The splash window: title in the user's language, 640x400, centred, frameless,
kept above and off the taskbar, showing the red page with its heading drawn;
in a locale with a decimal comma too, with no theme parsing error."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovra_e2e import (DISPLAY_NAME_EN, DISPLAY_NAME_FA, CheckFailed, check, check_eq,
                       is_strong_red, is_white, pages, run)

WIDTH, HEIGHT = 640, 400

# Points of the splash (relative to its top-left corner) that only the page
# background covers: corners, edges and the space beside the centre block.
BACKGROUND_POINTS = [(12, 12), (628, 12), (12, 388), (628, 388), (320, 12),
                     (60, 200), (580, 200), (320, 385)]
# The band of the heading: below the 112 px icon, above the small line.
HEADING_BAND = (60, 208, 520, 70)
MIN_TEXT_PIXELS = 500


def splash_look(e2e, win):
    """(screenshot, verdict) where the verdict says what is not there yet."""
    shot = e2e.x.screenshot(os.path.join(e2e.tmp, "probe.png"))
    splash = shot.crop(win.x, win.y, WIDTH, HEIGHT)
    not_red = [p for p in BACKGROUND_POINTS if not is_strong_red(splash.pixel(*p))]
    text = splash.crop(*HEADING_BAND).count(is_white)
    if not_red:
        return shot, splash, f"background not red at {not_red}: " + ", ".join(
            str(splash.pixel(*p)) for p in not_red)
    if text < MIN_TEXT_PIXELS:
        return shot, splash, f"only {text} white pixels in the heading band"
    return shot, splash, None


def look_at_splash(e2e, env, title, tag):
    shell = e2e.start_shell(env=env, log_name=f"shell-{tag}.log")
    # Viewable first, then managed: the window manager sets the frame extents
    # a moment after the window is mapped.
    win = e2e.x.wait_for_window(
        title=title, viewable=True, timeout=60,
        what=f"a viewable window titled {title!r}",
        predicate=lambda w: w.frame_extents is not None)
    e2e.note(f"{tag}: {win}")
    check_eq((win.width, win.height), (WIDTH, HEIGHT), f"{tag}: splash size")
    check_eq((win.x, win.y), ((1920 - WIDTH) // 2, (1080 - HEIGHT) // 2),
             f"{tag}: splash position (centred on 1920x1080)")
    check(win.undecorated, f"{tag}: the splash asks for decorations: {win}")
    check_eq(win.frame_extents, (0, 0, 0, 0), f"{tag}: frame around the splash")
    check("ABOVE" in win.states, f"{tag}: the splash is not kept above: {win}")
    check("SKIP_TASKBAR" in win.states, f"{tag}: the splash is on the taskbar: {win}")

    # The page fades in; look until it is drawn, for as long as the splash is
    # up (the panel page never reports ready: the closer waits its full 8 s).
    deadline = time.monotonic() + 60
    while True:
        shot, splash, missing = splash_look(e2e, win)
        if missing is None:
            break
        shell.check_alive("while the splash was up")
        now = e2e.x.describe(win.id)
        if time.monotonic() > deadline or now is None or not now.viewable:
            e2e.save_crop(shot, f"splash-{tag}-unfinished", (win.x, win.y, WIDTH, HEIGHT))
            raise CheckFailed(f"{tag}: the splash page was not drawn: {missing}")
        time.sleep(0.2)
    shutil.copy(shot.path, os.path.join(e2e.out_dir, f"screen-{tag}.png"))
    e2e.save_crop(shot, f"splash-{tag}", (win.x, win.y, WIDTH, HEIGHT))
    shell.check_alive("after the splash was drawn")
    shell.stop()
    # GTK drops a style it cannot parse (the window's background colour) with
    # this warning.
    found = shell.find_line(r"Theme parsing error", stream="stderr")
    check(found is None, f"{tag}: {found[0].text if found else ''}")
    return splash.crop(*HEADING_BAND)


def main(e2e):
    server = e2e.server()
    # The splash closes soon after a page that reports ready has painted; this
    # one takes the ready signal on itself and never gives it, so the splash
    # stays up for the closer's whole wait, however slowly it is drawn.
    server.page("/app/vantu", pages.page("Tovra panel (test page)", pages.LOAD_AND_FRAME_JS,
                                         body="<h1>test panel page</h1>",
                                         head=pages.MANUAL_READY))

    persian = look_at_splash(e2e, {"LANGUAGE": "fa", "LANG": "C.UTF-8"}, DISPLAY_NAME_FA, "fa")
    english = look_at_splash(e2e, {}, DISPLAY_NAME_EN, "c")
    # GTK takes LC_NUMERIC from the user's locale: German writes 1,5. The
    # locale is compiled here, as the system may lack it.
    locales = os.path.join(e2e.tmp, "locales")
    os.makedirs(locales)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                    os.path.join(locales, "de_DE.UTF-8")], check=True, timeout=120)
    look_at_splash(e2e, {"LANG": "de_DE.UTF-8", "LOCPATH": locales}, DISPLAY_NAME_EN, "de")

    # The two headings are different texts: the language switch happened.
    differing = sum(1 for a, b in zip(persian.pixels(), english.pixels())
                    if max(abs(x - y) for x, y in zip(a, b)) > 80)
    check(differing > MIN_TEXT_PIXELS,
          f"the Persian and English headings look alike ({differing} differing pixels)")


if __name__ == "__main__":
    run(main)
