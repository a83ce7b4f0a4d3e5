"""End-to-end harness: the real shell binaries under Xvfb in private namespaces,
talking to a stand-in panel on loopback. See tests/e2e/README.md."""

from .check import CheckFailed, check, check_between, check_eq, wait_until
from .env import (DISPLAY_NAME_EN, DISPLAY_NAME_FA, E2E, START_PATH, START_URL, run)
from .pages import page, panel_page
from .server import ConnectionRecorder, PanelServer, Report, Request, Route, group_bursts
from .shell import ShellProcess, process_tree, proportional_kib, resident_kib
from .x11 import X11, Image, Window, is_strong_red, is_white, near, near_to, rgb
from .xtest import Pointer
