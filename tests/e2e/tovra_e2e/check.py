"""Assertions and condition waits shared by the end-to-end tests."""

import time


class CheckFailed(AssertionError):
    """A condition the test relies on did not hold."""


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise CheckFailed(f"{what}: expected {expected!r}, got {actual!r}")


def check_between(value, low, high, what):
    """low <= value < high."""
    if not (low <= value < high):
        raise CheckFailed(f"{what}: {value!r} is not in [{low!r}, {high!r})")


def wait_until(probe, timeout, what, interval=0.1):
    """Call probe() until it returns something truthy; return that value.

    The limit is a ceiling for a loaded machine, not a measurement: probes
    return as soon as the condition holds.
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except CheckFailed as exc:  # a probe may report why it is not there yet
            last_error = exc
        if time.monotonic() >= deadline:
            detail = f" (last: {last_error})" if last_error else ""
            raise CheckFailed(f"timed out after {timeout:g} s waiting for {what}{detail}")
        time.sleep(interval)
