"""color=True: each channel's gradient, the largest per pixel, on real photographs and synthetic colours."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
import sarnovix
from sarnovix.reading import UnreadableImage, read_color8, read_gray8

from gradient_model import blurred_of, gradients_of

ROOT = Path(__file__).resolve().parents[2]
COINS = ROOT / "data" / "coins.png"  # a gray file
CHELSEA = ROOT / "data" / "chelsea.png"  # a colour one
F32 = np.float32
LATER_STAGES = ["sobel", "nms", "threshold", "edges"]


def write_ppm(path, bgr):
    """A binary PPM (red, green, blue) of a rows x cols x 3 array in OpenCV's order."""
    rows, cols, _ = bgr.shape
    path.write_bytes(b"P6 %d %d 255\n" % (cols, rows) + np.ascontiguousarray(bgr[..., ::-1]).tobytes())
    return path


def same_brightness_colours():
    """Two colours that the gray conversion of the reader makes one level: the
    left and right halves of a 60 x 60 image, and a gray square elsewhere so
    that the gray image is not flat."""
    image = np.empty((60, 60, 3), np.uint8)
    image[:, :30] = (100, 100, 100)  # blue, green, red
    image[:, 30:] = (95, 50, 200)
    image[5:15, 5:15] = (250, 250, 250)
    return image


def magnitudes_model(channel):
    gx, gy = gradients_of(blurred_of(channel))
    return np.sqrt(gx * gx + gy * gy)


def test_the_colour_sobel_map_is_the_largest_channel_magnitude_scaled_once():
    bgr = np.asarray(read_color8(str(CHELSEA)))
    largest = magnitudes_model(bgr[..., 0])
    for c in (1, 2):
        m = magnitudes_model(bgr[..., c])
        largest = np.where(m > largest, m, largest)
    expected = largest * (F32(255) / largest.max())
    assert np.array_equal(sarnovix.edges(CHELSEA, stage="sobel", color=True).view(np.uint32),
                          expected.view(np.uint32))


@pytest.mark.parametrize("thin", [False, True])
@pytest.mark.parametrize("stage", LATER_STAGES)
def test_a_gray_image_read_in_colour_gives_the_gray_bits(stage, thin):
    gray = sarnovix.edges(COINS, stage=stage, thin=thin)
    assert np.array_equal(sarnovix.edges(COINS, stage=stage, thin=thin, color=True), gray)
    three = np.repeat(np.asarray(read_gray8(str(COINS)))[..., None], 3, axis=2)
    assert np.array_equal(sarnovix.edges(three, stage=stage, thin=thin, color=True, threads=3), gray)
    assert np.array_equal(sarnovix.edges(three.astype(np.float64), stage=stage, thin=thin, color=True, blur=2),
                          sarnovix.edges(COINS, stage=stage, thin=thin, blur=2))


@pytest.mark.parametrize("thin", [False, True])
def test_two_colours_of_one_brightness_give_an_edge_between_them(tmp_path, thin):
    path = write_ppm(tmp_path / "halves.ppm", same_brightness_colours())
    gray = np.asarray(read_gray8(str(path)))
    assert (gray[:, 29] == gray[:, 30]).all()  # one brightness on both sides
    boundary = slice(30 - 3 - 2, 30 - 3 + 2)  # map columns within 2 of the boundary
    rows = slice(20 - 3, 50)  # away from the square and the map's border
    assert not sarnovix.edges(path, thin=thin)[rows, boundary].any()
    colour = sarnovix.edges(path, thin=thin, color=True)
    per_row = np.count_nonzero(colour[rows, boundary], axis=1)
    assert (per_row == 1).all() if thin else (per_row >= 1).all()
    assert np.array_equal(sarnovix.edges(same_brightness_colours(), thin=thin, color=True), colour)


@pytest.mark.parametrize("thin", [False, True])
@pytest.mark.parametrize("stage", LATER_STAGES)
def test_colour_maps_are_the_same_on_every_thread_count(stage, thin):
    one = sarnovix.edges(CHELSEA, stage=stage, thin=thin, color=True)
    for threads in (2, 3, 8):
        assert np.array_equal(sarnovix.edges(CHELSEA, stage=stage, thin=thin, color=True, threads=threads), one)
    floats = np.asarray(read_color8(str(CHELSEA))).astype(np.float32)
    assert np.array_equal(sarnovix.edges(floats, stage=stage, thin=thin, color=True, threads=4), one)


def test_a_colour_photograph_has_edges_the_gray_map_misses():
    gray = sarnovix.edges(CHELSEA, thin=True) == 255
    colour = sarnovix.edges(CHELSEA, thin=True, color=True) == 255
    assert np.count_nonzero(colour & ~gray) > 0.05 * np.count_nonzero(gray)


@pytest.mark.parametrize("image, kwargs, error, message", [
    (np.zeros((20, 20), np.uint8), {}, ValueError, "color=True needs an array of rows x cols x 3.*got 20 x 20$"),
    (np.zeros((20, 20, 4)), {}, ValueError, "got 20 x 20 x 4"),
    (np.zeros((20, 20, 3), complex), {}, TypeError, "real numbers"),
    (np.zeros((20, 20, 3), np.uint8), {"stage": "blur"}, ValueError, "no blur map"),
    (sx.Tensor(20, 20), {}, ValueError, "a Tensor of rows x cols x 3"),
    (np.zeros((20, 20, 3)), {"color": 1}, TypeError, "color must be True or False"),
    (np.zeros((4, 4, 3), np.uint8), {}, ValueError, r"^a 4 x 4 image is too small for the blur \(1 blur pass\): the edges map needs at least 7 x 7"),
])
def test_bad_colour_input_is_a_clear_exception(image, kwargs, error, message):
    before = image.copy() if isinstance(image, np.ndarray) else None
    with pytest.raises(error, match=message):
        sarnovix.edges(image, **{"color": True, **kwargs})
    if before is not None:
        assert np.array_equal(image, before)


def test_a_path_read_in_colour_has_the_reader_checks_and_pixel_budget(tmp_path):
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    for reader in (read_gray8, read_color8):
        with pytest.raises(UnreadableImage, match="damaged or truncated image data"):
            reader(str(broken))
        with pytest.raises(UnreadableImage, match="is a folder"):
            reader(str(tmp_path))
    code = ("import sarnovix.reading as r\n"
            "for read in (r.read_gray8, r.read_color8):\n"
            "    try:\n        read(%r)\n    except r.UnreadableImage as e:\n        print(e)\n" % str(CHELSEA))
    env = {**__import__("os").environ, "OPENCV_IO_MAX_IMAGE_PIXELS": "1000"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1] and "pixel budget of 1000" in lines[0], out


def test_the_command_line_and_batch_read_in_colour(tmp_path):
    from sarnovix import batch

    path = write_ppm(tmp_path / "halves.ppm", same_brightness_colours())
    expected = sarnovix.edges(path, color=True, thin=True)
    out = tmp_path / "one.png"
    r = subprocess.run([sys.executable, "-m", "sarnovix", str(path), "--color", "--thin", "--output", str(out)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert np.array_equal(np.asarray(read_gray8(str(out))), expected)
    results = batch.edges([str(path), str(CHELSEA)], output_dir=str(tmp_path / "many"), jobs=2, color=True)
    assert all(res.ok for res in results)
    for source, res in zip([path, CHELSEA], results):
        assert np.array_equal(np.asarray(read_gray8(res.output)), sarnovix.edges(source, color=True))
    r = subprocess.run([sys.executable, "-m", "sarnovix", str(path), "--color", "--stage", "blur"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and "--color has no blur map" in r.stderr


@pytest.mark.parametrize("image, color, error", [
    (np.zeros((20, 20, 3), np.uint8), False, "ValueError: detect: a colour image needs color=True"),
    (np.zeros((20, 20), np.uint8), True, "ValueError: detect: color=True needs a rows x cols x 3 image"),
    (np.zeros((20, 20, 3), np.uint8)[:, ::2], True, "ValueError: detect: a buffer image must be C-contiguous"),
    (np.zeros((20, 20, 3), np.float32)[::2], True, "ValueError: detect: a buffer image must be C-contiguous"),
    (np.zeros((20, 20, 4), np.float32), True, "ValueError: detect: a buffer of floats must be a colour image"),
    (np.zeros((0, 20, 3), np.float32), True, "ValueError: detect: a colour image of floats must have 1 to"),
    (sx.Tensor(20, 20), True, "ValueError: detect: color=True needs a rows x cols x 3 image"),
])
def test_the_engine_refuses_what_is_not_a_colour_image(image, color, error):
    from sarnovix import _engine

    with pytest.raises(Exception) as caught:
        _engine.detect(image, 1, 20.0, 40.0, "edges", 2, color=color)
    assert f"{type(caught.value).__name__}: {caught.value}".startswith(error)


def test_thin_colour_maps_on_a_dask_cluster_are_the_local_ones(tmp_path):
    distributed = pytest.importorskip("distributed")
    from sarnovix import batch

    paths = [str(COINS), str(CHELSEA)]
    here = batch.edges(paths, output_dir=str(tmp_path / "here"), jobs=1, thin=True, color=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        there = batch.edges(paths, output_dir=str(tmp_path / "there"), client=client, thin=True, color=True)
    assert [r.edge_pixels for r in there] == [r.edge_pixels for r in here]
    for a, b, path in zip(here, there, paths):
        expected = sarnovix.edges(path, thin=True, color=True)
        assert a.edge_pixels == np.count_nonzero(expected)
        assert np.array_equal(np.asarray(read_gray8(b.output)), expected)


@pytest.mark.parametrize("level", [1, 170, 255])
@pytest.mark.parametrize("thin", [False, True])
def test_a_flat_colour_image_has_no_edges_and_a_one_level_step_has(level, thin):
    flat = np.full((40, 40, 3), level, np.uint8)
    for stage in ("sobel", "nms", "threshold", "edges"):
        assert not sarnovix.edges(flat, color=True, thin=thin, stage=stage).any(), stage
    step = flat.copy()
    step[:, 20:, 1] = level - 1  # one grey level in one channel
    assert (sarnovix.edges(step, color=True, thin=thin) == 255).any()
