"""Hostile inputs for every entry point, each call made in a child interpreter.

The rows live in hostile_cases.py. A crash or a hang fails its row only; a
failing call must leave every argument as it was.
"""
import re

import pytest

import _sarnovix as sx
import child_runner
from hostile_cases import CASES, Case, Files

# The sanitizer build runs several times slower and maps shadow memory of its own.
SLOWDOWN = 5.0 if child_runner.sanitized() else 1.0


def runnable(case):
    return not (case.address_space_limit and child_runner.sanitized())


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("hostile"))
    # Only a bound on a hang: a row's time limit is checked on the time the child reports.
    timeout_of = lambda row_id: 60.0 + 5 * SLOWDOWN * next(c.seconds for c in CASES if c.id == row_id)
    results = {"__exit__": []}
    for limited in (False, True):
        ids = [c.id for c in CASES if runnable(c) and c.address_space_limit == limited]
        if ids:
            run = child_runner.run_rows(ids, folder, limit_address_space=limited, timeout_of=timeout_of)
            results["__exit__"] += run.pop("__exit__")
            results.update(run)
    return results


def expected_text(case):
    return case.raises or "a result"


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_hostile_input(case, outcomes):
    if case.address_space_limit and child_runner.sanitized():
        pytest.skip("AddressSanitizer aborts on a failing allocation instead of throwing bad_alloc")
    got = outcomes.get(case.id, {"failure": "no child reported this row (see test_children_exit_cleanly)"})
    assert "failure" not in got, got.get("failure")

    if got["returned"]:
        assert case.raises is None, f"returned {got['value']!r}, expected {expected_text(case)}"
        assert got["checked"] in (None, True), f"result failed its check ({got['checked']}): {got['value']!r}"
        if not case.mutates:
            assert got["inputs_unchanged"], "a call that is not meant to change its arguments changed them"
    else:
        assert got["type"] == case.raises, (
            f"raised {got['type']}: {got['message'][:300]!r}, expected {expected_text(case)}")
        if case.message is not None:
            if case.message.startswith("re:"):
                assert re.search(case.message[3:], got["message"]), got["message"][:300]
            else:
                assert got["message"] == case.message
        assert got["inputs_unchanged"], "a failing call changed its arguments"

    assert got["seconds"] <= case.seconds * SLOWDOWN, f"took {got['seconds']:.2f} s"
    if not child_runner.sanitized():
        assert got["resident_growth_mb"] <= case.rss_mb, f"resident memory grew {got['resident_growth_mb']:.0f} MiB"


def test_children_exit_cleanly(outcomes):
    # Under the sanitizers a leak or an error at interpreter exit shows only here.
    assert outcomes["__exit__"] and all(code == 0 for code in outcomes["__exit__"]), outcomes["__exit__"]


def test_a_row_whose_call_cannot_be_built_fails(tmp_path):
    # A registration lost from the module fails its rows instead of skipping them.
    row = Case(id="lost-entry", entry="lost_entry", call=lambda module, files: (module.lost_entry, ()))
    report = child_runner._run_row(sx, Files(str(tmp_path)), row)
    assert report == {"id": "lost-entry", "failure": "the call could not be built: AttributeError: "
                      "module '_sarnovix' has no attribute 'lost_entry'"}
