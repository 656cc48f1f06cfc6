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


class UnreadableImage(OSError):
    """The file cannot be read as an image; the message says why. An OSError,
    as for any other file that cannot be read."""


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


def _netpbm_maxval(head: bytes, fields: int) -> int:
    """The number after the `fields` header numbers of a Netpbm header ('#' comments skipped)."""
    tokens = []
    for line in head[2:].split(b"\n"):
        tokens += line.split(b"#", 1)[0].split()
        if len(tokens) > fields:
            break
    try:
        return int(tokens[fields])
    except (IndexError, ValueError):
        return 255


def _pam_maxval(head: bytes) -> int:
    tokens = head.split()
    try:
        return int(tokens[tokens.index(b"MAXVAL") + 1])
    except (ValueError, IndexError):
        return 255


def _tiff_bits(f: Any, head: bytes) -> int:
    import struct

    order = "<" if head[:2] == b"II" else ">"
    try:
        if struct.unpack(order + "H", head[2:4])[0] != 42:
            return 8  # BigTIFF: not looked into
        f.seek(struct.unpack(order + "I", head[4:8])[0])
        (count,) = struct.unpack(order + "H", f.read(2))
        for _ in range(min(count, 4096)):
            tag, kind, n, value = struct.unpack(order + "HHI4s", f.read(12))
            if tag == 258:
                if n * 2 > 4:
                    f.seek(struct.unpack(order + "I", value)[0])
                    value = f.read(2)
                return int(struct.unpack(order + "H", value[:2])[0]) if kind == 3 else 8
    except (struct.error, OSError, ValueError, OverflowError):
        pass
    return 8


def bits_per_sample(path: str) -> int:
    """The bits of each sample that the header of the image file at `path`
    declares (PNG, Netpbm, PAM and TIFF; 8 for any other file). Every file is
    read as 8-bit pixels, as OpenCV's grayscale flag reads it; the command line
    says so when it reads a deeper one."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
            if head[:8] == b"\x89PNG\r\n\x1a\n" and len(head) > 24:
                return head[24]
            if head[:1] == b"P" and head[1:2] in (b"2", b"3", b"5", b"6"):
                return 16 if _netpbm_maxval(head, 2) > 255 else 8
            if head[:3] in (b"P7\n", b"P7\r", b"P7 "):
                return 16 if _pam_maxval(head) > 255 else 8
            if head[:4] in (b"II*\0", b"MM\0*"):
                return _tiff_bits(f, head)
    except OSError:
        pass
    return 8
