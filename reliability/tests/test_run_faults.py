"""Runs of the command line and of sarnovix.batch that meet a fault (run_faults.py),
each in a child interpreter with the hostile table's time and memory bounds."""
import pytest

import child_runner
from run_faults import CASES, HANG_SECONDS

SLOWDOWN = 5.0 if child_runner.sanitized() else 1.0


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("run-faults"))
    # A row that hangs is stopped here at the latest: each of its commands is killed after HANG_SECONDS.
    timeout_of = lambda row_id: 3 * HANG_SECONDS * SLOWDOWN
    return child_runner.run_rows([c.id for c in CASES], folder, timeout_of=timeout_of, table="run_faults")


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_run_fault(case, outcomes):
    got = outcomes.get(case.id, {"failure": "no child reported this row (see test_children_exit_cleanly)"})
    assert "failure" not in got, got.get("failure")
    assert got["returned"], f"raised {got['type']}: {got['message'][:1000]}"
    assert got["checked"] is True, got["value"]
    assert got["seconds"] <= case.seconds * SLOWDOWN, f"took {got['seconds']:.2f} s"
    if not child_runner.sanitized():
        assert got["resident_growth_mb"] <= case.rss_mb, f"resident memory grew {got['resident_growth_mb']:.0f} MiB"


def test_children_exit_cleanly(outcomes):
    assert outcomes["__exit__"] and all(code == 0 for code in outcomes["__exit__"]), outcomes["__exit__"]
