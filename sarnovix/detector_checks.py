"""The package's checks of a detector run, beyond those of the stage calls
(see sarnovix.detection): each raises ValueError with what is wrong."""
from __future__ import annotations

import math
from typing import Any

from sarnovix.rounding_bounds import LARGEST_VALUE


def check_thresholds(low: float, high: float) -> None:
    for name, value in (("low", low), ("high", high)):
        try:
            nan = math.isnan(value)
        except (TypeError, ValueError, OverflowError):
            continue  # not a number: the engine's argument conversion refuses it
        if nan:
            raise ValueError(f"the threshold {name} is NaN; thresholds must be numbers")


def smallest_side(blur_passes: int, stage: str) -> int:
    """The fewest rows (and columns) of an image whose `stage` map has a pixel."""
    return 4 * blur_passes + (1 if stage == "blur" else 3)


def check_size(rows: int, cols: int, blur_passes: int, stage: str) -> None:
    side = smallest_side(blur_passes, stage)
    if rows < side or cols < side:
        passes = "1 blur pass" if blur_passes == 1 else f"{blur_passes} blur passes"
        raise ValueError(f"a {rows} x {cols} image is too small for the blur ({passes}): the {stage} map "
                         f"needs at least {side} x {side} pixels")


def largest_value(image: Any) -> float:
    """The largest absolute value of a float tensor's elements (NaN skipped, 0 when all are NaN)."""
    import numpy as np

    values = np.asarray(image)
    largest = float(max(np.fmax.reduce(values, axis=None), -np.fmin.reduce(values, axis=None)))
    return 0.0 if math.isnan(largest) else largest


def check_largest(largest: float) -> None:
    if not largest <= LARGEST_VALUE:
        raise ValueError(f"the image holds a value of magnitude {largest:g}; the largest accepted is "
                         f"{LARGEST_VALUE:g}, beyond which the squared gradients overflow single precision")
