"""thin=True: suppression along the gradient direction, on synthetic shapes and real photographs."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
import sarnovix

from gradient_model import blurred_of, gradients_of

ROOT = Path(__file__).resolve().parents[2]
PHOTOS = [ROOT / "data" / "coins.png", ROOT / "data" / "chelsea.png"]
F32 = np.float32
TAN22 = F32(0.414213562373095048801688724)
TAN67 = F32(2.414213562373095048801688724)
TIE = F32(0.25)
# The map of blur 1 lacks 3 pixels on each side of the image.
MARGIN = 3


def thin_nms_model(image):
    """The thin "nms" map in whole-array float32 steps: the blur of the stage call,
    gx and gy, the quantised direction, and along it the tie-tolerant strict test."""
    b = blurred_of(image)
    with np.errstate(all="ignore"):
        gx, gy = gradients_of(b)
        magnitude = np.sqrt(gx * gx + gy * gy)
        factor = F32(255) / F32(np.nanmax(magnitude))
        x = magnitude * factor
    ax, ay = np.abs(gx), np.abs(gy)
    along_row = ax * TAN22 > ay
    along_column = ~along_row & (ay > ax * TAN67)
    diagonal = ~along_row & ~along_column
    main = diagonal & (np.where(gx >= 0, gy, -gy) >= 0)
    anti = diagonal & ~main
    out = np.zeros_like(x)
    c = x[1:-1, 1:-1]

    def near(dr, dc):
        return x[1 + dr:x.shape[0] - 1 + dr, 1 + dc:x.shape[1] - 1 + dc]

    lower, upper = c - TIE, c + TIE
    keep = ((along_row[1:-1, 1:-1] & (lower > near(0, -1)) & (upper >= near(0, 1)))
            | (along_column[1:-1, 1:-1] & (lower > near(-1, 0)) & (upper >= near(1, 0)))
            | (main[1:-1, 1:-1] & (lower > near(-1, -1)) & (upper >= near(1, 1)))
            | (anti[1:-1, 1:-1] & (lower > near(-1, 1)) & (upper >= near(1, -1))))
    out[1:-1, 1:-1] = np.where(keep, c, F32(0))
    return out


def gray(path):
    from sarnovix.reading import read_gray8

    return np.asarray(read_gray8(str(path)))


def disc(size=161, radius=55.0):
    rows, cols = np.mgrid[0:size, 0:size]
    centre = (size - 1) / 2
    return ((rows - centre) ** 2 + (cols - centre) ** 2 <= radius ** 2).astype(np.uint8) * 200, centre, radius


@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
def test_the_thin_suppression_is_the_rule_on_photographs(path):
    image = gray(path)
    thin = sarnovix.edges(image, stage="nms", thin=True)
    expected = thin_nms_model(image)
    assert np.array_equal(thin.view(np.uint32), expected.view(np.uint32))
    # The thresholds and hysteresis are those of the default map, on the thinned values.
    expected_edges = np.asarray(sx.hysterisis(sx.from_list(expected), 20, 40)).astype(np.uint8)
    assert np.array_equal(sarnovix.edges(image, thin=True), expected_edges)


@pytest.mark.parametrize("path", PHOTOS, ids=lambda p: p.name)
def test_thin_maps_of_photographs_are_thinner(path):
    default = sarnovix.edges(path)
    thin = sarnovix.edges(path, thin=True)
    assert 0 < np.count_nonzero(thin) < 0.75 * np.count_nonzero(default)


@pytest.mark.parametrize("direction", ["vertical", "horizontal", "diagonal"])
def test_a_step_gives_exactly_one_pixel_across(direction):
    image = np.zeros((40, 40), np.uint8)
    if direction == "vertical":
        image[:, 20:] = 200
    elif direction == "horizontal":
        image[20:, :] = 200
    else:
        image[np.add.outer(np.arange(40), np.arange(40)) >= 40] = 200
    thin = sarnovix.edges(image, thin=True) == 255
    default = sarnovix.edges(image) == 255
    if direction == "horizontal":
        thin, default = thin.T, default.T
    inner = slice(1, -1)  # the map's first and last rows are always 0
    if direction == "diagonal":
        # Along each anti-diagonal line across the step, one pixel.
        counts = [np.count_nonzero(np.diagonal(thin, offset=k)) for k in range(-25, 26)]
        assert counts.count(1) >= 40 and set(counts) <= {0, 1}
    else:
        assert (thin[inner].sum(axis=1) == 1).all()
        assert (default[inner].sum(axis=1) >= 2).all()  # what thin=True is for


@pytest.mark.parametrize("ramp", ["columns", "rows", "diagonal"])
def test_a_ramp_gives_no_edge(ramp):
    r, c = np.mgrid[0:60, 0:60]
    image = {"columns": c * 3, "rows": r * 3, "diagonal": (r + c) * 2}[ramp].astype(np.uint8)
    assert np.count_nonzero(sarnovix.edges(image, thin=True)) == 0
    assert np.count_nonzero(sarnovix.edges(image, thin=True, stage="nms")) == 0
    assert np.count_nonzero(sarnovix.edges(image)) > 0.9 * (image.shape[0] - 6) ** 2


def test_a_two_pixel_ridge_keeps_one_pixel():
    image = np.zeros((30, 30), np.float32)
    image[:, 14:16] = 100.0  # symmetric: the gradient magnitude has a two-wide plateau at its top
    magnitude = sarnovix.edges(image, stage="nms", thin=True)
    assert (np.count_nonzero(magnitude[1:-1], axis=1) == 2).all()  # one on each flank
    both = sarnovix.edges(image, stage="nms")
    assert (np.count_nonzero(both[1:-1], axis=1) >= 4).all()


def test_a_filled_disc_gives_a_closed_outline_on_its_circle():
    image, centre, radius = disc()
    thin = sarnovix.edges(image, thin=True) == 255
    rows, cols = np.nonzero(thin)
    distance = np.hypot(rows + MARGIN - centre, cols + MARGIN - centre)
    assert np.abs(distance - radius).max() <= 1.5
    # Closed: the outside cannot be reached from the centre through 4-neighbours
    # that are not edge pixels, whichever way round.
    reached = np.zeros_like(thin)
    start = int(centre) - MARGIN
    reached[start, start] = True
    while True:
        grown = reached.copy()
        grown[1:] |= reached[:-1]
        grown[:-1] |= reached[1:]
        grown[:, 1:] |= reached[:, :-1]
        grown[:, :-1] |= reached[:, 1:]
        grown &= ~thin
        if np.array_equal(grown, reached):
            break
        reached = grown
    assert not (reached[0].any() or reached[-1].any() or reached[:, 0].any() or reached[:, -1].any())
    # Thin: no more pixels than a 4-connected digital circle has (8 r), where
    # the default keeps a band.
    assert len(rows) <= 8 * radius
    assert np.count_nonzero(sarnovix.edges(image) == 255) > 1.5 * len(rows)


@pytest.mark.parametrize("stage", ["nms", "threshold", "edges"])
def test_thin_maps_are_the_same_on_every_thread_count(stage):
    image = gray(PHOTOS[1])
    one = sarnovix.edges(image, stage=stage, thin=True)
    for threads in (2, 3, 8):
        assert np.array_equal(sarnovix.edges(image, stage=stage, thin=True, threads=threads), one)
    # A float image and blur passes beyond the fused one take the other routes.
    floats = image.astype(np.float32)
    assert np.array_equal(sarnovix.edges(floats, stage=stage, thin=True, threads=4), one)
    two = sarnovix.edges(image, stage=stage, thin=True, blur=2)
    assert np.array_equal(sarnovix.edges(image, stage=stage, thin=True, blur=2, threads=5), two)


@pytest.mark.parametrize("stage", ["blur", "sobel"])
def test_thin_leaves_the_stages_before_the_suppression_alone(stage):
    image = gray(PHOTOS[0])
    assert np.array_equal(sarnovix.edges(image, stage=stage, thin=True), sarnovix.edges(image, stage=stage))


@pytest.mark.parametrize("value", [1, "yes", None])
def test_thin_must_be_a_bool(value):
    with pytest.raises(TypeError, match="thin must be True or False"):
        sarnovix.edges(np.zeros((20, 20)), thin=value)


def test_the_command_line_and_batch_write_the_thin_map(tmp_path):
    from sarnovix import batch

    path = PHOTOS[1]
    expected = sarnovix.edges(path, thin=True)
    one = tmp_path / "one.png"
    r = subprocess.run([sys.executable, "-m", "sarnovix", str(path), "--thin", "--output", str(one)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert f"edge pixels: {np.count_nonzero(expected)} of {expected.size}" in r.stdout
    assert np.array_equal(gray(one), expected)
    results = batch.edges([str(p) for p in PHOTOS], output_dir=str(tmp_path / "many"), jobs=2, thin=True)
    assert all(r.ok for r in results)
    for p, result in zip(PHOTOS, results):
        assert result.edge_pixels == np.count_nonzero(sarnovix.edges(p, thin=True))
        assert np.array_equal(gray(result.output), sarnovix.edges(p, thin=True))
