"""A private X display (Xvfb with openbox) and a private D-Bus session bus."""

import os
import select
import subprocess
import time

from .check import CheckFailed, wait_until

OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard/>
  <mouse/>
</openbox_config>
"""


def _stop_process(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def _read_line_from_fd(fd, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise CheckFailed(f"{what} did not report in {timeout:g} s")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                break
            data += chunk
    return data.decode("ascii", "replace").strip()


class Display:
    """Xvfb on a free display number plus openbox, torn down by stop()."""

    def __init__(self, folder, width=1920, height=1080, depth=24, window_manager=True):
        self.folder = folder
        self.width = width
        self.height = height
        self.depth = depth
        self.window_manager = window_manager
        self.name = None
        self._xvfb = None
        self._wm = None

    def env(self):
        return {"DISPLAY": self.name}

    def start(self, timeout=30):
        os.makedirs(self.folder, exist_ok=True)
        read_fd, write_fd = os.pipe()
        log = open(os.path.join(self.folder, "xvfb.log"), "wb")
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                 f"{self.width}x{self.height}x{self.depth}", "-nolisten", "tcp",
                 "-noreset"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
            log.close()
        try:
            number = _read_line_from_fd(read_fd, timeout, "Xvfb")
        finally:
            os.close(read_fd)
        if not number.isdigit():
            self.stop()
            raise CheckFailed(f"Xvfb gave no display number (log in {self.folder}/xvfb.log)")
        self.name = f":{number}"
        if self.window_manager:
            self._start_openbox(timeout)
        return self

    def _start_openbox(self, timeout):
        config_home = os.path.join(self.folder, "openbox-config")
        os.makedirs(config_home, exist_ok=True)
        rc = os.path.join(config_home, "rc.xml")
        with open(rc, "w", encoding="utf-8") as f:
            f.write(OPENBOX_RC)
        env = dict(os.environ, DISPLAY=self.name, XDG_CONFIG_HOME=config_home)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        log = open(os.path.join(self.folder, "openbox.log"), "wb")
        self._wm = subprocess.Popen(
            ["openbox", "--config-file", rc, "--sm-disable"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        log.close()

        def managed():
            if self._wm.poll() is not None:
                raise CheckFailed(f"openbox ended with {self._wm.returncode}")
            out = subprocess.run(["xprop", "-root", "-display", self.name, "-notype",
                                  "_NET_SUPPORTING_WM_CHECK"],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True)
            return "window id #" in out.stdout
        wait_until(managed, timeout, "openbox to manage the display")

    def stop(self):
        _stop_process(self._wm)
        _stop_process(self._xvfb)
        self._wm = None
        self._xvfb = None


class SessionBus:
    """A private D-Bus session bus, so no test meets another's services."""

    def __init__(self, folder):
        self.folder = folder
        self.address = None
        self._proc = None

    def start(self, timeout=20):
        os.makedirs(self.folder, exist_ok=True)
        read_fd, write_fd = os.pipe()
        log = open(os.path.join(self.folder, "dbus.log"), "wb")
        try:
            self._proc = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--nosyslog",
                 f"--print-address={write_fd}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
            log.close()
        try:
            self.address = _read_line_from_fd(read_fd, timeout, "dbus-daemon")
        finally:
            os.close(read_fd)
        if not self.address:
            raise CheckFailed("dbus-daemon gave no address")
        return self

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def stop(self):
        _stop_process(self._proc)
        self._proc = None
