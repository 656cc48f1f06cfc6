"""Images shared by the edge-detection tests: seeded random arrays and the sample photographs."""
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
from tensor_arrays import to_array, to_tensor

DATA = Path(__file__).resolve().parents[2] / "data"

# Each kind is 40 x 50: plain values, small integers (ties and plateaus everywhere), and
# values strewn with NaN, or with NaN, +inf and -inf.
RANDOM_KINDS = ["finite", "ties", "nan", "inf_nan"]


def random_array(kind, rows=40, cols=50):
    rng = np.random.default_rng(RANDOM_KINDS.index(kind) + 1)
    if kind == "ties":
        return rng.integers(0, 4, size=(rows, cols)).astype(np.float32)
    array = rng.uniform(-300.0, 300.0, size=(rows, cols)).astype(np.float32)
    specials = [np.nan] if kind == "nan" else [np.nan, np.inf, -np.inf] if kind == "inf_nan" else []
    for value in specials:
        array[rng.random((rows, cols)) < 0.02] = value
    return array


@pytest.fixture(params=RANDOM_KINDS)
def random_image(request):
    """(array, tensor) holding the same values."""
    array = random_array(request.param)
    return array, to_tensor(array)


class PhotoStages:
    """A photograph and its native pipeline, each stage computed once and read back once."""

    STEPS = {
        "blurred": ("image", sx.gaussian_blur),
        "magnitude": ("blurred", sx.sobel_operator),
        "thinned": ("magnitude", sx.non_max_suppression),
    }

    def __init__(self, name):
        self.name = name
        self._tensors = {"image": sx.imread(str(DATA / name))}
        self._arrays = {}

    def tensor(self, stage):
        if stage not in self._tensors:
            source, step = self.STEPS[stage]
            self._tensors[stage] = step(self.tensor(source))
        return self._tensors[stage]

    def array(self, stage):
        if stage not in self._arrays:
            self._arrays[stage] = to_array(self.tensor(stage))
        return self._arrays[stage]


@pytest.fixture(scope="session", params=["coins.png", "chelsea.png"])
def photo(request):
    return PhotoStages(request.param)
