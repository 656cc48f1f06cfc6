"""The engine benchmark runs end to end on small images and writes its table."""
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from test_machine_lines import check_lines

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None,
                    reason="opencv-python-headless is not installed, and the OpenCV peer needs it")
def test_small_run_times_the_engine_beside_cv2_and_itself(tmp_path):
    out = tmp_path / "engine.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "bench_engine.py"), "--small",
                           "--json", str(out)], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    table = json.loads(out.read_text())
    rows = table["rows"]
    default, one = "cv2.GaussianBlur + cv2.Canny uint8, default threads", "cv2.GaussianBlur + cv2.Canny uint8, 1 thread"
    assert [(r["size"], r["peer"]) for r in rows] == [
        ("64x36", default), ("64x36", one), ("160x90", default), ("160x90", one),
        ("320x180", default), ("320x180", one), ("320x180", "the same on 1 thread"),
        ("320x180", "the default suppression, 1 thread"),
        ("320x180", "the default suppression, " + ("1 thread" if table["threads"] == 1 else f"{table['threads']} threads")),
    ]
    # Each cv2 row ran on the threads it names: OpenCV's default is more than one
    # wherever there is more than one core.
    several = min(2, len(os.sched_getaffinity(0)))
    assert all(r["peer_threads"] >= several for r in rows if r["peer"] == default)
    assert all(r["peer_threads"] == 1 for r in rows if r["peer"] == one)
    for r in rows:
        assert r["ours_s"] > 0 and r["peer_s"] > 0, r
        assert r["ratio"] == pytest.approx(r["ours_s"] / r["peer_s"])
    assert len(table["load_before"]) == 3 and table["threads"] >= 1
    assert "load average" in done.stdout and "gaussian_blur\n" not in done.stdout
    check_lines(done.stdout, table["machine"])


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None,
                    reason="opencv-python-headless is not installed, and the OpenCV peer needs it")
def test_overhead_row_times_sarnovix_edges_beside_the_engines_own_call(tmp_path):
    out = tmp_path / "overhead.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "bench_engine.py"), "--small", "--overhead",
                           "--json", str(out)], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    table = json.loads(out.read_text())
    [row] = table["rows"]
    assert (row["name"], row["size"], row["peer"], row["target"]) == (
        "sarnovix.edges uint8, 1 thread", "320x180", "the engine's own call on the array, 1 thread", 1.05)
    assert row["ours_s"] > 0 and row["peer_s"] > 0
    assert row["ratio"] == pytest.approx(row["ours_s"] / row["peer_s"])
    assert f"vector path {table['machine']['vector_path']}" in done.stdout
    assert f"machine: {table['machine']['cpu']}" in done.stdout
