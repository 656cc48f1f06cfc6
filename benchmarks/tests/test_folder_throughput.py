"""The folder benchmark runs end to end on a few photographs and reports every row."""
import importlib.util
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None or importlib.util.find_spec("distributed") is None
                    or shutil.which("mogrify") is None,
                    reason="needs opencv-python-headless, dask.distributed and ImageMagick")
def test_small_run_reports_every_row(tmp_path):
    out = tmp_path / "folder.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "folder_throughput.py"), "--images", "3",
                           "--reps", "1", "--json", str(out)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    table = json.loads(out.read_text())
    names = [r["name"] for r in table["rows"]]
    assert names == [f"sarnovix --jobs {table['jobs']}", "sarnovix --dask local", "mogrify -canny", "cv2 script"]
    for r in table["rows"]:
        assert r["seconds"] > 0 and r["images_per_s"] == pytest.approx(3 / r["seconds"])
    assert all(name in done.stdout for name in names)


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None, reason="needs opencv-python-headless")
def test_skipped_runs_are_left_out(tmp_path):
    out = tmp_path / "folder.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "folder_throughput.py"), "--images", "2",
                           "--reps", "1", "--skip", "mogrify", "--skip", "dask", "--json", str(out)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    table = json.loads(out.read_text())
    assert [r["name"] for r in table["rows"]] == [f"sarnovix --jobs {table['jobs']}", "cv2 script"]


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None or importlib.util.find_spec("distributed") is None,
                    reason="needs opencv-python-headless and dask.distributed")
def test_small_images_run_against_the_dask_target_with_the_machine(tmp_path):
    out = tmp_path / "folder.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "folder_throughput.py"), "--images", "4",
                           "--size", "48x48", "--reps", "1", "--skip", "mogrify", "--skip", "cv2", "--json", str(out)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    table = json.loads(out.read_text())
    assert table["size"] == [48, 48] and table["machine"]["usable_cores"] == table["jobs"]
    assert [(r["name"], r.get("target_at_most")) for r in table["rows"]] == [
        (f"sarnovix --jobs {table['jobs']}", None), ("sarnovix --dask local", 4.0)]
    assert "4 images of 48 x 48" in done.stdout and done.stdout.startswith("machine: ")
