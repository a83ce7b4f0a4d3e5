"""Real pointer input on the test's X server through the XTEST extension
(libXtst, which x11-utils brings), called with ctypes: the events reach the
programs exactly as a user's mouse would."""

import ctypes
import time

from .check import CheckFailed


class Pointer:
    def __init__(self, display_name):
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XFlush.argtypes = [ctypes.c_void_p]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_int, ctypes.c_ulong]
        self._xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.c_ulong]
        self._dpy = self._x11.XOpenDisplay(display_name.encode())
        if not self._dpy:
            raise CheckFailed(f"cannot open the X display {display_name}")

    def close(self):
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None

    def move(self, x, y):
        self._xtst.XTestFakeMotionEvent(self._dpy, -1, int(x), int(y), 0)
        self._x11.XFlush(self._dpy)

    def button(self, down, button=1):
        self._xtst.XTestFakeButtonEvent(self._dpy, button, 1 if down else 0, 0)
        self._x11.XFlush(self._dpy)

    def glide(self, x0, y0, x1, y1, steps=20, pace=0.02):
        """Motion from (x0, y0) to (x1, y1) in steps, paced as a hand moves
        (a drag needs a stream of motion, not one jump)."""
        for i in range(1, steps + 1):
            self.move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps)
            time.sleep(pace)
