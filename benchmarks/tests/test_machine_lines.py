"""The machine's lines printed under every benchmark table: there, and sane."""
import datetime
import json
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "benchmarks"))

import machine_lines  # noqa: E402

LINES = [
    r"machine: (?P<cpu>.+), (?P<cores>\d+) usable cores, vector path (?P<path>\w+), CPython [\d.]+",
    r"copy bandwidth \(numpy\.copyto of [\d.]+ MiB into touched memory\): 1 core (?P<one>[\d.]+) GB/s, "
    r"(?P=cores) cores (?P<all>[\d.]+) GB/s \((?P<ratio>[\d.]+)x\)",
    r"compute speed-up \((?P=cores) processes hashing against 1\): (?P<speedup>[\d.]+)x",
    r"commit (?P<commit>\S+.*), (?P<date>\d{4}-\d\d-\d\d \d\d:\d\d) UTC",
]


def check_lines(stdout, info):
    """The four lines, in order, agree with the stored values, and the values are sane."""
    match = re.search("\n".join(LINES), stdout)
    assert match, stdout
    cores = len(os.sched_getaffinity(0))
    assert int(match["cores"]) == info["usable_cores"] == cores
    assert match["cpu"] == info["cpu"] == machine_lines.cpu_model()
    assert match["path"] == info["vector_path"]
    assert info["vector_path"] in {"scalar", "avx2", "avx512"}
    one, all_ = info["copy_gb_per_s_one_core"], info["copy_gb_per_s_all_cores"]
    assert math.isfinite(one) and math.isfinite(all_) and one > 0 and all_ > 0
    assert float(match["one"]) == pytest.approx(one, abs=0.05) and float(match["all"]) == pytest.approx(all_, abs=0.05)
    # N workers at once do N times the work of one in at most the time of the
    # slowest: more than N times one worker's rate is impossible but for noise.
    assert 0 < info["compute_speedup_all_cores"] <= 2 * cores
    assert float(match["speedup"]) == pytest.approx(info["compute_speedup_all_cores"], abs=0.05)
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    if head.returncode == 0:
        assert info["commit"].split()[0] == head.stdout.strip() == match["commit"].split()[0]
    when = datetime.datetime.strptime(match["date"], "%Y-%m-%d %H:%M").replace(tzinfo=datetime.timezone.utc)
    assert abs(datetime.datetime.now(datetime.timezone.utc) - when) < datetime.timedelta(hours=1)
    assert info["date"] == match["date"] + " UTC"
    return match


def test_the_lines_describe_this_machine_and_process(tmp_path):
    out = tmp_path / "machine.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "machine_lines.py"), "--quick", "--json", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    info = json.loads(out.read_text())
    check_lines(done.stdout, info)
    from sarnovix import _engine
    assert info["vector_path"] == _engine.vector_path()


def test_a_worker_that_dies_is_an_error_not_a_hang(monkeypatch):
    monkeypatch.setattr(machine_lines, "WORKER", "import sys; sys.exit(3)")
    with pytest.raises(RuntimeError, match="exit code"):
        machine_lines.scaling("hash", 1024, 1, 2, 1)
