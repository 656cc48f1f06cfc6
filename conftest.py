"""Test-suite wide set-up: make sure the module under test is the one just built."""
import os
import signal

import pytest


def pytest_configure(config):
    # A shell starts its background jobs with SIGINT ignored, and Python then
    # never raises KeyboardInterrupt, nor do the child interpreters the tests
    # start (an ignored signal stays ignored across exec). Ctrl-C tests need
    # the interpreter's own handler: here, and so the default in every child.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if os.environ.get("SARNOVIX_SANITIZED") == "1":
        # The sanitizer runtime is preloaded into every child process too (the
        # instrumented module needs it), but the leak report belongs to this
        # process only: helper programs (Xvfb, mypy) keep memory until exit on
        # purpose. Options are read at start-up, so this changes children only.
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    expected = os.environ.get("SARNOVIX_EXPECT_MODULE")
    if expected:
        import _sarnovix

        if os.path.realpath(_sarnovix.__file__) != os.path.realpath(expected):
            raise pytest.UsageError(
                f"testing {_sarnovix.__file__}, but this build produced {expected}"
            )
