"""The command line, run as a user runs it: a subprocess on real image files."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COINS = ROOT / "data" / "coins.png"  # 384 x 303 grayscale


def run(*args, env=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "sarnovix", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


def read_pgm(path):
    data = Path(path).read_bytes()
    magic, size, maxval, pixels = data.split(b"\n", 3)
    cols, rows = map(int, size.split())
    assert magic == b"P5" and maxval == b"255" and len(pixels) == rows * cols
    return rows, cols, pixels


def test_one_thread_run_prints_every_stage(tmp_path):
    out = tmp_path / "edges.pgm"
    r = run(COINS, "--output", out, "--threads", "1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    sizes = [line.split()[:4] for line in lines if " x " in line]
    assert sizes == [
        ["image", "303", "x", "384"], ["blur", "299", "x", "380"], ["sobel", "297", "x", "378"],
        ["nms", "297", "x", "378"], ["edges", "297", "x", "378"],
    ]
    assert "gaussian_blur" not in r.stdout  # the native stage's own line stays off the terminal
    edge_line = next(line for line in lines if line.startswith("edge pixels:"))
    rows, cols, pixels = read_pgm(out)
    assert (rows, cols) == (297, 378)
    assert set(pixels) <= {0, 255}
    assert edge_line == f"edge pixels: {pixels.count(255)} of {rows * cols}"
    assert 0 < pixels.count(255) < rows * cols // 2


def test_default_run_uses_every_core_and_writes_the_same_file(tmp_path):
    one, every = tmp_path / "one.pgm", tmp_path / "every.pgm"
    assert run(COINS, "--output", one, "--threads", "1").returncode == 0
    r = run(COINS, "--output", every)
    assert r.returncode == 0, r.stderr
    cores = len(os.sched_getaffinity(0))
    assert re.search(rf"^edges +297 x 378 .* ms  \(every stage, {cores} threads\)$", r.stdout, flags=re.M), r.stdout
    assert "gaussian_blur" not in r.stdout
    assert every.read_bytes() == one.read_bytes()


@pytest.mark.parametrize("stage, blur, size, levels", [
    ("blur", 2, (295, 376), None),
    ("sobel", 1, (297, 378), None),
    ("nms", 1, (297, 378), None),
    ("threshold", 1, (297, 378), {0, 50, 255}),
])
def test_each_stage_can_be_written(tmp_path, stage, blur, size, levels):
    out = tmp_path / f"{stage}.pgm"
    r = run(COINS, "--stage", stage, "--blur", blur, "--output", out)
    assert r.returncode == 0, r.stderr
    rows, cols, pixels = read_pgm(out)
    assert (rows, cols) == size
    if levels:
        assert set(pixels) == levels
    else:
        assert len(set(pixels)) > 50


def test_version_is_the_package_version():
    import sarnovix

    r = run("--version")
    assert r.returncode == 0
    assert r.stdout == f"sarnovix {sarnovix.__version__}\n"
    declared = re.search(r'^version = "(.+)"$', (ROOT / "pyproject.toml").read_text(), flags=re.M).group(1)
    assert sarnovix.__version__ == declared


def test_png_output_matches_pgm(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    assert run(COINS, "--output", tmp_path / "e.png").returncode == 0
    assert run(COINS, "--output", tmp_path / "e.pgm").returncode == 0
    png = Image.open(tmp_path / "e.png")
    assert png.mode == "L" and png.size == (378, 297)
    assert png.tobytes() == read_pgm(tmp_path / "e.pgm")[2]


@pytest.fixture
def text_file(tmp_path):
    p = tmp_path / "notes.txt"
    p.write_text("not an image")
    return p


@pytest.fixture
def tiny_image(tmp_path):
    p = tmp_path / "tiny.pgm"
    p.write_bytes(b"P5\n3 3\n255\n" + bytes(range(9)))
    return p


@pytest.mark.parametrize("args, code, needle", [
    (["--blur", "0"], 1, "--blur must be at least 1"),
    (["--low", "-1"], 1, "must be numbers >= 0"),
    (["--low", "nan"], 2, "argument --low: must be a number, not 'nan'"),
    (["--high", "NaN"], 2, "argument --high: must be a number, not 'NaN'"),
    (["--high", "x"], 2, "argument --high: invalid number: 'x'"),
    (["--low", "50", "--high", "10"], 1, "--low must not be above --high"),
    (["--stage", "bogus"], 2, "invalid choice"),
    (["--blur", "x"], 2, "invalid int value"),
    (["--output", "{tmp}/edges.gif"], 1, "unsupported image format '.gif'"),
    (["--output", "{tmp}/edges.jpg"], 1, "JPEG is lossy"),
    (["--output", "{tmp}/edges"], 1, "no file suffix"),
    (["--output", "{tmp}/missing/edges.pgm"], 1, "does not exist"),
    (["--output", "{tmp}"], 1, "it is a folder"),
    (["--output", "/proc/a.png"], 1, "no file can be made in the folder '/proc' (No such file or directory)"),
    (["--output-dir", "/proc"], 1, "no file can be made in the folder '/proc'"),
    (["--output", "{tmp}/not-read.png"], 1, "it is the input file"),
    (["--output", "{tmp}/e.png", "--format", "pgm"], 1, "it does not end in .pgm"),
    (["--output", "{tmp}/e.png", "--output-dir", "{tmp}"], 2, "not allowed with argument"),
    (["--jobs", "0"], 1, "--jobs must be at least 1"),
    (["--threads", "0"], 1, "--threads must be at least 1"),
    (["--file-timeout", "0"], 1, "--file-timeout must be a number of seconds > 0"),
    (["--file-timeout", "inf"], 1, "--file-timeout must be a number of seconds > 0"),
    (["--format", "jpg", "--output-dir", "{tmp}"], 2, "invalid choice"),
])
def test_bad_arguments_give_one_line(tmp_path, args, code, needle):
    # The input does not exist: every output problem is found before any input is read.
    r = run(tmp_path / "not-read.png", *[a.format(tmp=tmp_path) for a in args])
    assert r.returncode == code
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("sarnovix: error: ")
    assert needle in r.stderr


@pytest.fixture
def odd_files(tmp_path, text_file, tiny_image):
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "cut.png").write_bytes(COINS.read_bytes()[:2000])
    (tmp_path / "dangling.png").symlink_to(tmp_path / "gone.png")
    (tmp_path / "folder.png").mkdir()
    os.mkfifo(tmp_path / "pipe.png")  # a reader that opened it would wait for a writer forever
    return {"tmp": tmp_path, "text": text_file, "tiny": tiny_image}


@pytest.mark.parametrize("image, needle", [
    ("{tmp}/does-not-exist.png", "no such file"),
    ("{tmp}/notes.txt/inside.png", "a part of the path is not a folder"),
    ("{tmp}/dangling.png", "broken symbolic link"),
    ("{text}", "not an image format OpenCV can read (read_gray: No image data)"),
    ("{tmp}/cut.png", "damaged or truncated image data (read_gray: No image data)"),
    ("{tmp}/empty.png", "the file is empty"),
    ("{tmp}/pipe.png", "not a regular file"),
    ("{tmp}/folder.png", "the folder holds no image files"),
    ("", "the path is empty"),
    ("{tiny}", "a 3 x 3 image is too small for the blur (1 blur pass): the edges map needs at least 7 x 7 pixels"),
])
def test_unreadable_or_unusable_images(odd_files, image, needle):
    path = image.format(**odd_files)
    r = run(path)
    assert r.returncode == 1
    assert "Traceback" not in r.stderr
    assert r.stderr.startswith("sarnovix: error: ") and needle in r.stderr
    assert r.stderr.count("\n") == 1 and path in r.stderr


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file_says_permission_denied(tmp_path):
    locked = tmp_path / "locked.png"
    locked.write_bytes(COINS.read_bytes())
    locked.chmod(0)
    r = run(locked)
    assert r.returncode == 1 and "permission denied" in r.stderr


def test_show_without_a_display_fails_cleanly():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = run(COINS, "--show", env=env, timeout=60)
    assert r.returncode == 1
    assert r.stderr.startswith("sarnovix: error: cannot show the result")
    assert "Traceback" not in r.stderr


def test_missing_argument_and_help():
    r = run()
    assert r.returncode == 2 and r.stderr.startswith("sarnovix: error:")
    h = run("--help")
    assert h.returncode == 0 and "--stage {blur,sobel,nms,threshold,edges}" in h.stdout
    assert "INPUT [INPUT ...]" in h.stdout
