"""The benchmark command runs end to end, on small images, and writes its table."""
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

from test_machine_lines import check_lines

ROOT = Path(__file__).resolve().parents[2]

ROWS = {
    "gaussian_blur(img, 1)", "sobel_operator(img)", "non_max_suppression(m)",
    "double_threshold(m, 20, 40)", "hysterisis(s, 20, 40)", "blur+sobel+nms+hysterisis",
    "imread(png)", "from_list(list)", "from_list(float64 array)", "t.get(i, j)", "t.set(i, j, v)",
    "repr(t)",
    # The whole detector (benchmarks/pipeline_rows.py).
    "pipeline, 1 thread", "pipeline, cv2 default threads", "gaussian_blur vs copy limit",
    "sobel_operator vs copy limit", "non_max_suppression vs copy limit", "double_threshold vs copy limit",
    "hysterisis vs copy limit", "gaussian_blur vs operation limit", "sobel_operator vs operation limit",
    "first call / warm, ours", "first call / warm, ours, memory touched beforehand", "first call / warm, cv2",
    "fresh pages / touched memory, copy", "fresh huge-page-hinted pages / touched memory, copy",
    "photographs of mixed sizes, one call each", "photographs of mixed sizes, one call each, memory touched beforehand",
    "pipeline time per pixel", "time per pixel, largest / smallest",
}


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None,
                    reason="opencv-python-headless is not installed, and every OpenCV peer needs it")
def test_small_run_times_every_row_beside_its_peer(tmp_path):
    # bench.py builds its reference extension itself, as it does for benchmarks/run.sh.
    out = tmp_path / "bench.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "bench.py"), "--small",
                           "--json", str(out)], cwd=ROOT, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    table = json.loads(out.read_text())
    rows = table["rows"]
    assert {r["name"] for r in rows} == ROWS
    # Both image sizes for each image row, and every median a real time on both sides.
    assert {r["size"] for r in rows if r["name"] == "sobel_operator(img)"} == {"64x36", "160x90"}
    assert {r["size"] for r in rows if r["name"] == "pipeline, 1 thread"} == {"64x36", "160x90"}
    assert {r["size"] for r in rows if r["name"] == "pipeline time per pixel"} == {"32x32", "64x64"}
    for r in rows:
        assert r["ours_s"] > 0 and r["peer_s"] > 0, r
        assert r["ratio"] == pytest.approx(r["ours_s"] / r["peer_s"])
    # The printed table names every row, and gaussian_blur's lines never reach it.
    assert all(name in done.stdout for name in ROWS)
    assert "gaussian_blur\n" not in done.stdout
    check_lines(done.stdout, table["machine"])


def runs_here(target):
    flags = set(Path("/proc/cpuinfo").read_text().split()) if Path("/proc/cpuinfo").exists() else set()
    return target == "scalar" or {"avx2": "avx2", "avx512": "avx512f"}[target] in flags


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None,
                    reason="opencv-python-headless is not installed, and every OpenCV peer needs it")
@pytest.mark.parametrize("target", ["scalar", "avx2"])
def test_simd_runs_the_stage_calls_and_their_operation_limit_on_the_chosen_target(tmp_path, target):
    if not runs_here(target):
        pytest.skip(f"this processor has no {target} path")
    out = tmp_path / "bench.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "bench.py"), "--small", "--simd", target,
                           "--only", "vs operation limit", "--json", str(out)], cwd=ROOT, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    table = json.loads(out.read_text())
    assert table["machine"]["vector_path"] == target
    limits = [r for r in table["rows"] if r["name"].endswith("vs operation limit")]
    assert len(limits) == 2 and all(r["peer"].endswith(f"({target})") for r in limits)


def test_simd_refuses_a_target_this_build_lacks(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "bench.py"), "--small", "--simd", "neon",
                           "--json", str(tmp_path / "bench.json")], cwd=ROOT, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode != 0
    assert "no vector target 'neon' (this build has: scalar" in done.stderr
    assert not (tmp_path / "bench.json").exists()
