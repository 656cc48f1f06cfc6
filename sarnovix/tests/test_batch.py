"""Many images through the command line and sarnovix.batch: outputs, failures, checks made up front."""
import fcntl
import os
import pty
import struct
import signal
import termios
import threading
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
from sarnovix import batch, worker_pool

from waiting import HANG_SECONDS, wait_until

ROOT = Path(__file__).resolve().parents[2]
PHOTOS = sorted((ROOT / "data").glob("*.png"))


def run(*args, cwd=None, **kwargs):
    # These runs' standard error holds exactly their errors: no progress line of a log, however slow the machine.
    return subprocess.run([sys.executable, "-m", "sarnovix", *map(str, args), "--progress-interval", "1e9"],
                          capture_output=True, text=True, timeout=300, cwd=cwd, **kwargs)


def edge_map(path, blur=1, low=20.0, high=40.0):
    image = sx.imread(str(path))
    m = sx.hysterisis(sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(image, blur))), low, high)
    return np.asarray(m).astype(np.uint8)


def pixels(path):
    return np.asarray(sx.imread(str(path))).astype(np.uint8)


@pytest.fixture
def folder(tmp_path):
    """Two photographs, a copy of one under another name, and two files that are not images."""
    d = tmp_path / "photos"
    d.mkdir()
    for p in PHOTOS:
        (d / p.name).write_bytes(p.read_bytes())
    (d / "again.png").write_bytes(PHOTOS[0].read_bytes())
    (d / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    (d / "readme.txt").write_text("not an image, and not a picture suffix either")
    return d


def test_folder_glob_and_file_inputs_write_one_exact_map_each(tmp_path, folder):
    out = tmp_path / "out"  # made by the command
    (tmp_path / "more").mkdir()
    extra = tmp_path / "more" / "extra.png"
    extra.write_bytes(PHOTOS[-1].read_bytes())
    r = run(folder, str(tmp_path / "photos" / "c*.png"), "photos/./again.png", extra, "--output-dir", out,
            "--format", "pgm", "--jobs", 2, cwd=tmp_path)
    assert r.returncode == 1  # broken.png
    errors = r.stderr.splitlines()
    assert errors == [f"sarnovix: error: {folder / 'broken.png'}: cannot read: damaged or truncated image data "
                      "(read_gray: No image data)"]
    written = sorted(p.name for p in out.iterdir())
    inputs = [folder / "again.png", *PHOTOS, extra]
    assert written == sorted(p.stem + ".pgm" for p in inputs)
    for p in inputs:
        assert np.array_equal(pixels(out / (p.stem + ".pgm")), edge_map(p)), p
    total = sum(int((edge_map(p) == 255).sum()) for p in inputs)
    summary = r.stdout.splitlines()[-1]
    assert summary.startswith(f"{len(inputs) + 1} files, 1 failed, {total} edge pixels, ")
    assert "images/s" in summary and "gaussian_blur" not in r.stdout


def test_any_number_of_workers_writes_the_same_files(tmp_path, folder):
    outs = []
    for jobs in (1, 3):
        out = tmp_path / f"out{jobs}"
        r = run(folder, "-d", out, "-j", jobs, "--stage", "threshold", "--blur", 2, "-q")
        assert r.returncode == 1 and r.stdout == ""
        outs.append({p.name: p.read_bytes() for p in out.iterdir()})
    assert outs[0] == outs[1] and len(outs[0]) == len(PHOTOS) + 1


@pytest.mark.parametrize("make_args, needle", [
    (lambda d, t: [d, "-d", d], "would overwrite an input"),
    (lambda d, t: [d / "coins.png", d / "coins.png", "-d", d, "--format", "png"], "would overwrite an input"),
    (lambda d, t: [d, t / "other" / "coins.png", "-d", t / "out"], "is also the output of"),
    (lambda d, t: [d, "-o", t / "one.png"], "an output file takes exactly one input"),
    (lambda d, t: [d, "-d", d / "readme.txt"], "it is not a folder"),
    (lambda d, t: [d, "--show"], "--show takes exactly one input file"),
])
def test_outputs_are_checked_before_any_image_is_read(tmp_path, folder, make_args, needle):
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "coins.png").write_bytes(PHOTOS[0].read_bytes())
    before = {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")}
    r = run(*make_args(folder, tmp_path))
    assert r.returncode == 1 and needle in r.stderr, r.stderr
    assert all(line.startswith("sarnovix: error: ") for line in r.stderr.splitlines())
    assert r.stdout == ""  # no image was processed
    assert {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")} == before


def test_inputs_that_name_no_file_fail_and_the_rest_carry_on(tmp_path):
    (tmp_path / "empty").mkdir()
    r = run(tmp_path / "empty", str(tmp_path / "*.jpg"), PHOTOS[0], tmp_path / "gone.png")
    assert r.returncode == 1
    assert sorted(r.stderr.splitlines()) == sorted([
        f"sarnovix: error: {tmp_path / 'empty'}: the folder holds no image files",
        f"sarnovix: error: {tmp_path / '*.jpg'}: no file matches this pattern",
        f"sarnovix: error: {tmp_path / 'gone.png'}: cannot read: no such file",
    ])
    assert r.stdout.startswith("4 files, 3 failed, ")
    ok = run(PHOTOS[0], PHOTOS[1])
    assert ok.returncode == 0 and ok.stdout.startswith("2 files, 0 failed, ")


def run_on_terminal(*args):
    """The command with standard error on a pseudo-terminal; returns what it wrote there."""
    main, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "sarnovix", *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=child)
    os.close(child)
    seen = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        seen += chunk
    os.close(main)
    assert proc.wait(timeout=120) == 0
    return seen.decode(errors="replace")


def test_progress_bar_only_on_a_terminal_for_many_inputs_and_not_when_quiet():
    for jobs in (1, 2):
        shown = run_on_terminal(*PHOTOS, "-j", jobs)
        assert f"0/{len(PHOTOS)} [" in shown and "image/s" in shown
    assert run_on_terminal(*PHOTOS, "--quiet") == ""
    assert run_on_terminal(PHOTOS[0]) == ""
    assert run(*PHOTOS).stderr == ""  # not a terminal


def test_python_batch_returns_one_result_per_file_in_input_order(tmp_path, folder):
    results = batch.edges([str(folder), str(folder / "again.png")], output_dir=str(tmp_path / "o"),
                          format="webp", jobs=2)
    names = [Path(r.path).name for r in results]
    assert names == ["again.png", "broken.png", *[p.name for p in PHOTOS]]  # again.png only once
    for r in results:
        if r.path.endswith("broken.png"):
            assert not r.ok and "damaged or truncated" in r.error
        else:
            assert r.ok and r.edge_pixels == int((edge_map(r.path) == 255).sum())
            assert (r.rows, r.cols) == edge_map(r.path).shape
            assert np.array_equal(pixels(r.output), edge_map(r.path))
    with pytest.raises(batch.PlanError, match="would overwrite an input"):
        batch.edges(str(folder), output_dir=str(folder))
    with pytest.raises(ValueError, match="jobs must be an int >= 1"):
        batch.edges(str(folder), jobs=0)
    for timeout in (0, -1.0, float("nan"), float("inf"), "10", True):
        with pytest.raises(ValueError, match="file_timeout must be a number of seconds > 0, or None"):
            batch.edges(str(folder), file_timeout=timeout)


def test_ctrl_c_stops_every_worker_and_says_so(tmp_path):
    big = tmp_path / "in"
    big.mkdir()
    photo = sx.imread(str(PHOTOS[0]))
    from sarnovix import _codecs

    tile = np.tile(np.asarray(photo), (8, 8)).astype(np.float32)
    data = _codecs.encode(_codecs.gray8(tile), tile.shape[0], tile.shape[1], ".png")
    for i in range(40):  # far more work than the time before Ctrl-C
        (big / f"p{i}.png").write_bytes(data)
    out = tmp_path / "out"
    # Its own process group, as a terminal's foreground job: Ctrl-C reaches every process in it.
    proc = subprocess.Popen([sys.executable, "-m", "sarnovix", str(big), "-d", str(out), "-j", "2"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_until(lambda: (out.exists() and any(not p.name.startswith(".") for p in out.iterdir()))
                   or proc.poll() is not None, "a first output file")
        assert proc.poll() is None, proc.communicate()  # still at work when Ctrl-C comes
        os.killpg(proc.pid, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=HANG_SECONDS)
        assert proc.returncode == 130, stderr
        assert stderr.splitlines()[-1] == "sarnovix: interrupted" and "Traceback" not in stderr
        assert len(list(out.iterdir())) < 40
        # No worker outlives the command.
        wait_until(lambda: live_processes_in_group(proc.pid) == [], "the workers' exit")
    finally:
        if live_processes_in_group(proc.pid):  # only when the test has failed
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def live_processes_in_group(group):
    """Processes of a process group that are still running (exited ones wait to be reaped elsewhere)."""
    live = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()  # state, ppid, pgrp, ...
        if int(fields[2]) == group and fields[0] not in "ZX":
            live.append(int(entry))
    return live


def test_workers_started_beside_other_threads_give_the_same_files(tmp_path, folder):
    alone = batch.edges(str(folder), output_dir=str(tmp_path / "alone"), jobs=2)
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    try:  # with a second thread the workers are new interpreters, not copies of this process
        assert not worker_pool.single_threaded()
        beside = batch.edges(str(folder), output_dir=str(tmp_path / "beside"), jobs=2)
    finally:
        stop.set()
        other.join()
    assert [(r.path, r.error, r.edge_pixels) for r in beside] == [(r.path, r.error, r.edge_pixels) for r in alone]
    assert {p.name: p.read_bytes() for p in (tmp_path / "alone").iterdir()} == \
        {p.name: p.read_bytes() for p in (tmp_path / "beside").iterdir()}
