"""Writing tensors as 8-bit grayscale image files (PGM always, PNG with Pillow)."""
from __future__ import annotations

import array
import os

import _sarnovix as sx


def to_gray_bytes(t: "sx.Tensor") -> bytes:
    """Row-major 8-bit pixels of a rank-2 tensor: clamped to 0..255, truncated, NaN as 0."""
    if t.rank != 2:
        raise ValueError(f"expected a rank-2 tensor (an image), got rank {t.rank}")
    try:
        import numpy as np
    except ImportError:
        values = array.array("f", memoryview(t).cast("B"))
        return bytes(0 if v != v else int(min(max(v, 0.0), 255.0)) for v in values)
    a = np.nan_to_num(np.asarray(t), nan=0.0, posinf=255.0, neginf=0.0)
    return np.clip(a, 0.0, 255.0).astype(np.uint8).tobytes()


def count_value(t: "sx.Tensor", value: float) -> int:
    """How many elements of `t` equal `value`."""
    try:
        import numpy as np
    except ImportError:
        return sum(1 for v in memoryview(t).cast("B").cast("f") if v == value)
    return int(np.count_nonzero(np.asarray(t) == value))


def write_image(t: "sx.Tensor", path: str) -> None:
    """Write a rank-2 tensor as an 8-bit grayscale image; the format follows the suffix."""
    rows, cols = t.dims if t.rank == 2 else (0, 0)
    pixels = to_gray_bytes(t)
    suffix = os.path.splitext(path)[1].lower()
    if suffix in (".pgm", ".pnm"):
        with open(path, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (cols, rows))
            f.write(pixels)
    elif suffix == ".png":
        try:
            from PIL import Image
        except ImportError:
            raise RuntimeError("writing PNG needs Pillow: pip install 'sarnovix[png]' "
                               "(or write a .pgm file)") from None
        if rows == 0 or cols == 0:
            raise ValueError("cannot write an image with no pixels")
        Image.frombytes("L", (cols, rows), pixels).save(path)
    else:
        raise ValueError(f"unsupported output format {suffix or path!r}: use .png or .pgm")
