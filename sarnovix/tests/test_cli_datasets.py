"""The command line at dataset scale, run as a user runs it: folder trees, a run
stopped and resumed, the manifest, maps at their input's size, pipes, and the
progress lines of a log."""
import json
import os
import pty
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
from sarnovix import _codecs, batch
from sarnovix.reading import UnreadableImage, read_gray8_stream

from waiting import HANG_SECONDS, wait_until

ROOT = Path(__file__).resolve().parents[2]
COINS = ROOT / "data" / "coins.png"  # 384 x 303
CHELSEA = ROOT / "data" / "chelsea.png"


def command(*args):
    return [sys.executable, "-m", "sarnovix", *map(str, args)]


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run(command(*args), timeout=300, **kwargs)


def edge_map(path, blur=1):
    image = sx.imread(str(path))
    m = sx.hysterisis(sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(image, blur))), 20.0, 40.0)
    return np.asarray(m).astype(np.uint8)


def pixels(path):
    return np.asarray(sx.imread(str(path))).astype(np.uint8)


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())


def snapshot(folder):
    return {p: (p.stat().st_mtime_ns, p.stat().st_ino) for p in Path(folder).rglob("*")}


@pytest.fixture
def big_photos(tmp_path):
    """40 copies of a 2424 x 3072 photograph: far more work than the moments a test waits for."""
    folder = tmp_path / "big"
    folder.mkdir()
    tile = np.tile(np.asarray(sx.imread(str(COINS))), (8, 8)).astype(np.float32)
    data = _codecs.encode(_codecs.gray8(tile), tile.shape[0], tile.shape[1], ".png")
    for i in range(40):
        (folder / f"p{i:02}.png").write_bytes(data)
    return folder


# Folder trees ----------------------------------------------------------------

@pytest.fixture
def tree(tmp_path):
    """A tree with a subfolder two deep, a non-image, a folder outside it reached
    through two symbolic links, and a link back to the top (a loop)."""
    top = tmp_path / "in"
    (top / "sub" / "deep").mkdir(parents=True)
    (top / "a.png").write_bytes(COINS.read_bytes())
    (top / "notes.txt").write_text("not an image")
    (top / "sub" / "b.png").write_bytes(CHELSEA.read_bytes())
    (top / "sub" / "deep" / "c.pgm").write_bytes(b"P5\n12 10\n255\n" + bytes(range(0, 240, 2)))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "d.png").write_bytes(COINS.read_bytes())
    (top / "again").symlink_to(outside)
    (top / "linked").symlink_to(outside)  # the same folder again: walked once, as "again"
    (top / "sub" / "deep" / "up").symlink_to(top)  # a loop
    return top


def test_recursive_walks_the_tree_once_and_mirrors_it(tmp_path, tree):
    out = tmp_path / "out"
    r = run(tree, "--recursive", "-d", out, "-j", 2, text=True)
    assert r.returncode == 0, r.stderr
    assert files_under(out) == ["a.png", "again/d.png", "sub/b.png", "sub/deep/c.png"]
    for output, source in [("a.png", "a.png"), ("again/d.png", "again/d.png"), ("sub/b.png", "sub/b.png"),
                           ("sub/deep/c.png", "sub/deep/c.pgm")]:
        assert np.array_equal(pixels(out / output), edge_map(tree / source)), output
    assert r.stderr.splitlines() == [
        f"sarnovix: note: {tree / 'sub' / 'deep' / 'up'}: a symbolic link to {str(tree)!r}, a folder above it "
        "(a loop); not followed"]
    assert r.stdout.startswith("4 files, 0 failed, ")
    # Without --recursive a folder gives its own files only, as before.
    flat = tmp_path / "flat"
    r = run(tree, "-d", flat, text=True)
    assert r.returncode == 0 and r.stderr == "" and files_under(flat) == ["a.png"]


def test_a_deep_tree_is_walked_and_mirrored_without_recursion(tmp_path):
    depth = 300
    deepest = Path(tmp_path / "in", *["f"] * depth)
    deepest.mkdir(parents=True)
    (deepest / "x.png").write_bytes(COINS.read_bytes())
    out = str(tmp_path / "o")
    limit = sys.getrecursionlimit()
    frames, frame = 0, sys._getframe()
    while frame is not None:
        frames, frame = frames + 1, frame.f_back
    sys.setrecursionlimit(frames + depth // 3)  # a walk or a folder maker that recursed per level would fail
    try:
        files, names, failed, notes = batch.expand_tree([str(tmp_path / "in")], recursive=True)
        outputs = batch.plan_outputs(files, output_dir=out, names=names)
    finally:
        sys.setrecursionlimit(limit)
    assert names == [os.path.join(*["f"] * depth, "x.png")] and failed == [] and notes == []
    assert outputs == [os.path.join(out, *["f"] * depth, "x.png")] and os.path.isdir(os.path.dirname(outputs[0]))
    with pytest.raises(ValueError, match="one name for each of the 1 files, not 2"):
        batch.plan_outputs(files, output_dir=out, names=[*names, "y.png"])


def test_an_output_folder_inside_the_tree_is_not_walked(tree):
    for _ in range(2):
        r = run(tree, "-r", "-d", tree / "edges", text=True)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("4 files, 0 failed, ")
    assert files_under(tree / "edges") == ["a.png", "again/d.png", "sub/b.png", "sub/deep/c.png"]


@pytest.mark.parametrize("arrange, needle", [
    (lambda t, out: (t / "sub" / "b.pgm").write_bytes(b"P5\n9 9\n255\n" + bytes(81)), "is also the output of"),
    (lambda t, out: (out.mkdir(), (out / "sub").symlink_to(t / "sub")), "would overwrite an input"),
    (lambda t, out: (out.mkdir(), (out / "sub").write_text("a file where a folder goes")),
     "a file of that name is in the way"),
    (lambda t, out: (out.mkdir(), (out / "sub").mkdir(), (out / "sub" / "b.png").mkdir()), "is a folder"),
])
def test_collisions_and_overwrites_are_found_across_the_tree(tmp_path, tree, arrange, needle):
    out = tmp_path / "out"
    arrange(tree, out)
    before = snapshot(tmp_path)
    r = run(tree, "-r", "-d", out, text=True)
    assert r.returncode == 1 and needle in r.stderr, r.stderr
    assert r.stdout == "" and all(line.startswith("sarnovix: error: ") for line in r.stderr.splitlines())
    assert snapshot(tmp_path) == before  # nothing written, no folder made


def test_two_folders_whose_trees_share_a_name_collide(tmp_path, tree):
    other = tmp_path / "other" / "sub"
    other.mkdir(parents=True)
    (other / "b.png").write_bytes(COINS.read_bytes())
    r = run(tree, tmp_path / "other", "-r", "-d", tmp_path / "out", text=True)
    assert r.returncode == 1 and f"{other / 'b.png'}: its output" in r.stderr and "is also the output of" in r.stderr
    assert not (tmp_path / "out").exists()


# A stopped run, resumed --------------------------------------------------------

def test_a_run_stopped_half_way_is_resumed_redoing_only_what_was_missing(tmp_path, big_photos):
    out = tmp_path / "out"
    names = {f"p{i:02}.png" for i in range(40)}

    def outputs():
        return {p.name for p in out.iterdir() if p.name in names} if out.exists() else set()

    # Its own process group, as a terminal's foreground job: Ctrl-C reaches every process in it.
    proc = subprocess.Popen(command(big_photos, "-d", out, "-j", 2), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        wait_until(lambda: len(outputs()) >= 4 or proc.poll() is not None, "four outputs")
        assert proc.poll() is None, proc.communicate()  # still at work when Ctrl-C comes
        os.killpg(proc.pid, signal.SIGINT)
        _, stderr = proc.communicate(timeout=HANG_SECONDS)
    finally:
        if proc.poll() is None:  # only when the test has failed
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, stderr
    done = outputs()
    assert 4 <= len(done) < 40
    kept = {name: ((out / name).stat().st_mtime_ns, (out / name).stat().st_ino) for name in done}

    manifest = tmp_path / "resume.jsonl"
    r = run(big_photos, "-d", out, "-j", 2, "--skip-existing", "--manifest", manifest, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"40 files, 0 failed, {len(done)} skipped, ")
    records = [json.loads(line) for line in manifest.read_text().splitlines()[1:]]
    assert {Path(rec["path"]).name for rec in records if rec["skipped"]} == done
    assert {Path(rec["path"]).name for rec in records if not rec["skipped"]} == names - done
    assert {name: ((out / name).stat().st_mtime_ns, (out / name).stat().st_ino) for name in done} == kept
    # Every output whole, the ones of the stopped run too: all hold the one map.
    reference = tmp_path / "reference.png"
    assert run(big_photos / "p00.png", "-o", reference).returncode == 0
    assert outputs() == names
    assert {(out / name).read_bytes() == reference.read_bytes() for name in names} == {True}


def test_skip_existing_redoes_an_output_older_than_its_file(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("a.png", "b.png"):
        (folder / name).write_bytes(COINS.read_bytes())
    out = tmp_path / "out"
    assert run(folder, "-d", out).returncode == 0
    (out / "a.png").write_bytes(b"stale")
    os.utime(out / "a.png", ns=((folder / "a.png").stat().st_mtime_ns - 10**9,) * 2)  # older than its input
    r = run(folder, "-d", out, "--skip-existing", text=True)
    assert r.returncode == 0 and r.stdout.startswith("2 files, 0 failed, 1 skipped, "), r.stdout
    assert np.array_equal(pixels(out / "a.png"), edge_map(COINS))


# The manifest ------------------------------------------------------------------

def test_the_manifest_has_the_settings_then_a_line_per_file(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "coins.png").write_bytes(COINS.read_bytes())
    (folder / "chelsea.png").write_bytes(CHELSEA.read_bytes())
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    manifest = tmp_path / "run.jsonl"
    out = tmp_path / "out"
    r = run(folder, tmp_path / "empty*.png", "-d", out, "--manifest", manifest, "--blur", 2, "-j", 2, text=True)
    assert r.returncode == 1
    first, *lines = [json.loads(line) for line in manifest.read_text().splitlines()]
    assert manifest.read_text().endswith("\n")
    assert first["settings"]["blur"] == 2 and first["settings"]["stage"] == "edges"
    assert (first["settings"]["low"], first["settings"]["high"]) == (20.0, 40.0)
    assert first["settings"]["output_dir"] == str(out) and first["sarnovix"]
    by_name = {Path(rec["path"]).name: rec for rec in lines}
    assert sorted(by_name) == ["broken.png", "chelsea.png", "coins.png", "empty*.png"]
    for name in ("coins.png", "chelsea.png"):
        rec = by_name[name]
        expected = edge_map(folder / name, blur=2)
        assert rec["error"] is None and rec["skipped"] is False
        assert rec["output"] == str(out / name) and np.array_equal(pixels(rec["output"]), expected)
        assert (rec["rows"], rec["cols"]) == expected.shape
        assert rec["edge_pixels"] == int((expected == 255).sum()) and rec["seconds"] > 0
    for name, needle in [("broken.png", "damaged or truncated"), ("empty*.png", "no file matches")]:
        rec = by_name[name]
        assert rec["output"] is None and needle in rec["error"] and rec["rows"] is None


def test_an_infinite_threshold_is_text_in_the_manifest(tmp_path):
    manifest = tmp_path / "run.jsonl"
    r = run(COINS, CHELSEA, "--high", "inf", "--manifest", manifest, text=True)
    assert r.returncode == 0, r.stderr
    lines = manifest.read_text().splitlines()
    assert json.loads(lines[0])["settings"]["high"] == "inf" and len(lines) == 3
    assert all(json.loads(line, parse_constant=lambda name: pytest.fail(f"not JSON: {name}")) for line in lines)


@pytest.mark.parametrize("where, needle", [
    ("{folder}/a.png", "it is an input file"),
    ("{out}/a.png", "it is the output of an input file"),
    ("{tmp}", "it is a folder"),
    ("{tmp}/fifo", "not a regular file"),  # opened without waiting for a reader
    ("{tmp}/missing/run.jsonl", "does not exist"),
])
def test_a_manifest_that_cannot_be_written_stops_the_run_before_it_starts(tmp_path, where, needle):
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "a.png").write_bytes(COINS.read_bytes())
    (folder / "b.png").write_bytes(COINS.read_bytes())
    os.mkfifo(tmp_path / "fifo")
    out = tmp_path / "out"
    r = run(folder, "-d", out, "--manifest", where.format(folder=folder, out=out, tmp=tmp_path), text=True)
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and needle in r.stderr, r.stderr
    assert (folder / "a.png").read_bytes() == COINS.read_bytes() and not list(out.glob("*"))


def test_a_manifest_that_cannot_grow_is_cut_back_to_whole_lines_and_stops_the_run(tmp_path):
    import resource

    folder = tmp_path / "in"
    folder.mkdir()
    for i in range(20):
        (folder / f"c{i:02}.png").write_bytes(COINS.read_bytes())
    manifest = tmp_path / "run.jsonl"
    limit = 1500  # bytes a file of the run may hold: a few lines of the manifest, the last cut short
    r = subprocess.run(command(folder, "-j", 1, "--manifest", manifest), capture_output=True, text=True, timeout=300,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert r.returncode == 1
    assert r.stderr.splitlines() == [f"sarnovix: error: cannot write the manifest {str(manifest)!r}: File too large; "
                                     "the run stopped"]
    text = manifest.read_text()
    assert text.endswith("\n") and len(text) <= limit
    first, *records = [json.loads(line) for line in text.splitlines()]
    assert "settings" in first and 1 <= len(records) < 20


def test_a_killed_run_leaves_a_manifest_of_whole_lines(tmp_path, big_photos):
    manifest = tmp_path / "run.jsonl"
    proc = subprocess.Popen(command(big_photos, "-d", tmp_path / "out", "-j", 2, "--manifest", manifest),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: (manifest.exists() and manifest.read_bytes().count(b"\n") >= 4) or proc.poll() is not None,
                   "three files in the manifest")
        assert proc.poll() is None
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    text = manifest.read_text()
    assert text.endswith("\n")
    first, *records = [json.loads(line) for line in text.splitlines()]
    assert "settings" in first and 3 <= len(records) < 40
    assert all(rec["error"] is None and Path(rec["output"]).exists() for rec in records)


# Maps at their input's size ------------------------------------------------------

@pytest.mark.parametrize("blur", [1, 2])
def test_keep_size_puts_the_map_inside_zeros_at_the_input_size(tmp_path, blur):
    border = 2 * blur + 1
    inner = edge_map(COINS, blur)
    # The one-file route, the route of many files, and the Python batch.
    assert run(COINS, "--keep-size", "--blur", blur, "-o", tmp_path / "one.png").returncode == 0
    assert run(COINS, CHELSEA, "--keep-size", "--blur", blur, "-d", tmp_path / "many").returncode == 0
    results = batch.edges([str(COINS), str(CHELSEA)], output_dir=str(tmp_path / "py"), blur=blur, keep_size=True,
                          jobs=1)
    assert [(r.rows, r.cols) for r in results] == [(303, 384), (300, 451)]
    for path in (tmp_path / "one.png", tmp_path / "many" / "coins.png", tmp_path / "py" / "coins.png"):
        kept = pixels(path)
        assert kept.shape == pixels(COINS).shape
        assert np.array_equal(kept[border:-border, border:-border], inner), path
        kept[border:-border, border:-border] = 0
        assert not kept.any(), path
    with pytest.raises(TypeError, match="keep_size must be True or False"):
        batch.edges(str(COINS), keep_size="yes")


# Pipes -------------------------------------------------------------------------

@pytest.mark.parametrize("image, options, suffix", [
    (COINS, [], ".png"), (COINS, ["--format", "pgm"], ".pgm"), (COINS, ["--keep-size", "--stage", "threshold"], ".png"),
    (CHELSEA, ["--color", "--thin"], ".png"),  # a colour photograph, decoded in colour from the pipe
])
def test_a_pipe_gives_the_bytes_of_the_file_route(tmp_path, image, options, suffix):
    by_file = tmp_path / f"edges{suffix}"
    assert run(image, "-o", by_file, *[o for o in options if o not in ("--format", "pgm")]).returncode == 0
    piped = run("-", "--output", "-", *options, input=image.read_bytes())
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == by_file.read_bytes()  # the map's file, and nothing else
    assert b"edges" in piped.stderr or b"threshold" in piped.stderr  # the report went to standard error
    from_file = run(image, "--output", "-", "-q", *options)
    assert from_file.returncode == 0 and from_file.stdout == by_file.read_bytes() and from_file.stderr == b""
    quiet = run("-", "--output", "-", "-q", *options, input=image.read_bytes())
    assert quiet.stdout == by_file.read_bytes() and quiet.stderr == b""


@pytest.mark.parametrize("args, data, env, needle", [
    (["-"], b"", None, "cannot read standard input: no data"),
    (["-"], b"not an image at all", None, "not an image OpenCV can read"),
    (["-"], COINS.read_bytes()[:3000], None, "damaged or truncated"),
    (["-"], None, {"OPENCV_IO_MAX_IMAGE_PIXELS": "100000"}, "exceeds the pixel budget of 100000"),
    (["-", "{coins}"], None, None, "'-' (standard input) must be the only INPUT"),
    (["-", "--skip-existing"], None, None, "--skip-existing takes files, not standard input"),
    (["-", "--recursive"], None, None, "--recursive takes files, not standard input"),
    (["-", "--manifest", "{tmp}/m.jsonl"], None, None, "--manifest takes files, not standard input"),
    (["{coins}", "{coins}", "--output", "-"], None, None, "'--output -' takes exactly one input file"),
    (["-", "--output", "{tmp}/edges.jpg"], None, None, "JPEG is lossy"),
    (["-", "--output", "{tmp}/missing/edges.png"], None, None, "does not exist"),
    (["{coins}", "--skip-existing", "--output", "-"], None, None, "and no --skip-existing"),
])
def test_pipe_problems_are_one_line_and_nothing_on_standard_output(tmp_path, args, data, env, needle):
    args = [a.format(tmp=tmp_path, coins=COINS) for a in args]
    r = run(*(args if "--output" in args else [*args, "--output", "-"]),
            input=COINS.read_bytes() if data is None else data, env=dict(os.environ, **(env or {})))
    stderr = r.stderr.decode()
    assert r.returncode == 1 and r.stdout == b"", stderr
    assert stderr.count("\n") == 1 and stderr.startswith("sarnovix: error: ") and needle in stderr, stderr
    assert not (tmp_path / "m.jsonl").exists()


def test_standard_input_has_no_name_for_an_output_folder(tmp_path):
    r = run("-", "-d", tmp_path / "out", input=COINS.read_bytes())
    assert r.returncode == 1 and b"--output-dir takes files, not standard input" in r.stderr
    assert r.stdout == b"" and not (tmp_path / "out").exists()


def test_output_to_a_terminal_is_refused(tmp_path):
    main, child = pty.openpty()
    try:
        r = subprocess.run(command(COINS, "--output", "-"), stdout=child, stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(child)
        os.close(main)
    assert r.returncode == 1 and b"standard output, which is a terminal" in r.stderr


def test_a_reader_that_goes_away_is_one_line(tmp_path):
    proc = subprocess.Popen(command("-", "--output", "-", "-q"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdout.close()  # before the image is even sent: the write must fail
    proc.stdin.write(COINS.read_bytes())
    proc.stdin.close()
    stderr = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=HANG_SECONDS) == 1
    assert stderr.decode().splitlines() == ["sarnovix: error: cannot write to standard output: broken pipe "
                                            "(the reader went away)"]


def test_a_stream_beyond_its_limit_is_refused_without_reading_on():
    read_end, write_end = os.pipe()

    def write():
        try:
            os.write(write_end, bytes(3 << 20))
        except BrokenPipeError:  # the reader stopped and closed its end, as it should
            pass
        finally:
            os.close(write_end)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        with pytest.raises(UnreadableImage, match="more than 1 MiB of data"):
            read_gray8_stream(read_end, limit=1 << 20)
    finally:
        os.close(read_end)  # the writer's blocked write fails and it ends
        writer.join()


# Progress in a log ---------------------------------------------------------------

PROGRESS = re.compile(r"^sarnovix: (\d+) of (\d+) files, (\d+) failed, (\d+) skipped, \d+\.\d images/s$")


def pending_signals(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^ShdPnd:\s*([0-9a-f]+)$", status, re.M).group(1), 16) | \
        int(re.search(r"^SigPnd:\s*([0-9a-f]+)$", status, re.M).group(1), 16)


def test_without_a_terminal_a_line_comes_every_interval_even_while_no_file_finishes(tmp_path, big_photos):
    out = tmp_path / "out"
    assert run(*sorted(big_photos.iterdir())[:3], "-d", out).returncode == 0  # three done before
    lines = []
    proc = subprocess.Popen(command(big_photos, "-d", out, "-j", 1, "--skip-existing", "--progress-interval", 0.2),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr))
    reader.start()
    try:
        wait_until(lambda: len([p for p in out.iterdir() if not p.name.startswith(".")]) > 3
                   or proc.poll() is not None, "a new output")
        # Held still, the run finishes nothing; its interval passes all the same, and
        # the timer's signal waits for it to go on.
        os.kill(proc.pid, signal.SIGSTOP)
        wait_until(lambda: pending_signals(proc.pid) & (1 << (signal.SIGALRM - 1)), "the interval's signal")
        seen = len(lines)
        os.kill(proc.pid, signal.SIGCONT)
        wait_until(lambda: len(lines) > seen, "a progress line")
    finally:
        os.kill(proc.pid, signal.SIGCONT)
        proc.terminate()
        proc.wait(timeout=HANG_SECONDS)
        reader.join()
    if lines and lines[-1] == "sarnovix: stopped by SIGTERM\n":  # the run's own last word on terminate()
        lines.pop()
    counts = [tuple(map(int, PROGRESS.match(line.rstrip("\n")).groups())) for line in lines]
    assert counts and all(total == 40 and failed == 0 and skipped == 3 for _, total, failed, skipped in counts)
    finished = [c[0] for c in counts]
    assert finished == sorted(finished) and 3 <= finished[-1] < 40


def test_quiet_runs_and_short_ones_print_no_progress_lines(tmp_path):
    r = run(COINS, CHELSEA, "-d", tmp_path / "q", "-q", "--progress-interval", 0.001, text=True)
    assert r.returncode == 0 and r.stdout == r.stderr == ""
    r = run(COINS, "-d", tmp_path / "one", "--skip-existing", "--progress-interval", 0.001, text=True)
    assert r.returncode == 0 and r.stderr == ""  # a single file has no progress to report
    for bad in (0, -1, "nan", "inf", 1e12):
        r = run(COINS, "--progress-interval", bad, text=True)
        assert r.returncode == 1 and "--progress-interval must be a number of seconds above 0" in r.stderr


def test_a_closed_standard_error_is_no_terminal_and_the_run_goes_on(tmp_path):
    shell = "exec 2>&-; exec \"$@\""
    r = subprocess.run(["sh", "-c", shell, "sh", *command(COINS, CHELSEA, "-d", tmp_path / "out",
                                                          "--progress-interval", 0.001)],
                       stdout=subprocess.PIPE, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.startswith("2 files, 0 failed, ")
    assert files_under(tmp_path / "out") == ["chelsea.png", "coins.png"]
