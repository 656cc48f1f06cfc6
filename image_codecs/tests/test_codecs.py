"""sarnovix._codecs: maps become 8-bit pixels only when no value changes, and
every format offered gives back exactly the pixels it was given."""
import math
import os
import re

import numpy as np
import pytest

import _sarnovix as sx
from sarnovix import _codecs

COINS = os.path.join(os.path.dirname(__file__), "..", "..", "data", "coins.png")


@pytest.fixture(scope="module")
def edge_map():
    image = sx.imread(COINS)
    return sx.hysterisis(sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(image))), 20, 40)


@pytest.mark.parametrize("value, exact, clamped", [
    (0.0, 0, 0), (255.0, 255, 255), (50.0, 50, 50), (-0.0, 0, 0),
    (254.99998, None, 254), (0.5, None, 0), (-1.0, None, 0), (256.0, None, 255),
    (math.nan, None, 0), (math.inf, None, 255), (-math.inf, None, 0), (1e-45, None, 0),
])
def test_each_value_is_kept_exactly_or_refused(value, exact, clamped):
    image = sx.from_list([[7.0, value], [1.0, 2.0]])
    assert _codecs.gray8(image, clamp=True) == bytes([7, clamped, 1, 2])
    if exact is None:
        with pytest.raises(ValueError, match=r"gray8: value .* at row 0, column 1 is not an integer 0..255"):
            _codecs.gray8(image)
    else:
        assert _codecs.gray8(image) == bytes([7, exact, 1, 2])
    # In wide rows, converted 16 values at a time and the rest one by one.
    for column in (1, 17, 39):
        row = [float(j % 256) for j in range(40)]
        row[column] = value
        wide = sx.from_list([[3.0] * 40, row])
        expected = bytes([3] * 40) + bytes(j % 256 for j in range(column)) + bytes([clamped]) + bytes(
            range(column + 1, 40))
        assert _codecs.gray8(wide, clamp=True) == expected
        if exact is None:
            with pytest.raises(ValueError, match=rf"gray8: value .* at row 1, column {column} is not an integer"):
                _codecs.gray8(wide)
        else:
            assert _codecs.gray8(wide) == expected


def test_any_layout_of_float32_is_read_in_row_order():
    base = np.arange(48, dtype=np.float32).reshape(6, 8)
    for view in (base, base.T, base[::-1, ::3], base[1::2, ::-2]):
        assert _codecs.gray8(view) == view.astype(np.uint8).tobytes()


@pytest.mark.parametrize("image, message", [
    (np.zeros((2, 2, 2), np.float32), "two-dimensional"),
    (np.zeros(4, np.float32), "two-dimensional"),
    (np.zeros((2, 2), np.float64), "single-precision"),
    (np.zeros((0, 3), np.float32), "no pixels"),
])
def test_images_of_the_wrong_shape_or_type_are_refused(image, message):
    with pytest.raises(ValueError, match=message):
        _codecs.gray8(image)


@pytest.mark.parametrize("suffix", _codecs.lossless_suffixes())
def test_every_format_gives_back_the_exact_map(tmp_path, edge_map, suffix):
    rows, cols = edge_map.dims
    pixels = _codecs.gray8(edge_map)
    path = tmp_path / f"edges{suffix}"
    path.write_bytes(_codecs.encode(pixels, rows, cols, suffix))
    assert _codecs.can_decode(str(path))
    assert np.array_equal(np.asarray(sx.imread(str(path))), np.asarray(edge_map))


def test_pgm_is_the_plain_binary_layout(edge_map):
    rows, cols = edge_map.dims
    pixels = _codecs.gray8(edge_map)
    assert _codecs.encode(pixels, rows, cols, ".pgm") == b"P5\n%d %d\n255\n" % (cols, rows) + pixels


@pytest.mark.parametrize("suffix, message", [
    (".jpg", "JPEG is lossy"), (".jpeg", "JPEG is lossy"), (".gif", "unsupported image format '.gif'"),
    (".PNG", "unsupported"), ("", "unsupported"),
])
def test_lossy_and_unknown_formats_are_refused(suffix, message):
    assert message in _codecs.refusal(suffix)
    with pytest.raises(ValueError, match=message):
        _codecs.encode(bytes(4), 2, 2, suffix)


@pytest.mark.parametrize("pixels, rows, cols, message", [
    (bytes(5), 2, 2, "expected 4 pixels, got 5"),
    (bytes(3), 2, 2, "expected 4 pixels, got 3"),
    (b"", 0, 0, "rows and cols must be >= 1"),
    (bytes(4), -2, -2, "rows and cols must be >= 1"),
])
def test_encode_checks_the_pixel_count(pixels, rows, cols, message):
    with pytest.raises(ValueError, match=message):
        _codecs.encode(pixels, rows, cols, ".png")


@pytest.mark.parametrize("make, error", [
    (lambda: sx.scalar(1.0), ValueError),  # rank 0
    (lambda: b"abcd", ValueError),  # bytes: one dimension of unsigned chars
    (lambda: memoryview(np.zeros((2, 2), np.float32).tobytes()).cast("f", (2, 2)), None),
    (lambda: np.zeros((2, 2), ">f4"), ValueError),  # not native byte order
    (lambda: 3.0, TypeError),
])
def test_hostile_buffers_are_refused_or_read_exactly(make, error):
    image = make()
    if error is None:
        assert _codecs.gray8(image) == bytes(4)
    else:
        with pytest.raises(error):
            _codecs.gray8(image)


def test_a_refused_map_leaves_its_input_alone():
    a = np.array([[1.0, 2.5], [3.0, 4.0]], np.float32)
    before = a.copy()
    with pytest.raises(ValueError):
        _codecs.gray8(a)
    assert np.array_equal(a, before)


def test_the_module_under_test_is_the_one_built_beside_the_extension():
    expected = os.environ.get("SARNOVIX_EXPECT_MODULE")
    if not expected:
        pytest.skip("not run from a build tree")
    built = os.path.join(os.path.dirname(os.path.realpath(expected)), "sarnovix")
    assert os.path.dirname(os.path.realpath(_codecs.__file__)) == built


def test_count_byte_counts_every_byte_of_a_value():
    pixels = bytes([255, 0, 50, 255] * 300 + [255])
    assert [_codecs.count_byte(pixels, v) for v in (255, 0, 50, 7)] == [601, 300, 300, 0]
    assert _codecs.count_byte(b"", 255) == 0
    for bad in (-1, 256):
        with pytest.raises(ValueError, match="count_byte: value must be 0..255"):
            _codecs.count_byte(pixels, bad)


@pytest.mark.parametrize("name", ["coins.png", "chelsea.png"])
def test_read_gray8_gives_the_values_imread_gives(name):
    path = os.path.join(os.path.dirname(COINS), name)
    pixels, rows, cols = _codecs.read_gray8(path)
    assert np.array_equal(np.frombuffer(pixels, np.uint8).reshape(rows, cols).astype(np.float32),
                          np.asarray(sx.imread(path)))


@pytest.mark.parametrize("content, path", [(None, ""), (None, "a\0b.png"), (b"not an image", "x.png"),
                                           (b"\x89PNG\r\n\x1a\n" + b"\0" * 40, "cut.png"), (None, "missing.png")])
def test_read_gray8_fails_as_imread_fails(tmp_path, content, path):
    if content is not None:
        (tmp_path / path).write_bytes(content)
    full = str(tmp_path / path) if path and "\0" not in path else path
    with pytest.raises(RuntimeError) as expected:
        sx.imread(full)
    with pytest.raises(RuntimeError, match="^" + re.escape(str(expected.value)) + "$"):
        _codecs.read_gray8(full)


@pytest.mark.parametrize("content", [
    "coins.png", "chelsea.png", b"not an image", b"\x89PNG\r\n\x1a\n" + b"\0" * 40, b"P5\n3 2\n255\n" + bytes(6), b"",
])
def test_decode_gray8_of_a_file_s_bytes_is_read_gray8_of_the_file(tmp_path, content):
    path = tmp_path / "image.bin"
    path.write_bytes(content if isinstance(content, bytes) else
                     open(os.path.join(os.path.dirname(COINS), content), "rb").read())
    data = path.read_bytes()
    try:
        expected = _codecs.read_gray8(str(path))
    except RuntimeError as e:
        with pytest.raises(RuntimeError, match="^" + re.escape(str(e)) + "$"):
            _codecs.decode_gray8(data)
    else:
        assert _codecs.decode_gray8(data) == expected
    with pytest.raises(TypeError):
        _codecs.decode_gray8(bytearray(data))
