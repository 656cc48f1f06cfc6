"""The edge detector on numpy arrays: sarnovix.edges."""
from __future__ import annotations

import os
from typing import Any, Union

import _sarnovix as sx
from sarnovix import detection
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


def colour_floats_of_array(np: Any, image: Any) -> Any:
    """The C-contiguous float32 rows x cols x 3 array of a colour numpy array of
    real numbers, each value rounded to single precision through double."""
    if image.ndim != 3 or image.shape[2] != 3:
        shape = " x ".join(str(n) for n in image.shape) or "a scalar"
        raise ValueError(f"color=True needs an array of rows x cols x 3 (one value per channel), got {shape}")
    if image.dtype.kind not in "biuf":
        raise TypeError(f"image must hold real numbers, not {image.dtype}")
    if image.dtype != np.float32:
        image = image.astype(np.float64).astype(np.float32)
    return np.ascontiguousarray(image)


def _engine_image(np: Any, image: Any, color: bool) -> Any:
    """What the engine reads: the 8-bit pixels of a file or of a uint8 array
    (the array's own memory when it is C-contiguous), or a float tensor; with
    color, their rows x cols x 3 forms."""
    if isinstance(image, sx.Tensor):
        if color and (image.rank != 3 or image.dims[2] != 3):
            raise ValueError(f"color=True needs a Tensor of rows x cols x 3, got dims {image.dims}")
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        from sarnovix.reading import read_color8, read_gray8

        return (read_color8 if color else read_gray8)(image)
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a path, a 2-D numpy array or a Tensor, not {type(image).__name__}")
    if color:
        if image.ndim == 3 and image.shape[2] == 3 and image.dtype == np.uint8 and image.size > 0:
            return image if image.flags.c_contiguous else np.ascontiguousarray(image)
        return colour_floats_of_array(np, image)
    if image.ndim == 2 and image.dtype == np.uint8 and image.size > 0:
        return image if image.flags.c_contiguous else _copy(np, image, np.uint8)
    return tensor_of_array(np, image)


def _check_threads(threads: int) -> None:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be >= 1, got {threads}")


def _check_flag(name: str, value: Any) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")


def edges(image: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", Any], *, blur: int = 1,
          low: float = 20.0, high: float = 40.0, stage: str = "edges", keep_size: bool = False,
          threads: int = 1, thin: bool = False, color: bool = False) -> Any:
    """Run the edge detector up to `stage` and return its map as a numpy array.

    `image` is a path to an image file (str, bytes or a path object, any name
    the file system allows), a two-dimensional numpy array of any
    real dtype and layout (each value rounded to single precision as the
    module rounds Python numbers), or a `_sarnovix.Tensor`. The result is
    uint8 for the "threshold" and "edges" maps (levels 0, 50, 255) and float32
    for "blur", "sobel" and "nms", holding exactly the values of the module's
    stage calls. Each blur pass takes 2 pixels off every side and the Sobel
    stage 1 more; keep_size=True puts the map back at its place in an array of
    the input's size, zeros around it. The engine runs on `threads` threads
    (one: the calling thread; a count above the usable cores runs on as many
    as there are). A C-contiguous uint8 array is read where it lies, and the
    result is an array over the engine's own map.

    thin=True suppresses along each pixel's gradient direction, as Canny's
    detector does, in place of the four lines of non_max_suppression: one-pixel
    outlines, and nothing on a plateau or a ramp (the "nms", "threshold" and
    "edges" maps; the thresholds and hysteresis are unchanged).

    color=True reads a path in colour and takes a rows x cols x 3 array (or
    Tensor): each channel is blurred and differentiated as a gray image, each
    pixel's gradient magnitude is the largest of its channels' (as OpenCV's
    Canny does), and the scaling to 255 and the later stages follow. A gray
    image in three equal channels gives the gray map's bits; regions of one
    brightness and different colours get an edge between them. A colour run
    has no "blur" map.
    """
    np = _numpy()
    check_stage(stage)
    _check_threads(threads)
    _check_flag("thin", thin)
    _check_flag("color", color)
    if color and stage == "blur":
        raise ValueError("color=True has no blur map (each channel is blurred on its own); "
                         "ask for stage 'sobel' or a later one")
    source = _engine_image(np, image, color)
    result = detection.detect(source, blur, low, high, stage, threads, keep_size=keep_size,
                              as_bytes=stage in LEVEL_STAGES, thin=thin, color=color)
    return np.asarray(result)
