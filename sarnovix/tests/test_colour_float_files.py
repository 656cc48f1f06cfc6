"""Colour Radiance (.hdr) and PFM files, which OpenCV 4.6 decodes to three 8-bit
channels even when asked for gray: every route reads them as one gray channel,
OpenCV's BGR-to-gray conversion of those channels."""
import subprocess
import sys

import cv2
import numpy as np
import pytest

import _sarnovix as sx
import sarnovix
from sarnovix import batch

ROWS, COLS = 40, 48


def colour_pixels():
    """BGR bytes: smooth colour ramps with a bright square, so the maps have edges."""
    r, c = np.mgrid[0:ROWS, 0:COLS]
    bgr = np.stack([c * 5, r * 6, (r + c) * 2], axis=-1) % 256
    bgr[10:30, 12:36] = [250, 30, 200]
    return bgr.astype(np.uint8)


def write_pfm(path, bgr):
    # Colour PFM by hand: "PF", the size, a negative scale for little-endian
    # floats, then RGB rows from the bottom up. Whole numbers, so that OpenCV's
    # conversion to 8 bits keeps each one.
    rgb = bgr[::-1, :, ::-1].astype("<f4")
    path.write_bytes(b"PF\n%d %d\n-1.0\n" % (COLS, ROWS) + rgb.tobytes())
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)


def write_hdr(path, bgr):
    assert cv2.imwrite(str(path), bgr.astype(np.float32) / 255.0)
    # The 8-bit channels OpenCV decodes from the file, and their gray conversion.
    return cv2.cvtColor(cv2.imread(str(path), cv2.IMREAD_COLOR), cv2.COLOR_BGR2GRAY)


WRITERS = {"hdr": write_hdr, "pfm": write_pfm}


@pytest.fixture(params=sorted(WRITERS))
def colour_file(request, tmp_path):
    path = tmp_path / f"colour.{request.param}"
    gray = WRITERS[request.param](path, colour_pixels())
    assert gray.shape == (ROWS, COLS) and len(np.unique(gray)) > 20
    return path, gray


def test_imread_gives_the_gray_conversion(colour_file):
    path, gray = colour_file
    image = np.asarray(sx.imread(str(path)))
    assert image.shape == (ROWS, COLS)
    assert np.array_equal(image, gray.astype(np.float32))


@pytest.mark.parametrize("stage", ["blur", "nms", "threshold", "edges"])
def test_edges_of_the_file_are_those_of_its_gray_pixels(colour_file, stage):
    path, gray = colour_file
    got = sarnovix.edges(str(path), stage=stage)
    assert np.array_equal(got, sarnovix.edges(gray, stage=stage))
    assert got.shape == ((ROWS - 6, COLS - 6) if stage != "blur" else (ROWS - 4, COLS - 4))


def read_pgm(path):
    magic, size, maxval, pixels = path.read_bytes().split(b"\n", 3)
    cols, rows = map(int, size.split())
    return np.frombuffer(pixels, np.uint8).reshape(rows, cols)


def test_single_file_command_and_batch_write_the_map_of_the_gray_pixels(colour_file, tmp_path):
    path, gray = colour_file
    expected = sarnovix.edges(gray)
    assert 0 < np.count_nonzero(expected == 255) < expected.size
    one = tmp_path / "one.pgm"
    done = subprocess.run([sys.executable, "-m", "sarnovix", str(path), "-o", str(one)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(read_pgm(one), expected)
    # Batch: the file beside a copy of itself under another name.
    twin = tmp_path / f"twin{path.suffix}"
    twin.write_bytes(path.read_bytes())
    results = batch.edges([str(path), str(twin)], output_dir=str(tmp_path / "out"), format="pgm", jobs=2)
    assert [r.error for r in results] == [None, None]
    for r in results:
        assert np.array_equal(read_pgm(tmp_path / "out" / (r.path.rsplit("/", 1)[1].split(".")[0] + ".pgm")),
                              expected)
        assert r.edge_pixels == np.count_nonzero(expected == 255)
