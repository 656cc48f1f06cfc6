"""sarnovix.write_image: a file holds exactly the map, or the map is refused and no file is made."""
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
import sarnovix

COINS = Path(__file__).resolve().parents[2] / "data" / "coins.png"


@pytest.fixture(scope="module")
def blurred():
    return sx.gaussian_blur(sx.imread(str(COINS)))


def test_a_map_of_fractions_is_refused_unless_clamping_is_asked_for(tmp_path, blurred):
    out = tmp_path / "blur.png"
    with pytest.raises(ValueError, match="is not an integer 0..255"):
        sarnovix.write_image(blurred, str(out))
    assert not out.exists()
    sarnovix.write_image(blurred, str(out), clamp=True)
    expected = np.trunc(np.clip(np.asarray(blurred), 0, 255))
    assert np.array_equal(np.asarray(sx.imread(str(out))), expected)


@pytest.mark.parametrize("values", [[[0.0, 50.0], [255.0, 7.0]], [[255.0] * 3] * 3])
@pytest.mark.parametrize("suffix", [".png", ".pgm", ".tif", ".webp", ".bmp"])
def test_integer_maps_are_written_exactly(tmp_path, values, suffix):
    out = tmp_path / f"map{suffix}"
    sarnovix.write_image(sx.from_list(values), str(out))
    assert np.array_equal(np.asarray(sx.imread(str(out))), np.array(values, np.float32))


@pytest.mark.parametrize("name, message", [("map.jpg", "JPEG is lossy"), ("map", "no file suffix")])
def test_formats_that_cannot_hold_the_map_are_refused(tmp_path, name, message):
    with pytest.raises(ValueError, match=message):
        sarnovix.write_image(sx.from_list([[0.0, 255.0]]), str(tmp_path / name))
    assert list(tmp_path.iterdir()) == []


LEVELS = np.array([[0, 50, 255], [255, 0, 50]])


@pytest.mark.parametrize("array", [
    LEVELS.astype(np.uint8), LEVELS.astype(np.float32), LEVELS.astype(np.float64), LEVELS.astype(np.int64),
    np.asfortranarray(LEVELS.astype(np.float32)), LEVELS.astype(np.float32).T.copy().T,
])
def test_numpy_maps_are_written_as_tensors_are(tmp_path, array):
    out, reference = tmp_path / "array.pgm", tmp_path / "tensor.pgm"
    sarnovix.write_image(array, str(out))
    sarnovix.write_image(sx.from_list(LEVELS.astype(np.float64)), str(reference))
    assert out.read_bytes() == reference.read_bytes()
    assert sarnovix.to_gray_bytes(array, clamp=False) == LEVELS.astype(np.uint8).tobytes()


@pytest.mark.parametrize("array, clamp, expected", [
    (np.array([[0.5, 300.0], [-4.0, np.nan]]), True, bytes([0, 255, 0, 0])),
    (np.array([[0.5, 300.0], [-4.0, np.nan]], np.float32), True, bytes([0, 255, 0, 0])),
    (np.array([[1, 256], [3, 4]], np.int32), True, bytes([1, 255, 3, 4])),
])
def test_numpy_maps_follow_the_clamp_rule(array, clamp, expected):
    assert sarnovix.to_gray_bytes(array, clamp=clamp) == expected


@pytest.mark.parametrize("array, error, message", [
    (np.array([[0.5, 1.0]]), ValueError, "gray8: value 0.5 at row 0, column 0 is not an integer 0..255"),
    (np.array([[1, 256]], np.int32), ValueError, "gray8: value 256 at row 0, column 1"),
    (np.zeros((2, 2, 2)), ValueError, "two-dimensional"),
    ([[0.0, 1.0]], TypeError, "a Tensor or a numpy array"),
])
def test_numpy_maps_that_the_file_cannot_hold_are_refused(tmp_path, array, error, message):
    out = tmp_path / "map.png"
    with pytest.raises(error, match=message):
        sarnovix.write_image(array, str(out))
    assert not out.exists()


@pytest.mark.parametrize("target_exists", [True, False])
def test_a_link_at_the_path_is_replaced_never_followed(tmp_path, target_exists):
    target = tmp_path / "target.png"
    if target_exists:
        target.write_bytes(b"not to be touched")
    out = tmp_path / "map.png"
    out.symlink_to(target)
    sarnovix.write_image(sx.from_list([[0.0, 255.0]]), str(out))
    assert not out.is_symlink() and np.array_equal(np.asarray(sx.imread(str(out))), [[0.0, 255.0]])
    assert target.read_bytes() == b"not to be touched" if target_exists else not target.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["map.png"] + ["target.png"] * target_exists)
