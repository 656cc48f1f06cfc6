"""Reading an image file, with the reason when it cannot be read.

`_sarnovix.imread` says "read_gray: No image data" for every file OpenCV does
not decode. The checks here tell the user which case it was, and keep files
that are not regular files (a pipe would block the reader) away from OpenCV.
"""
from __future__ import annotations

import contextlib
import os
import stat
from typing import Any, Callable, ContextManager, Optional, Tuple, Union

from sarnovix import _codecs
from sarnovix.native_output import native_output_silenced


class UnreadableImage(Exception):
    """The file cannot be read as an image; the message says why."""


def _problem_before_reading(path: str) -> Optional[str]:
    if path == "":
        return "the path is empty"
    if "\0" in path:
        return "the path contains a NUL character"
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


def read_gray8(path: "Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]", *,
               quiet: bool = False) -> memoryview:
    """The image at `path` as its 8-bit grayscale pixels, a (rows, cols) memoryview:
    the values _sarnovix.imread gives as floats. UnreadableImage says why not.

    `path` is any name the file system allows: str (undecodable bytes as
    os.fsdecode gives them), bytes or a path object. With quiet=True the
    decoders' own warnings on standard error are not written.
    """
    pixels, rows, cols = _read(os.fsdecode(path), quiet, _codecs.read_gray8)
    return memoryview(pixels).cast("B", (rows, cols))


def read_color8(path: "Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]", *,
                quiet: bool = False) -> memoryview:
    """The image at `path` in colour, a (rows, cols, 3) memoryview of 8-bit blue,
    green and red, read through the reader of read_gray8 with the same checks,
    pixel budget and reasons (and the same kinds of path). A gray file gives
    three equal channels."""
    pixels, rows, cols = _read(os.fsdecode(path), quiet, _codecs.read_color8)
    return memoryview(pixels).cast("B", (rows, cols, 3))


def image_size(image: Any) -> Tuple[int, int]:
    """(rows, cols) of a two-dimensional buffer: pixels read here, an engine map, a
    tensor; or of a (rows, cols, 3) colour image read here."""
    shape = memoryview(image).shape
    if shape is None or not (len(shape) == 2 or (len(shape) == 3 and shape[2] == 3)):
        raise ValueError("expected a two-dimensional image")
    return shape[0], shape[1]


def _read(path: str, quiet: bool, reader: Callable[[bytes], Any]) -> Any:
    problem = _problem_before_reading(path)
    if problem:
        raise UnreadableImage(problem)
    # The native readers take the name's own bytes, whatever its encoding.
    name = os.fsencode(path)
    silenced: ContextManager[None] = native_output_silenced(2) if quiet else contextlib.nullcontext()
    try:
        with silenced:
            return reader(name)
    except RuntimeError as e:
        try:
            known = _codecs.can_decode(name)
        except RuntimeError:
            known = False
        if not known:
            raise UnreadableImage(f"not an image format OpenCV can read ({e})") from None
        raise UnreadableImage(f"damaged or truncated image data ({e})") from None


# The most that is read from a pipe for one image: far more than any image file
# within the default pixel budget takes, and bounded, since a pipe, unlike a
# file, says nothing of its size before it is read.
STREAM_LIMIT = 1 << 30


def read_gray8_stream(fd: int, *, quiet: bool = False, limit: int = STREAM_LIMIT,
                      color: bool = False) -> memoryview:
    """The image whose file bytes are read from the descriptor `fd` (standard
    input) to its end, as read_gray8 gives a file's: decoded the same way, with
    the same pixel budget (color=True: in colour, as read_color8 gives it).
    UnreadableImage says why not."""
    if os.isatty(fd):
        raise UnreadableImage("standard input is a terminal; pipe an image file into it")
    chunks = []
    size = 0
    while True:
        try:
            chunk = os.read(fd, 1 << 20)
        except OSError as e:
            raise UnreadableImage(e.strerror or str(e)) from None
        if not chunk:
            break
        size += len(chunk)
        if size > limit:
            raise UnreadableImage(f"more than {limit >> 20} MiB of data; an image this large must come from a file")
        chunks.append(chunk)
    if size == 0:
        raise UnreadableImage("no data (an empty input)")
    data = b"".join(chunks)
    del chunks
    silenced: ContextManager[None] = native_output_silenced(2) if quiet else contextlib.nullcontext()
    try:
        with silenced:
            pixels, rows, cols = (_codecs.decode_color8 if color else _codecs.decode_gray8)(data)
    except RuntimeError as e:
        if str(e) == "read_gray: No image data":
            raise UnreadableImage(f"not an image OpenCV can read, or damaged or truncated ({e})") from None
        raise UnreadableImage(str(e)) from None
    except MemoryError:
        raise UnreadableImage("not enough memory for the image") from None
    return memoryview(pixels).cast("B", (rows, cols, 3) if color else (rows, cols))
