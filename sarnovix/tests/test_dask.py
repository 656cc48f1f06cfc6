"""The same work on a Dask cluster of worker processes gives the same files and reports."""
import contextlib
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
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


# --- clusters that fail a run ------------------------------------------------------------------
#
# Each run is a child process with a generous hang deadline; what is checked is
# that it ends, with one line and a non-zero status, not how fast.

HANG = 180  # seconds: a run that has not ended by then hangs


def cli(*args, cwd=None, timeout=HANG):
    # No progress lines: the tests read standard error whole, and a slow run would print them.
    return subprocess.run([sys.executable, "-m", "sarnovix", *map(str, args), "--progress-interval", "1e9"],
                          capture_output=True, text=True, timeout=timeout, cwd=cwd)


# Where allocations too big to make return null, the sanitizer's runtime says
# so on standard error (Dask reads a proxy's "HTTP/1.1" as a frame length and
# asks for that much): its line, not the program's.
_SANITIZER_ALLOCATION_WARNING = re.compile(r"^==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n", re.M)


def assert_one_line_failure(r, *texts):
    assert r.returncode == 1, (r.returncode, r.stderr)
    stderr = r.stderr
    if os.environ.get("SARNOVIX_SANITIZED") == "1":
        stderr = _SANITIZER_ALLOCATION_WARNING.sub("", stderr)
    assert "Traceback" not in stderr, stderr
    assert stderr.count("\n") == 1 and stderr.startswith("sarnovix: error: "), stderr
    for text in texts:
        assert text in stderr, stderr


def serve(handle):
    """A server on 127.0.0.1 that runs handle(connection) for each connection, on a thread of its own."""
    listener = socket.create_server(("127.0.0.1", 0))
    connections = []

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:  # closed: the test is over
                return
            connections.append(connection)
            threading.Thread(target=handle, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener, connections


def never_answers(connection):
    pass  # the connection stays open, and nothing is ever sent


def answers_400(connection):
    # What an HTTP proxy says to bytes that are not HTTP.
    with contextlib.suppress(OSError):
        connection.recv(65536)
        connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 11\r\n"
                           b"Connection: close\r\n\r\nBad Request")


@pytest.fixture
def http_server():
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"tcp://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("handle", [never_answers, answers_400], ids=["accepts-and-never-answers", "proxy-400"])
def test_a_server_that_is_not_a_scheduler_is_one_line(tmp_path, folder, handle):
    listener, connections = serve(handle)
    try:
        address = f"tcp://127.0.0.1:{listener.getsockname()[1]}"
        r = cli(folder, "-d", tmp_path / "out", "--dask", address, "--dask-timeout", 3)
    finally:
        listener.close()
        for c in connections:
            c.close()
    assert_one_line_failure(r, f"cannot reach the Dask scheduler at {address!r}")
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_an_http_server_as_the_address_is_one_line(tmp_path, folder, http_server):
    r = cli(folder, "-d", tmp_path / "out", "--dask", http_server, "--dask-timeout", 3)
    assert_one_line_failure(r, f"cannot reach the Dask scheduler at {http_server!r}")


@contextlib.contextmanager
def cluster_processes(tmp_path, *worker_args, scheduler_env=None):
    """A real scheduler process with two worker processes, on 127.0.0.1; the
    workers run in a folder of their own. Gives the scheduler's process and address."""
    info = tmp_path / "scheduler.json"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
                                env={**os.environ, **(scheduler_env or {})},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)]
    try:
        deadline = time.monotonic() + HANG
        while not (info.exists() and info.read_text().strip().endswith("}")):
            assert time.monotonic() < deadline and started[0].poll() is None, "the scheduler did not start"
            time.sleep(0.05)
        address = json.loads(info.read_text())["address"]
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", "2", "--nthreads", "1",
             "--host", "127.0.0.1", "--no-dashboard", *worker_args], cwd=elsewhere,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        with distributed.Client(address, timeout=HANG, set_as_default=False) as c:
            c.wait_for_workers(2, timeout=HANG)
        yield started[0], address
    finally:
        for p in started:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGCONT)
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def test_a_worker_address_is_refused_as_not_a_scheduler(tmp_path, folder, client):
    worker = next(iter(client.scheduler_info()["workers"]))
    r = cli(folder, "-d", tmp_path / "out", "--dask", worker)
    assert_one_line_failure(r, f"cannot reach the Dask scheduler at {worker!r}: the server there is a Dask worker, "
                               "not a scheduler")


@pytest.fixture
def scheduler(tmp_path):
    with cluster_processes(tmp_path) as started:
        yield started


@pytest.fixture
def slow_folder(tmp_path):
    """Files enough, each slow enough (many blur passes), that a run is well under way at its first file."""
    d = tmp_path / "slow"
    d.mkdir()
    for i in range(400):
        (d / f"coins-{i:03d}.png").write_bytes(PHOTOS[0].read_bytes())
    return d


@pytest.mark.parametrize("sig, text", [
    (signal.SIGSTOP, "stopped answering"),
    (signal.SIGKILL, "lost the Dask scheduler"),
])
def test_a_scheduler_that_stops_or_dies_mid_run_ends_the_run_with_one_line(tmp_path, slow_folder, scheduler,
                                                                           sig, text):
    process, address = scheduler
    out = tmp_path / "out"
    run = subprocess.Popen([sys.executable, "-m", "sarnovix", str(slow_folder), "-d", str(out), "--blur", "40",
                            "--dask", address, "--dask-timeout", "2", "--progress-interval", "1e9"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + HANG
        while not (out.exists() and any(not p.name.startswith(".") for p in out.iterdir())):  # under way: a first map
            assert run.poll() is None and time.monotonic() < deadline, run.communicate()
            time.sleep(0.01)
        os.kill(process.pid, sig)
        stdout, stderr = run.communicate(timeout=HANG)
    finally:
        run.kill()
        run.wait()
    r = subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)
    assert_one_line_failure(r, f"the Dask scheduler at {address!r}", text, "no result came for")


# --- paths and chunks --------------------------------------------------------------------------

def test_relative_paths_are_those_of_the_client_not_of_the_workers(tmp_path, folder, client, monkeypatch):
    # The cluster's workers run in the folder this test suite started in, not here.
    monkeypatch.chdir(folder.parent)
    assert os.getcwd() != client.run(os.getcwd)[next(iter(client.scheduler_info()["workers"]))]
    r = cli("in", "-d", "out", "--dask", client.scheduler.address, cwd=folder.parent)
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and "truncated.png: cannot read" in r.stderr, r.stderr
    assert len(files_of(folder.parent / "out")) == 3 * len(PHOTOS)
    results = batch.edges(os.path.join("in", "coins-0.png"), output_dir="again", client=client)
    assert [(r.path, r.output, r.error) for r in results] == [
        (os.path.join("in", "coins-0.png"), os.path.join("again", "coins-0.png"), None)]
    assert (folder.parent / "again" / "coins-0.png").read_bytes() == (folder.parent / "out" / "coins-0.png").read_bytes()


@pytest.fixture
def small_images(tmp_path):
    np = pytest.importorskip("numpy")
    import sarnovix

    d = tmp_path / "small"
    d.mkdir()
    rng = np.random.default_rng(7)
    for i in range(200):
        sarnovix.write_image(rng.integers(0, 256, (48, 48), dtype=np.uint8), str(d / f"small-{i:03d}.png"))
    return d


def test_files_travel_to_workers_in_chunks(tmp_path, small_images, client):
    with distributed.get_task_stream(client) as stream:
        results = batch.edges(str(small_images), output_dir=str(tmp_path / "out"), client=client)
    assert len(results) == 200 and all(r.ok for r in results)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(p.name for p in small_images.iterdir())
    assert 2 <= len(stream.data) <= 200 // 5  # two worker threads: a task per file would be 200


@pytest.mark.parametrize("count, threads", [(1, 4), (7, 1), (200, 2), (2000, 13), (5, 64)])
def test_chunks_keep_every_file_once_in_order_and_shrink_to_even_out_the_ends(count, threads):
    from sarnovix.dask_run import chunk_tasks

    tasks = [(i, f"{i}.png", None, batch.Settings()) for i in range(count)]
    chunks = chunk_tasks(tasks, threads)
    assert [t for c in chunks for t in c] == tasks
    sizes = [len(c) for c in chunks]
    assert sizes == sorted(sizes, reverse=True) and min(sizes) >= 1
    assert sizes[0] <= max(1, count // (2 * threads))  # the first round leaves work for every thread
    if count >= 2 * threads:  # the last round: a file for each thread
        assert sizes[-threads:] == [1] * threads


FAULTS_BY_NAME = """
import os, signal, time
import sarnovix.dask_run as run

if not hasattr(run, "process_without_faults"):  # Dask may load a preload twice
    run.process_without_faults = run._safe_process

    def process_with_faults(task):  # as a decoder that crashes or hangs on one file would
        name = os.path.basename(task[1])
        if "crash" in name:
            os.kill(os.getpid(), signal.SIGKILL)
        if "hang" in name:
            time.sleep(3600)
        return run.process_without_faults(task)

    run._safe_process = process_with_faults
"""


@pytest.fixture
def faulty_cluster(tmp_path):
    """A scheduler and two workers whose files named "crash" kill the worker, and "hang" never end."""
    preload = tmp_path / "faults_by_name.py"
    preload.write_text(FAULTS_BY_NAME)
    with cluster_processes(tmp_path, "--preload", str(preload)) as (_, address):
        yield address


@pytest.fixture
def coins_folder(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for i in range(24):  # chunks of several files on two worker threads
        (folder / f"coins-{i:02d}.png").write_bytes(PHOTOS[0].read_bytes())
    return folder


def test_a_worker_stuck_on_a_file_ends_the_run_at_the_task_timeout(tmp_path, coins_folder, faulty_cluster):
    (coins_folder / "coins-02-hang.png").write_bytes(PHOTOS[0].read_bytes())
    r = cli(coins_folder, "-d", tmp_path / "out", "--dask", faulty_cluster, "--dask-task-timeout", 3)
    assert_one_line_failure(r, "no Dask task finished in 3 s (see --dask-task-timeout); no result came for")


def test_a_file_that_kills_its_worker_fails_alone_not_with_its_chunk(tmp_path, coins_folder, faulty_cluster):
    (coins_folder / "coins-02-crash.png").write_bytes(PHOTOS[0].read_bytes())  # in the first chunk
    r = cli(coins_folder, "-d", tmp_path / "out", "--dask", faulty_cluster)
    assert r.returncode == 1, r.stderr
    assert r.stderr.count("\n") == 1 and "coins-02-crash.png: the Dask task failed: KilledWorker" in r.stderr, r.stderr
    assert sorted(files_of(tmp_path / "out")) == [f"coins-{i:02d}.png" for i in range(24)]
