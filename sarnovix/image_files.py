"""Image files of tensors: 8-bit grayscale, written losslessly through OpenCV.

Edge and threshold maps hold integers 0..255 and are written exactly: a value
that is not such an integer is refused rather than changed. Maps of the other
stages are clamped to 0..255 and truncated (NaN as 0) when asked to.
"""
from __future__ import annotations

import array
import os
import secrets
import stat
from typing import Any, Optional, Tuple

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
    if not suffix.isascii():  # no format's suffix is; a name's undecodable bytes are not text for the codecs
        return f"unsupported image format {suffix!r} (lossless formats: {', '.join(_codecs.lossless_suffixes())})"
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


class ImageWriteError(OSError):
    """The file could not be written; the message says why."""


def special_file_refusal(mode: int) -> Optional[str]:
    """Why a file of this mode (from lstat) may not be replaced by an image, or None."""
    if stat.S_ISDIR(mode):
        return "it is a folder"
    if stat.S_ISFIFO(mode):
        return "it is a FIFO (named pipe)"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "it is a device"
    if stat.S_ISSOCK(mode):
        return "it is a socket"
    return None


# Temporary files are named .<start of the name>.<pid>.<random>.part, beside the file they become.
_TEMPORARY_SUFFIX = ".part"
_NAME_START = 64  # characters of the name kept in a temporary name, well within NAME_MAX


def temporary_prefix(path: str, pid: int) -> str:
    """How the names of process `pid`'s temporary files for `path` begin (in its folder)."""
    return f".{os.path.basename(path)[:_NAME_START]}.{pid}."


def remove_temporary_files(path: str, pid: int) -> None:
    """Removes what process `pid` left of its writes of `path` (a process that died mid-write)."""
    folder = os.path.dirname(path) or "."
    prefix = temporary_prefix(path, pid)
    try:
        names = [n for n in os.listdir(folder) if n.startswith(prefix) and n.endswith(_TEMPORARY_SUFFIX)]
    except OSError:
        return
    for name in names:
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass


_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


def _create_temporary(directory: int, prefix: str) -> Tuple[str, int]:
    """A new file in the folder `directory`, its name beginning with `prefix`: (name, descriptor)."""
    while True:
        name = f"{prefix}{secrets.token_hex(6)}{_TEMPORARY_SUFFIX}"
        try:
            return name, os.open(name, _CREATE, 0o666, dir_fd=directory)
        except FileExistsError:
            continue


def replace_file(path: str, data: bytes) -> None:
    """Make `path` a new regular file holding `data`, or leave it as it was.

    The data goes to a new temporary file in the same folder (created
    exclusively, never through a link), which then replaces the path by a
    rename: a symbolic link at the path is replaced, never followed, so no
    other file is ever written; a failed write (a full disk, a signal) leaves
    the earlier file and no partial one. A folder, FIFO, device or socket at
    the path is refused with ImageWriteError; other failures raise OSError.
    """
    folder, name = os.path.split(path)
    if not name:
        raise ImageWriteError(f"no file name in {path!r}")
    directory = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            existing: Optional[os.stat_result] = os.stat(name, dir_fd=directory, follow_symlinks=False)
        except FileNotFoundError:
            existing = None
        if existing is not None:
            refusal = special_file_refusal(existing.st_mode)
            if refusal:
                raise ImageWriteError(refusal)
        temporary, fd = _create_temporary(directory, temporary_prefix(name, os.getpid()))
        try:
            try:
                with memoryview(data) as view:
                    written = 0
                    while written < len(view):
                        written += os.write(fd, view[written:])
                if existing is not None and stat.S_ISREG(existing.st_mode):
                    os.fchmod(fd, existing.st_mode & 0o777)
            finally:
                os.close(fd)
            os.replace(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
        except BaseException:
            try:
                os.unlink(temporary, dir_fd=directory)
            except OSError:
                pass
            raise
    finally:
        os.close(directory)


def write_pixels(pixels: Any, rows: int, cols: int, path: str) -> None:
    """Write rows x cols 8-bit pixels as the image file `path` (see replace_file);
    ImageWriteError says why not."""
    try:
        data = encode_image(pixels, rows, cols, path)
        replace_file(path, data)
    except ImageWriteError:
        raise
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
    replace_file(os.fspath(path), data)
