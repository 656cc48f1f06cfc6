"""Test-suite wide set-up: make sure the module under test is the one just built."""
import os

import pytest


def pytest_configure(config):
    expected = os.environ.get("SARNOVIX_EXPECT_MODULE")
    if expected:
        import _sarnovix

        if os.path.realpath(_sarnovix.__file__) != os.path.realpath(expected):
            raise pytest.UsageError(
                f"testing {_sarnovix.__file__}, but this build produced {expected}"
            )
