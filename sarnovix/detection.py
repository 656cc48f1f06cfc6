"""The engine's detector as every route of the package runs it: with the
package's checks before it starts and its answer for flat images.

Beyond the checks of the stage calls (which the engine makes), a run is
refused when it could only give a meaningless map:

- a NaN threshold (ValueError naming it);
- an image too small to leave any pixel of the stage's map (ValueError naming
  the smallest size for that blur);
- for the stages past the blur, pixel values above
  rounding_bounds.LARGEST_VALUE in magnitude, infinities included, at which
  the squared gradients overflow (ValueError naming the largest value accepted).

And an image whose largest Sobel magnitude is within rounding_bounds.flat_bound
has no real gradient: its sobel, nms, threshold and edges maps are all zeros,
where the stage calls give NaN (a zero maximum) or the rounding residue scaled
to 255.
"""
from __future__ import annotations

import math
from typing import Any

import _sarnovix as sx
from sarnovix import _engine
from sarnovix.cores import usable_cores
from sarnovix.detector_checks import check_largest, check_size, check_thresholds, largest_value
from sarnovix.rounding_bounds import flat_bound_single

# The largest absolute value of 8-bit pixels: the bound used for them, without reading them.
_LARGEST_BYTE = 255.0


def detect(image: Any, blur_passes: int, low: float, high: float, stage: str, threads: int, *,
           keep_size: bool = False, as_bytes: bool = False, thin: bool = False, color: bool = False) -> Any:
    """_engine.detect on a Tensor or a buffer of 8-bit pixels (with color, of
    rows x cols x 3 bytes or float32), with the package's checks and flat rule
    (see above). A colour image's bound is that of its largest value over all
    channels, which bounds each channel's magnitudes and so their largest.
    More threads than the usable cores are capped to them: the bits are the
    same on any count, and each thread is a native one started for the run."""
    check_thresholds(low, high)
    if isinstance(image, sx.Tensor):
        dims = list(image.dims)
        floats = True
    else:
        view = memoryview(image)
        dims = list(view.shape or ())
        floats = view.format not in ("B", "b", "c")
    shaped = (len(dims) == 3 and dims[2] == 3) if color else len(dims) == 2
    flat_below = -math.inf
    # What the engine refuses with the stage calls' messages (blur passes, rank) it refuses first.
    if shaped and isinstance(blur_passes, int) and blur_passes >= 1:
        check_size(dims[0], dims[1], blur_passes, stage)
        largest = largest_value(image) if floats else _LARGEST_BYTE
        if stage != "blur":  # the blur's sums stay finite far beyond; magnitudes are made past it
            check_largest(largest)
        flat_below = flat_bound_single(largest, blur_passes)
    if isinstance(threads, int) and not isinstance(threads, bool):
        threads = min(threads, usable_cores())
    return _engine.detect(image, blur_passes, low, high, stage, threads, keep_size=keep_size, as_bytes=as_bytes,
                          thin=thin, color=color, flat_below=flat_below)
