"""Image files of tensors: 8-bit grayscale, written losslessly through OpenCV.

Edge and threshold maps hold integers 0..255 and are written exactly: a value
that is not such an integer is refused rather than changed. Maps of the other
stages are clamped to 0..255 and truncated (NaN as 0) when asked to.
"""
from __future__ import annotations

import array
import os
from typing import Any, Optional

import _sarnovix as sx
from sarnovix import _codecs
from sarnovix.reading import image_size

# Formats by the name --format takes; each writes the pixels without loss.
FORMATS = {"png": ".png", "pgm": ".pgm", "tiff": ".tiff", "tif": ".tif", "webp": ".webp", "bmp": ".bmp"}


def format_refusal(path: str) -> Optional[str]:
    """Why `path` cannot be written as an image (by its suffix), or None when it can."""
    suffix = os.path.splitext(path)[1].lower()
    if not suffix:
        return f"no file suffix to choose the format by (use one of {', '.join(_codecs.lossless_suffixes())})"
    refusal: Optional[str] = _codecs.refusal(suffix)
    return refusal


def _float_image(image: Any) -> Any:
    """A rank-2 tensor, or a 2-D numpy array of real numbers, as what gray8 reads:
    the tensor, or the array's own float32 memory, or else its float tensor (each
    value rounded to single precision as the module rounds Python numbers)."""
    if isinstance(image, sx.Tensor):
        if image.rank != 2:
            raise ValueError(f"expected a rank-2 tensor (an image), got rank {image.rank}")
        return image
    import numpy as np

    from sarnovix.arrays import tensor_of_array

    if not isinstance(image, np.ndarray):
        raise TypeError(f"expected a Tensor or a numpy array, not {type(image).__name__}")
    if image.ndim == 2 and image.dtype == np.float32 and image.dtype.isnative:
        return image
    return tensor_of_array(np, image)


def to_gray_bytes(image: Any, *, clamp: bool = True) -> bytes:
    """Row-major 8-bit pixels of a rank-2 tensor or a 2-D numpy array: the one rule
    by which a map becomes file pixels (sarnovix._codecs.gray8; the engine's maps
    as bytes follow it too).

    With clamp=True values are clamped to 0..255 and truncated, NaN as 0; with
    clamp=False every value must be an integer 0..255 (ValueError otherwise).
    """
    pixels: bytes = _codecs.gray8(_float_image(image), clamp=clamp)
    return pixels


def count_value(t: "sx.Tensor", value: float) -> int:
    """How many elements of `t` equal `value`."""
    try:
        import numpy as np
    except ImportError:
        return array.array("f", memoryview(t).cast("B")).count(value)
    return int(np.count_nonzero(np.asarray(t) == value))


def encode_image(pixels: Any, rows: int, cols: int, path: str) -> bytes:
    """The contents of the image file `path` (format by its suffix) holding these pixels."""
    refusal = format_refusal(path)
    if refusal:
        raise ValueError(refusal)
    data: bytes = _codecs.encode(pixels, rows, cols, os.path.splitext(path)[1].lower())
    return data


class ImageWriteError(Exception):
    """The file could not be written; the message says why."""


def write_pixels(pixels: Any, rows: int, cols: int, path: str) -> None:
    """Write rows x cols 8-bit pixels as the image file `path`; ImageWriteError says why not."""
    try:
        data = encode_image(pixels, rows, cols, path)
        with open(path, "wb") as f:
            f.write(data)
    except OSError as e:
        raise ImageWriteError(e.strerror or str(e)) from None
    except (RuntimeError, ValueError) as e:
        raise ImageWriteError(str(e)) from None


def write_image(image: Any, path: str, *, clamp: bool = False) -> None:
    """Write a rank-2 tensor or a 2-D numpy array as an 8-bit grayscale image; the
    format follows the suffix.

    Without clamp every value must be an integer 0..255, as in edge and
    threshold maps, and the file holds exactly those values.
    """
    source = _float_image(image)
    rows, cols = image_size(source)
    data = encode_image(_codecs.gray8(source, clamp=clamp), rows, cols, path)
    with open(path, "wb") as f:
        f.write(data)
