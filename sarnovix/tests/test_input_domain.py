"""The package at the edges of the input domain: flat images, NaN thresholds,
images too small for the blur, and values at which the arithmetic overflows."""
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
import sarnovix
from sarnovix import _engine, batch
from sarnovix.rounding_bounds import KERNEL_WEIGHT_SUM, LARGEST_VALUE, flat_bound, flat_bound_single

ROOT = Path(__file__).resolve().parents[2]
LEVELS = range(256)
FLOAT_CONSTANTS = [0.1, 1e-3, 1e6, -7.25, 3.3e-20, 1e-38, 1.5e-45, 9.9e17, -LARGEST_VALUE]


def run_cli(*args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "sarnovix", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_the_weight_sum_of_the_proof_is_that_of_the_single_precision_kernel():
    from fractions import Fraction

    weights = np.array([2, 4, 5, 4, 2, 4, 9, 12, 9, 4, 5, 12, 15, 12, 5, 4, 9, 12, 9, 4, 2, 4, 5, 4, 2], np.float32)
    assert sum(Fraction(float(w)) for w in weights / np.float32(159)) == Fraction(KERNEL_WEIGHT_SUM)


def sobel_map(image, passes, largest):
    """The engine's sobel map with the flat rule at the bound for `largest`."""
    source = image if image.dtype == np.uint8 else sx.from_list(image)
    return np.asarray(_engine.detect(source, passes, 20, 40, "sobel", 1, flat_below=flat_bound_single(largest, passes)))


@pytest.mark.parametrize("passes", [1, 2, 3])
def test_no_constant_image_has_a_magnitude_above_the_bound(passes):
    # The bound at each constant's own value, not at 255: the proof holds for every M.
    side = 4 * passes + 5
    for level in LEVELS:
        assert not sobel_map(np.full((side, side), level, np.uint8), passes, level).any(), level
    rng = np.random.default_rng(passes)
    constants = FLOAT_CONSTANTS + list(10.0 ** rng.uniform(-40, 18, 1500) * rng.choice([-1, 1], 1500))
    for value in constants:
        image = np.full((side, side), value, np.float32)
        assert not sobel_map(image, passes, abs(float(image[0, 0]))).any(), value


@pytest.mark.parametrize("stage", ["sobel", "nms", "threshold", "edges"])
def test_flat_images_have_no_edges_where_the_stage_calls_give_nan_or_255(stage):
    wrong = 0
    for level in LEVELS:
        image = np.full((40, 40), level, np.uint8)
        chain = np.asarray(sx.sobel_operator(sx.gaussian_blur(sx.from_list(image.astype(np.float64)))))
        wrong += bool(np.isnan(chain).all() or (chain > 254).all())
        result = sarnovix.edges(image, stage=stage, low=0, high=0)  # even thresholds of 0 find nothing
        assert result.shape == (34, 34) and not result.any(), level
    assert wrong == 256  # what the rule is for: every constant is NaN or 255 everywhere in the stage calls


@pytest.mark.parametrize("value", FLOAT_CONSTANTS)
@pytest.mark.parametrize("stage", ["sobel", "nms", "edges"])
def test_flat_float_images_have_no_edges(value, stage):
    image = np.full((50, 60), value, np.float32)
    assert not sarnovix.edges(image, stage=stage, blur=2).any()
    assert not sarnovix.edges(image, stage=stage, keep_size=True).any()


@pytest.mark.parametrize("level, step, dtype", [
    (level, 1, np.uint8) for level in (0, 1, 127, 170, 254)
] + [(1e6, 1.0, np.float32), (0.1, 1e-5, np.float32), (-7.25, 1e-4, np.float32), (1e-3, 1e-8, np.float32),
     (9.9e17, 1e13, np.float64), (1e-15, 1e-19, np.float32)])
def test_a_real_step_of_one_level_still_gives_edges(level, step, dtype):
    # The other side of the bound: a step of one grey level (or of a few
    # hundred units in the last place of a float level) is an edge.
    image = np.full((30, 30), level, np.float64)
    image[:, 15:] += step
    image = image.astype(dtype)
    assert image[0, 15] != image[0, 0]
    edges = sarnovix.edges(image)
    assert edges[1:-1, 9:14].any(axis=1).all() and not edges[:, :6].any() and not edges[:, 18:].any()
    assert sarnovix.edges(image, stage="sobel").max() > 254


@pytest.mark.parametrize("level, high", [
    # One unit in the last place of 1e6 (0.0625): magnitudes below flat_bound(1e6, 1) = 0.72.
    (1e6, float(np.nextafter(np.float32(1e6), np.float32(2e6)))),
    # Squares of gradients below 2^-63 are below the smallest normal number: magnitudes
    # up to 2^-74 are what their rounding leaves.
    (0.0, 1e-30), (1e-30, 2e-30),
])
def test_a_step_within_the_rounding_of_its_level_is_flat(level, high):
    image = np.full((30, 30), level, np.float32)
    image[:, 15:] = high
    assert not sarnovix.edges(image, stage="sobel").any()
    # The stage calls: residue scaled to 255, or every square underflowed (NaN).
    chain = np.asarray(sx.sobel_operator(sx.gaussian_blur(sx.from_list(image))))
    assert np.isnan(chain).all() or np.nanmax(chain) > 254


def test_the_command_line_and_batch_find_no_edges_in_a_blank_scan(tmp_path):
    blank = tmp_path / "blank.png"
    sarnovix.write_image(np.full((100, 100), 255, np.uint8), str(blank))
    r = run_cli(blank)
    assert r.returncode == 0 and "edge pixels: 0 of 8836" in r.stdout, r.stdout + r.stderr
    [result] = batch.edges([str(blank)], jobs=1)
    assert result.ok and result.edge_pixels == 0


NAN = math.nan


@pytest.mark.parametrize("kwargs, name", [
    ({"low": NAN}, "low"), ({"high": NAN}, "high"), ({"low": NAN, "high": NAN}, "low"),
    ({"low": np.float32("nan")}, "low"), ({"high": NAN, "stage": "threshold"}, "high"),
    ({"low": NAN, "stage": "sobel"}, "low"),
])
def test_nan_thresholds_are_refused(kwargs, name):
    with pytest.raises(ValueError, match=f"the threshold {name} is NaN"):
        sarnovix.edges(np.zeros((20, 20)), **kwargs)


@pytest.mark.parametrize("option", ["--low", "--high"])
def test_the_command_line_refuses_a_nan_threshold_in_one_line(tmp_path, option):
    r = run_cli(tmp_path / "not-read.png", option, "nan")
    assert r.returncode == 2 and r.stderr.count("\n") == 1
    assert r.stderr.startswith("sarnovix: error: ") and f"argument {option}: must be a number" in r.stderr


def test_batch_refuses_a_nan_threshold(tmp_path):
    image = tmp_path / "a.png"
    sarnovix.write_image(np.zeros((20, 20), np.uint8), str(image))
    with pytest.raises(ValueError, match="the threshold high is NaN"):
        batch.edges([str(image)], high=NAN, jobs=1)
    # A worker given such settings all the same says so for its file.
    result = batch.process_file(str(image), None, batch.Settings(low=NAN))
    assert not result.ok and "the threshold low is NaN" in result.error


@pytest.mark.parametrize("shape, blur, stage, smallest", [
    ((6, 6), 1, "edges", 7), ((7, 6), 1, "edges", 7), ((5, 5), 1, "sobel", 7), ((18, 18), 4, "edges", 19),
    ((18, 40), 4, "nms", 19), ((4, 4), 1, "edges", 7), ((4, 4), 1, "blur", 5), ((8, 8), 2, "blur", 9),
])
def test_images_too_small_for_the_blur_are_refused_naming_the_smallest(shape, blur, stage, smallest):
    message = f"too small for the blur .*at least {smallest} x {smallest}"
    for image in (np.zeros(shape), np.zeros(shape, np.uint8), sx.from_list(np.zeros(shape))):
        with pytest.raises(ValueError, match=message):
            sarnovix.edges(image, blur=blur, stage=stage)
    # One pixel more each way is a map of one pixel or more.
    assert sarnovix.edges(np.zeros((smallest, smallest)), blur=blur, stage=stage).size >= 1


def test_the_command_line_says_too_small_for_the_blur(tmp_path):
    small = tmp_path / "small.png"
    sarnovix.write_image(np.zeros((6, 6), np.uint8), str(small))
    r = run_cli(small)
    assert r.returncode == 1 and r.stderr.count("\n") == 1
    assert "too small for the blur" in r.stderr and "at least 7 x 7" in r.stderr


@pytest.mark.parametrize("scale", [1e17, 1e30, math.inf])
def test_values_whose_gradients_overflow_are_refused_naming_the_largest(scale):
    image = np.asarray(sx.imread(str(ROOT / "data" / "coins.png")))[:40, :40].astype(np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        scaled = image * scale
    with pytest.raises(ValueError, match="the largest accepted is 1e\\+18"):
        sarnovix.edges(scaled)
    with pytest.raises(ValueError, match="the largest accepted is 1e\\+18"):
        sarnovix.edges(-scaled)


def test_values_up_to_the_largest_accepted_keep_their_edges():
    image = np.asarray(sx.imread(str(ROOT / "data" / "coins.png")))[:60, :60].astype(np.float64)
    # A power of two scales every sum, square and root exactly: the same maps.
    top = image * 2.0 ** 51
    assert np.abs(top).max() <= LARGEST_VALUE
    for stage in ("sobel", "edges"):
        assert np.array_equal(sarnovix.edges(top, stage=stage), sarnovix.edges(image, stage=stage))
    # The steepest step there is, from -LARGEST_VALUE to +LARGEST_VALUE: finite magnitudes.
    step = np.full((20, 20), -LARGEST_VALUE)
    step[:, 10:] = LARGEST_VALUE
    sobel = sarnovix.edges(step, stage="sobel")
    assert np.isfinite(sobel).all() and sobel.max() > 254 and sarnovix.edges(step).any()


@pytest.mark.parametrize("path, reason", [
    ("/nonexistent/photo.png", "no such file"), (str(ROOT / "README.md"), "not an image format OpenCV can read"),
])
def test_an_unreadable_file_is_an_exported_oserror(path, reason):
    assert issubclass(sarnovix.UnreadableImage, OSError) and "UnreadableImage" in sarnovix.__all__
    with pytest.raises(sarnovix.UnreadableImage, match=reason):
        sarnovix.edges(path)
    with pytest.raises(OSError, match=reason):
        sarnovix.edges(path)


NOTE = "note: images of more than 8 bits a sample are read as 8-bit gray"


def sixteen_bit_files(folder):
    from PIL import Image

    ramp = np.arange(40 * 50, dtype=np.uint16).reshape(40, 50) * 30
    png, pgm, tiff = folder / "deep.png", folder / "deep.pgm", folder / "deep.tiff"
    Image.fromarray(ramp).save(png)
    pgm.write_bytes(b"P5\n# sixteen\n50 40\n65535\n" + ramp.astype(">u2").tobytes())
    Image.fromarray(ramp).save(tiff)
    return [png, pgm, tiff]


def test_the_command_line_says_once_that_16_bit_files_are_read_as_8_bit(tmp_path):
    deep = sixteen_bit_files(tmp_path)
    for path in deep:
        r = run_cli(path, "--stage", "blur")
        assert r.returncode == 0 and r.stdout.count(NOTE) == 1, (path, r.stdout, r.stderr)
        # The same pixels as imread, which reads the top 8 bits.
        assert sarnovix.edges(str(path), stage="blur").shape == (36, 46)
    folder = tmp_path / "many"
    folder.mkdir()
    for path in deep:
        os.replace(path, folder / path.name)
    sarnovix.write_image(np.zeros((20, 20), np.uint8), str(folder / "eight.png"))
    r = run_cli(folder, "--jobs", "1")
    assert r.returncode == 0 and r.stdout.count(NOTE) == 1, r.stdout + r.stderr
    r = run_cli(folder / "eight.png")
    assert r.returncode == 0 and NOTE not in r.stdout


def test_help_says_on_which_scale_the_thresholds_are():
    r = run_cli("--help")
    assert r.returncode == 0 and "on the scale where each image's strongest gradient is 255" in " ".join(r.stdout.split())
