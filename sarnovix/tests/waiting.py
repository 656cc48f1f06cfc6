"""Waiting for a condition in the tests: never for a fixed time."""
import time

import pytest

# A condition not met after this long is a hang, on any machine.
HANG_SECONDS = 120


def wait_until(condition, what, every=0.02):
    """Polls condition() until it is true; fails the test, naming `what`, after HANG_SECONDS."""
    deadline = time.monotonic() + HANG_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {HANG_SECONDS} s")
        time.sleep(every)
