"""Shared pieces of the desktop bridge end-to-end tests: the harness of
tests/e2e (imported from there) and the texts the shell writes."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import tovra_e2e  # noqa: E402,F401
from tovra_e2e import pages  # noqa: E402,F401

PANEL_ORIGIN = "https://panel.tovra.example"
START_URL = tovra_e2e.START_URL
# The splash closer's line on standard error.
CLOSED_LINE = r"splash: closed after (\d+) ms \(([a-z ]+)\)"
