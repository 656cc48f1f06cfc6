"""imread on real files: the formats OpenCV decodes, and every way a path can fail."""
import os
import pathlib
import subprocess

import pytest

import _sarnovix as sx
from xdisplay import TOOL_TIMEOUT

DATA = pathlib.Path(__file__).resolve().parents[2] / "data"


def pixels(t):
    rows, cols = t.dims
    return [[t.get(i, j) for j in range(cols)] for i in range(rows)]


def test_grayscale_png_values_are_kept_exactly(write_png):
    image = [[(i * 37 + j * 11) % 256 for j in range(7)] for i in range(5)]
    t = sx.imread(str(write_png("gray.png", image)))
    assert (t.rank, t.dims) == (2, [5, 7])
    assert pixels(t) == image


def test_colour_png_is_converted_to_gray(write_png):
    # Gray colours stay as they are; the primaries weigh in as luma (0.299, 0.587, 0.114).
    image = [[(0, 0, 0), (255, 255, 255), (128, 128, 128), (255, 0, 0), (0, 255, 0), (0, 0, 255)]]
    t = sx.imread(str(write_png("colour.png", image)))
    assert t.dims == [1, 6]
    black, white, gray, red, green, blue = pixels(t)[0]
    assert (black, white, gray) == (0.0, 255.0, 128.0)
    assert red == pytest.approx(76, abs=1)
    assert green == pytest.approx(150, abs=1)
    assert blue == pytest.approx(29, abs=1)


def test_sample_photographs_height_first():
    cat = sx.imread(str(DATA / "chelsea.png"))  # colour, 451 wide and 300 high
    assert (cat.rank, cat.dims) == (2, [300, 451])
    coins = sx.imread(str(DATA / "coins.png"))  # gray, 384 wide and 303 high
    assert coins.dims == [303, 384]
    values = {cat.get(i, j) for i in range(0, 300, 7) for j in range(0, 451, 7)}
    assert values <= set(map(float, range(256))) and len(values) > 100


def test_sixteen_bit_png_keeps_the_high_byte(write_png):
    t = sx.imread(str(write_png("deep.png", [[0x0000, 0x00FF, 0x0180, 0x1234, 0xFFFF]], bit_depth=16)))
    assert pixels(t) == [[0.0, 0.0, 1.0, 18.0, 255.0]]


def test_jpeg(tmp_path, write_png):
    image = [[j * 16 for j in range(16)] for _ in range(8)]
    jpeg = tmp_path / "ramp.jpg"
    subprocess.run(["convert", str(write_png("ramp.png", image)), "-quality", "100", str(jpeg)],
                   check=True, timeout=TOOL_TIMEOUT)
    assert jpeg.read_bytes()[:2] == b"\xff\xd8"
    t = sx.imread(str(jpeg))
    assert t.dims == [8, 16]
    assert all(abs(got - want) <= 2 for got_row, want_row in zip(pixels(t), image)
               for got, want in zip(got_row, want_row))


def test_path_as_bytes_and_bytearray(write_png):
    path = bytes(write_png("bytes.png", [[1, 2], [3, 4]]))
    assert pixels(sx.imread(path)) == [[1.0, 2.0], [3.0, 4.0]]
    assert pixels(sx.imread(bytearray(path))) == [[1.0, 2.0], [3.0, 4.0]]
    assert pixels(sx.imread(path=os.fsdecode(path))) == [[1.0, 2.0], [3.0, 4.0]]


@pytest.fixture
def unreadable(tmp_path, write_png):
    """Paths that exist, or not, but hold no image OpenCV can decode."""
    whole = (write_png("whole.png", [[v % 256 for v in range(64)]] * 64)).read_bytes()
    (tmp_path / "truncated.png").write_bytes(whole[:len(whole) // 2])
    (tmp_path / "no_end.png").write_bytes(whole[:-12])
    (tmp_path / "corrupt.png").write_bytes(whole[:40] + bytes(len(whole) - 40))
    (tmp_path / "text.txt").write_text("not an image\n")
    (tmp_path / "text.png").write_text("not an image either\n")
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "folder.png").mkdir()
    return tmp_path


@pytest.mark.parametrize("name", [
    "truncated.png", "no_end.png", "corrupt.png", "text.txt", "text.png", "empty.png",
    "folder.png", ".", "missing.png", "missing/dir/image.png",
])
def test_no_image_data(unreadable, name):
    with pytest.raises(RuntimeError, match=r"^read_gray: No image data$"):
        sx.imread(str(unreadable / name))


@pytest.mark.parametrize("path, message", [
    ("", "imread: path is empty"),
    (b"", "imread: path is empty"),
    ("\0", "imread: path contains a NUL character"),
    (str(DATA / "coins.png") + "\0.txt", "imread: path contains a NUL character"),
    (bytes(DATA / "coins.png") + b"\0", "imread: path contains a NUL character"),
])
def test_path_refused_before_opencv(path, message):
    with pytest.raises(RuntimeError) as raised:
        sx.imread(path)
    assert str(raised.value) == message


@pytest.mark.parametrize("bad", [None, 3, pathlib.Path("x.png"), ["x.png"]])
def test_path_must_be_a_string(bad):
    with pytest.raises(TypeError):
        sx.imread(bad)


def test_docstring():
    assert sx.imread.__doc__ == "imread(path: str) -> _sarnovix.Tensor\n\nRead an image as grayscale Tensor<float>.\n"
