"""The same work on a Dask cluster of worker processes gives the same files and reports."""
import subprocess
import sys
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")

from sarnovix import batch  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PHOTOS = sorted((ROOT / "data").glob("*.png"))


@pytest.fixture(scope="module")
def client():
    # Worker processes, listening on the loopback interface only.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "in"
    d.mkdir()
    for i in range(3):
        for p in PHOTOS:
            (d / f"{p.stem}-{i}.png").write_bytes(p.read_bytes())
    (d / "truncated.png").write_bytes(PHOTOS[0].read_bytes()[:500])
    return d


def files_of(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def test_dask_results_and_files_equal_the_local_run(tmp_path, folder, client):
    here = batch.edges(str(folder), output_dir=str(tmp_path / "here"), stage="threshold", blur=2, jobs=1)
    there = batch.edges(str(folder), output_dir=str(tmp_path / "there"), stage="threshold", blur=2, client=client)
    strip = [(Path(r.path).name, r.error, r.rows, r.cols, r.edge_pixels) for r in here]
    assert [(Path(r.path).name, r.error, r.rows, r.cols, r.edge_pixels) for r in there] == strip
    assert sum(1 for r in there if not r.ok) == 1
    assert files_of(tmp_path / "here") == files_of(tmp_path / "there")
    assert len(files_of(tmp_path / "there")) == 3 * len(PHOTOS)


@pytest.mark.parametrize("where", ["address", "local"])
def test_command_line_on_dask_writes_what_the_local_run_writes(tmp_path, folder, client, where):
    def run(*args):
        return subprocess.run([sys.executable, "-m", "sarnovix", str(folder), *map(str, args), "--progress-interval",
                               "1e9"], capture_output=True, text=True, timeout=300)

    local = run("-d", tmp_path / "local", "-j", 2)
    dask = run("-d", tmp_path / "dask", "--dask", client.scheduler.address if where == "address" else "local",
               "-j", 2)
    assert local.returncode == dask.returncode == 1
    assert sorted(local.stderr.splitlines()) == sorted(dask.stderr.splitlines())
    assert len(dask.stderr.splitlines()) == 1 and "truncated.png: cannot read" in dask.stderr
    summary = dask.stdout.splitlines()[-1]
    assert summary.split(" images/s")[0].rsplit(", ", 1)[0] == local.stdout.splitlines()[-1].split(
        " images/s")[0].rsplit(", ", 1)[0]
    assert "on Dask, 2 workers" in summary
    assert "gaussian_blur" not in dask.stdout
    assert files_of(tmp_path / "local") == files_of(tmp_path / "dask")


def test_an_unreachable_scheduler_is_one_line(tmp_path, folder):
    r = subprocess.run([sys.executable, "-m", "sarnovix", str(folder), "--dask", "tcp://127.0.0.1:9"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert r.stderr.startswith("sarnovix: error: cannot reach the Dask scheduler at 'tcp://127.0.0.1:9'")
    assert r.stderr.count("\n") == 1
