"""Reading windows and pixels off an X display with the standard X tools.

Windows are found in `xwininfo -root -tree` (client windows are those with a
WM_CLASS) and described with `xprop` and `xwininfo -id`. Screenshots come
from the X server (`import -window root`) and are read into memory as PPM
through ImageMagick's convert, so pixels can be sampled without more
processes.
"""

import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

from .check import CheckFailed, wait_until


def _tool(name):
    # Prefer the distribution's ImageMagick over anything earlier on PATH.
    system = f"/usr/bin/{name}"
    return system if os.path.exists(system) else (shutil.which(name) or name)


CONVERT = _tool("convert")
IMPORT = _tool("import")

_TREE_LINE = re.compile(
    r'^\s*(0x[0-9a-f]+) (?:\(has no name\)|"(?P<name>.*)"): '
    r'\("(?P<inst>.*?)" "(?P<cls>.*?)"\)\s+'
    r'(?P<w>\d+)x(?P<h>\d+)\+-?\d+\+-?\d+\s+\+(?P<x>-?\d+)\+(?P<y>-?\d+)\s*$')


@dataclass
class Window:
    id: int
    title: str
    wm_class: tuple          # (instance, class)
    x: int
    y: int
    width: int
    height: int
    map_state: str           # IsViewable, IsUnMapped, IsUnviewable
    states: set = field(default_factory=set)   # _NET_WM_STATE atoms, prefix dropped
    motif_decorations: object = None           # None when the hint is absent
    frame_extents: tuple = None                # (left, right, top, bottom) or None
    window_type: str = ""

    @property
    def viewable(self):
        return self.map_state == "IsViewable"

    @property
    def undecorated(self):
        return self.motif_decorations == 0

    @property
    def maximized(self):
        return {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= self.states

    @property
    def geometry(self):
        return (self.x, self.y, self.width, self.height)

    def __str__(self):
        return (f"0x{self.id:x} {self.title!r} {self.wm_class} {self.width}x{self.height}"
                f"+{self.x}+{self.y} {self.map_state} states={sorted(self.states)} "
                f"motif={self.motif_decorations} frame={self.frame_extents}")


def decode_xprop_string(text):
    """Undo xprop's quoting: \\" and \\\\, and octal escapes of raw bytes."""
    out = bytearray()
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\\" and i + 1 < len(text):
            octal = re.match(r"[0-7]{3}", text[i + 1:i + 4])
            if octal:
                out.append(int(octal.group(0), 8))
                i += 4
                continue
            out += text[i + 1].encode("utf-8")
            i += 2
            continue
        out += ch.encode("utf-8")
        i += 1
    return out.decode("utf-8", "replace")


def parse_xprop(output):
    """{property name: raw value text} from `xprop -notype` output."""
    props = {}
    for line in output.splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)(?:\([^)]*\))?\s*(?:=|:)\s?(.*)$", line)
        if m and "not found" not in m.group(2) and "no such atom" not in m.group(2):
            props.setdefault(m.group(1), m.group(2).strip())
    return props


def _quoted(value):
    if value is None:
        return None
    m = re.match(r'^"(.*)"$', value)
    return decode_xprop_string(m.group(1)) if m else None


def _numbers(value):
    if not value:
        return None
    try:
        return tuple(int(part.strip(), 0) for part in value.split(","))
    except ValueError:
        return None


class X11:
    def __init__(self, display):
        self.display = display

    def _run(self, *cmd, check=True):
        env = dict(os.environ, DISPLAY=self.display, LC_ALL="C.UTF-8")
        done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        if check and done.returncode != 0:
            raise CheckFailed(f"{cmd[0]} failed ({done.returncode}): "
                              f"{done.stderr.decode('utf-8', 'replace').strip()}")
        return done.stdout.decode("utf-8", "replace")

    # Windows ---------------------------------------------------------------

    def client_ids(self):
        """Ids of every window that carries a WM_CLASS, in stacking order."""
        ids = []
        for line in self._run("xwininfo", "-root", "-tree").splitlines():
            m = _TREE_LINE.match(line)
            if m and (m.group("inst") or m.group("cls")):
                ids.append(int(m.group(1), 16))
        return ids

    def describe(self, wid):
        """A Window for the id, or None when it went away meanwhile."""
        props_out = self._run("xprop", "-id", hex(wid), "-notype", "_NET_WM_NAME", "WM_NAME",
                              "WM_CLASS", "_NET_WM_STATE", "_MOTIF_WM_HINTS",
                              "_NET_FRAME_EXTENTS", "_NET_WM_WINDOW_TYPE", check=False)
        info_out = self._run("xwininfo", "-id", hex(wid), check=False)
        if "Map State:" not in info_out:
            return None
        props = parse_xprop(props_out)
        title = _quoted(props.get("_NET_WM_NAME"))
        if title is None:
            title = _quoted(props.get("WM_NAME")) or ""
        wm_class = tuple(decode_xprop_string(s) for s in
                         re.findall(r'"((?:[^"\\]|\\.)*)"', props.get("WM_CLASS", "")))
        states = set()
        for atom in (props.get("_NET_WM_STATE") or "").split(","):
            atom = atom.strip()
            if atom.startswith("_NET_WM_STATE_"):
                states.add(atom[len("_NET_WM_STATE_"):])
        motif = _numbers(props.get("_MOTIF_WM_HINTS"))
        decorations = None
        if motif and len(motif) >= 3 and motif[0] & 0x2:
            decorations = motif[2]

        def field_of(label):
            m = re.search(rf"{label}:\s+(-?\d+)", info_out)
            return int(m.group(1)) if m else 0
        map_state = re.search(r"Map State:\s+(\w+)", info_out).group(1)
        return Window(
            id=wid, title=title, wm_class=wm_class,
            x=field_of("Absolute upper-left X"), y=field_of("Absolute upper-left Y"),
            width=field_of("Width"), height=field_of("Height"), map_state=map_state,
            states=states, motif_decorations=decorations,
            frame_extents=_numbers(props.get("_NET_FRAME_EXTENTS")),
            window_type=(props.get("_NET_WM_WINDOW_TYPE") or "").strip())

    def active_window(self):
        """The id in the root window's _NET_ACTIVE_WINDOW (the window manager's
        focused client), or None."""
        out = self._run("xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW", check=False)
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m and int(m.group(1), 16) else None

    def windows(self, title=None, wm_class=None, viewable=None, predicate=None):
        """Client windows that match every given condition. `wm_class` matches
        the instance or the class name."""
        found = []
        for wid in self.client_ids():
            win = self.describe(wid)
            if win is None:
                continue
            if title is not None and win.title != title:
                continue
            if wm_class is not None and wm_class not in win.wm_class:
                continue
            if viewable is not None and win.viewable != viewable:
                continue
            if predicate is not None and not predicate(win):
                continue
            found.append(win)
        return found

    def wait_for_window(self, timeout=60, what="a window", interval=0.1, **conditions):
        """The first matching window once there is one."""
        wins = wait_until(lambda: self.windows(**conditions), timeout, what, interval)
        return wins[0]

    def wait_for_no_window(self, timeout=60, what="the window to go", interval=0.1,
                           **conditions):
        wait_until(lambda: not self.windows(**conditions), timeout, what, interval)

    def dump(self):
        """Every client window, one per line, for failure messages."""
        return "\n".join(str(w) for w in self.windows()) or "(no client windows)"

    # Pixels ----------------------------------------------------------------

    def screenshot(self, path):
        """Save the whole screen as PNG at `path` and return it as an Image."""
        self._run(IMPORT, "-window", "root", f"png:{path}")
        return Image.load(path)


class Image:
    """An RGB picture held in memory; (0, 0) is the top-left pixel."""

    def __init__(self, width, height, data, path=None):
        self.width = width
        self.height = height
        self.data = data
        self.path = path

    @classmethod
    def load(cls, path):
        done = subprocess.run([CONVERT, path, "-depth", "8", "-alpha", "off", "ppm:-"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise CheckFailed(f"convert could not read {path}: "
                              f"{done.stderr.decode('utf-8', 'replace').strip()}")
        raw = done.stdout
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", raw)
        if not m:
            raise CheckFailed(f"{path}: not a PPM picture")
        width, height = int(m.group(1)), int(m.group(2))
        data = raw[m.end():m.end() + width * height * 3]
        return cls(width, height, data, path)

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise CheckFailed(f"pixel ({x}, {y}) is outside {self.width}x{self.height}")
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def crop(self, x, y, width, height):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + width), min(self.height, y + height)
        rows = [self.data[(row * self.width + x0) * 3:(row * self.width + x1) * 3]
                for row in range(y0, y1)]
        return Image(max(0, x1 - x0), max(0, y1 - y0), b"".join(rows))

    def pixels(self):
        d = self.data
        return zip(d[0::3], d[1::3], d[2::3])

    def count(self, predicate):
        return sum(1 for p in self.pixels() if predicate(p))

    def fraction(self, predicate):
        total = self.width * self.height
        return self.count(predicate) / total if total else 0.0

    def save_png(self, path):
        header = f"P6 {self.width} {self.height} 255\n".encode("ascii")
        subprocess.run([CONVERT, "ppm:-", f"png:{path}"], input=header + self.data,
                       capture_output=True, check=True, timeout=60)
        return path


def rgb(text):
    """(r, g, b) of '#rrggbb'."""
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def near_to(target, tolerance=12):
    """A predicate: every channel within `tolerance` of target ((r, g, b) or '#rrggbb')."""
    r0, g0, b0 = rgb(target) if isinstance(target, str) else target
    t = tolerance
    return lambda c: abs(c[0] - r0) <= t and abs(c[1] - g0) <= t and abs(c[2] - b0) <= t


def near(colour, target, tolerance=12):
    return near_to(target, tolerance)(colour)


def is_strong_red(colour):
    r, g, b = colour
    return r >= 50 and r >= 2 * g and r >= 2 * b


def is_white(colour, floor=200):
    return min(colour) >= floor
