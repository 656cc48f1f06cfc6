"""The edge detector on numpy arrays: sarnovix.edges."""
from __future__ import annotations

import os
from typing import Any, Union

import _sarnovix as sx
from sarnovix import _engine
from sarnovix.pipeline import LEVEL_STAGES, check_stage

# Element formats the module's buffer conversion reads itself (native byte order).
_DIRECT = frozenset("bhilqBHILQfd?")

# Bytes an array copy makes at a time: a few milliseconds even through a strided
# view (a Fortran-order array), so that Ctrl-C, whose handler runs between the
# pieces, is answered at once. numpy copies a whole array in one call, which
# for a 16384 x 16384 array in Fortran order takes seconds.
_COPY_BYTES = 1 << 20


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError("sarnovix.edges needs numpy: pip install 'sarnovix[numpy]'") from None
    return numpy


def _copy(np: Any, image: Any, dtype: Any) -> Any:
    """A C-contiguous copy of the two-dimensional array `image` as `dtype` (as
    numpy's astype makes it), a few rows at a time."""
    out = np.empty(image.shape, dtype=dtype)
    row_bytes = max(1, image.shape[1] * max(image.itemsize, out.itemsize))
    step = max(1, _COPY_BYTES // row_bytes)
    for start in range(0, image.shape[0], step):
        out[start:start + step] = image[start:start + step]
    return out


def tensor_of_array(np: Any, image: Any) -> "sx.Tensor":
    """The float tensor of a 2-D numpy array of real numbers, each value rounded
    to single precision as the module rounds Python numbers."""
    if image.ndim != 2:
        raise ValueError(f"image must be two-dimensional, got an array of {image.ndim} dimensions")
    if image.dtype.kind not in "biuf":
        raise TypeError(f"image must hold real numbers, not {image.dtype}")
    if image.dtype.char not in _DIRECT or not image.dtype.isnative:
        # float16 and extended precision go through double, as every other value does.
        image = _copy(np, image, np.float64)
    return sx.from_list(image)


def _engine_image(np: Any, image: Any) -> Any:
    """What the engine reads: the 8-bit pixels of a file or of a uint8 array
    (the array's own memory when it is C-contiguous), or a float tensor."""
    if isinstance(image, sx.Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        from sarnovix.reading import read_gray8

        return read_gray8(os.fsdecode(image))
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a path, a 2-D numpy array or a Tensor, not {type(image).__name__}")
    if image.ndim == 2 and image.dtype == np.uint8 and image.size > 0:
        return image if image.flags.c_contiguous else _copy(np, image, np.uint8)
    return tensor_of_array(np, image)


def _check_threads(threads: int) -> None:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be >= 1, got {threads}")


def edges(image: Union[str, "os.PathLike[str]", Any], *, blur: int = 1, low: float = 20.0, high: float = 40.0,
          stage: str = "edges", keep_size: bool = False, threads: int = 1) -> Any:
    """Run the edge detector up to `stage` and return its map as a numpy array.

    `image` is a path to an image file, a two-dimensional numpy array of any
    real dtype and layout (each value rounded to single precision as the
    module rounds Python numbers), or a `_sarnovix.Tensor`. The result is
    uint8 for the "threshold" and "edges" maps (levels 0, 50, 255) and float32
    for "blur", "sobel" and "nms", holding exactly the values of the module's
    stage calls. Each blur pass takes 2 pixels off every side and the Sobel
    stage 1 more; keep_size=True puts the map back at its place in an array of
    the input's size, zeros around it. The engine runs on `threads` threads
    (one: the calling thread). A C-contiguous uint8 array is read where it
    lies, and the result is an array over the engine's own map.
    """
    np = _numpy()
    check_stage(stage)
    _check_threads(threads)
    source = _engine_image(np, image)
    result = _engine.detect(source, blur, low, high, stage, threads, keep_size=keep_size,
                            as_bytes=stage in LEVEL_STAGES)
    return np.asarray(result)
