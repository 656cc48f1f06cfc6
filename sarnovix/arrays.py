"""The edge detector on numpy arrays: sarnovix.edges."""
from __future__ import annotations

import os
from typing import Any, Optional, Tuple, Union

import _sarnovix as sx
from sarnovix.pipeline import STAGES, edge_bytes, engine_available, final_stage, final_stage_arguments

# Element formats the module's buffer conversion reads itself (native byte order).
_DIRECT = frozenset("bhilqBHILQfd?")

# The maps of these stages hold only the levels 0, 50 and 255.
_LEVEL_STAGES = ("threshold", "edges")


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError("sarnovix.edges needs numpy: pip install 'sarnovix[numpy]'") from None
    return numpy


def _as_tensor(np: Any, image: Any) -> "sx.Tensor":
    if isinstance(image, sx.Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        from sarnovix.reading import read_image

        return read_image(os.fsdecode(image))
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a path, a 2-D numpy array or a Tensor, not {type(image).__name__}")
    if image.ndim != 2:
        raise ValueError(f"image must be two-dimensional, got an array of {image.ndim} dimensions")
    kind = image.dtype.kind
    if kind not in "biuf":
        raise TypeError(f"image must hold real numbers, not {image.dtype}")
    if image.dtype.char not in _DIRECT or not image.dtype.isnative:
        # float16 and extended precision go through double, as every other value does.
        image = image.astype(np.float64)
    return sx.from_list(image)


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
    the input's size, zeros around it. threads > 1 runs the multi-core engine.
    """
    np = _numpy()
    if stage not in STAGES:
        raise ValueError(f"unknown stage {stage!r}; choose one of {', '.join(STAGES)}")
    pixels = _gray8_pixels(np, image) if stage == "edges" and engine_available() else None
    if pixels is not None:
        # From the 8-bit pixels straight to the edge map in bytes: the same bits
        # as the stages on their float image, without it or the float map.
        data, rows, cols = pixels
        final_stage_arguments(stage, threads)
        mapped, map_rows, map_cols = edge_bytes(data, rows, cols, blur, low, high, threads)
        out = np.frombuffer(mapped, np.uint8).reshape(map_rows, map_cols).copy()
        return _placed(np, out, rows, cols) if keep_size else out
    tensor = _as_tensor(np, image)
    result = final_stage(tensor, blur, low, high, stage, threads)
    values = np.asarray(result)
    if stage in _LEVEL_STAGES:
        out = values.astype(np.uint8)
        if not np.array_equal(out, values):  # the levels are bytes; anything else is a fault
            raise RuntimeError(f"the {stage} map holds values other than its levels")
    else:
        out = values.copy()
    if not keep_size:
        return out
    rows, cols = tensor.dims
    return _placed(np, out, rows, cols)


def _placed(np: Any, out: Any, rows: int, cols: int) -> Any:
    """`out` in the middle of a zero array of rows x cols."""
    margin = (rows - out.shape[0]) // 2
    full = np.zeros((rows, cols), dtype=out.dtype)
    full[margin:margin + out.shape[0], margin:margin + out.shape[1]] = out
    return full


def _gray8_pixels(np: Any, image: Any) -> Optional[Tuple[bytes, int, int]]:
    """(pixels, rows, cols) of an image file or a 2-D uint8 array, or None for other images."""
    if isinstance(image, (str, bytes, os.PathLike)):
        from sarnovix.reading import read_gray8

        return read_gray8(os.fsdecode(image))
    if isinstance(image, np.ndarray) and image.ndim == 2 and image.dtype == np.uint8 and image.size > 0:
        rows, cols = image.shape
        return np.ascontiguousarray(image).tobytes(), rows, cols
    return None
