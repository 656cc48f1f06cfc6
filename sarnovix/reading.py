"""Reading an image file, with the reason when it cannot be read.

`_sarnovix.imread` says "read_gray: No image data" for every file OpenCV does
not decode. The checks here tell the user which case it was, and keep files
that are not regular files (a pipe would block the reader) away from OpenCV.
"""
from __future__ import annotations

import contextlib
import os
import stat
from typing import Any, Callable, ContextManager, Optional, Tuple

from sarnovix import _codecs
from sarnovix.native_output import native_output_silenced


class UnreadableImage(OSError):
    """The file cannot be read as an image; the message says why. An OSError,
    as for any other file that cannot be read."""


def _problem_before_reading(path: str) -> Optional[str]:
    if path == "":
        return "the path is empty"
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return "no such file (a broken symbolic link)" if os.path.islink(path) else "no such file"
    except NotADirectoryError:
        return "no such file (a part of the path is not a folder)"
    except PermissionError:
        return "permission denied (a folder on the path cannot be searched)"
    except OSError as e:
        return e.strerror or str(e)
    if stat.S_ISDIR(info.st_mode):
        return "is a folder, not an image file"
    if not stat.S_ISREG(info.st_mode):
        return "not a regular file"
    if info.st_size == 0:
        return "the file is empty"
    try:
        with open(path, "rb"):
            pass
    except PermissionError:
        return "permission denied"
    except OSError as e:
        return e.strerror or str(e)
    return None


def read_gray8(path: str, *, quiet: bool = False) -> memoryview:
    """The image at `path` as its 8-bit grayscale pixels, a (rows, cols) memoryview:
    the values _sarnovix.imread gives as floats. UnreadableImage says why not.

    With quiet=True the decoders' own warnings on standard error are not written.
    """
    pixels, rows, cols = _read(path, quiet, _codecs.read_gray8)
    return memoryview(pixels).cast("B", (rows, cols))


def image_size(image: Any) -> Tuple[int, int]:
    """(rows, cols) of a two-dimensional buffer: pixels read here, an engine map, a tensor."""
    shape = memoryview(image).shape
    if shape is None or len(shape) != 2:
        raise ValueError("expected a two-dimensional image")
    return shape[0], shape[1]


def _read(path: str, quiet: bool, reader: Callable[[str], Any]) -> Any:
    problem = _problem_before_reading(path)
    if problem:
        raise UnreadableImage(problem)
    silenced: ContextManager[None] = native_output_silenced(2) if quiet else contextlib.nullcontext()
    try:
        with silenced:
            return reader(path)
    except RuntimeError as e:
        try:
            known = _codecs.can_decode(path)
        except RuntimeError:
            known = False
        if not known:
            raise UnreadableImage(f"not an image format OpenCV can read ({e})") from None
        raise UnreadableImage(f"damaged or truncated image data ({e})") from None
