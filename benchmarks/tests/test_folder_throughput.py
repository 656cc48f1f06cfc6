"""The folder benchmark runs end to end on a few photographs and reports every row."""
import importlib.util
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from test_machine_lines import check_lines

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None or importlib.util.find_spec("distributed") is None
                    or shutil.which("mogrify") is None,
                    reason="needs opencv-python-headless, dask.distributed and ImageMagick")
def test_small_run_reports_every_row(tmp_path):
    out = tmp_path / "folder.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "folder_throughput.py"), "--images", "3",
                           "--reps", "1", "--tree-files", "150", "--json", str(out)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    table = json.loads(out.read_text())
    names = [r["name"] for r in table["rows"]]
    jobs = table["jobs"]
    assert names == [f"sarnovix --jobs {jobs}", f"sarnovix --jobs {jobs} --thin", f"sarnovix --jobs {jobs} --color --thin",
                     "sarnovix --dask local", "mogrify -canny", "cv2 script"]
    for r in table["rows"]:
        assert r["seconds"] > 0 and r["images_per_s"] == pytest.approx(3 / r["seconds"])
    assert all(name in done.stdout for name in names)
    tree = table["tree_rows"]
    assert [(r["name"], r["files"], r["computed"]) for r in tree] == [
        ("sarnovix -r, tree of 150 files", 150, 150), ("sarnovix -r --skip-existing, resumed after half", 150, 75)]
    assert all(r["seconds"] > 0 and r["maps_per_s"] == pytest.approx(r["computed"] / r["seconds"]) for r in tree)


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None, reason="needs opencv-python-headless")
def test_skipped_runs_are_left_out(tmp_path):
    out = tmp_path / "folder.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "folder_throughput.py"), "--images", "2",
                           "--reps", "1", "--skip", "mogrify", "--skip", "dask", "--tree-files", "0", "--json",
                           str(out)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    table = json.loads(out.read_text())
    jobs = table["jobs"]
    assert [r["name"] for r in table["rows"]] == [f"sarnovix --jobs {jobs}", f"sarnovix --jobs {jobs} --thin",
                                                  f"sarnovix --jobs {jobs} --color --thin", "cv2 script"]
    assert table["tree_rows"] == []


@pytest.mark.skipif(importlib.util.find_spec("cv2") is None or importlib.util.find_spec("distributed") is None,
                    reason="needs opencv-python-headless and dask.distributed")
def test_small_images_run_against_the_dask_target_with_the_machine(tmp_path):
    out = tmp_path / "folder.json"
    done = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "folder_throughput.py"), "--images", "4",
                           "--size", "48x48", "--reps", "1", "--skip", "mogrify", "--skip", "cv2", "--skip", "thin",
                           "--tree-files", "0", "--json", str(out)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    table = json.loads(out.read_text())
    assert table["size"] == [48, 48] and table["machine"]["usable_cores"] == table["jobs"]
    assert [(r["name"], r.get("target_at_most")) for r in table["rows"]] == [
        (f"sarnovix --jobs {table['jobs']}", None), ("sarnovix --dask local", 4.0)]
    assert "4 images of 48 x 48" in done.stdout and done.stdout.startswith("machine: ")
    check_lines(done.stdout, table["machine"])
