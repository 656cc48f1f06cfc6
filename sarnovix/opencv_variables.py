"""OpenCV's environment variables that the package checks before OpenCV loads.

OpenCV reads OPENCV_IO_MAX_IMAGE_PIXELS as its image library is loaded (with the
native module), and a value it cannot parse ends the process there with an
uncaught C++ exception (SIGABRT). This module tells such values apart by
OpenCV's own rule, without loading OpenCV: decimal digits, optionally followed
by KB, Kb, kb, MB, Mb or mb (times 1024 or 1024 * 1024), at most 2^64 - 1 in
all. A value OpenCV would wrap around past 2^64 - 1 is refused as well.
"""
from __future__ import annotations

import re
from typing import Mapping, Optional

PIXELS_VARIABLE = "OPENCV_IO_MAX_IMAGE_PIXELS"

_FORM = re.compile(r"([0-9]+)(KB|Kb|kb|MB|Mb|mb)?")
_SCALE = {None: 1, "KB": 1 << 10, "Kb": 1 << 10, "kb": 1 << 10, "MB": 1 << 20, "Mb": 1 << 20, "mb": 1 << 20}
_LARGEST = 2**64 - 1


def pixels_variable_problem(environ: Mapping[str, str]) -> Optional[str]:
    """What is wrong with OPENCV_IO_MAX_IMAGE_PIXELS in `environ`, in one line, or None."""
    value = environ.get(PIXELS_VARIABLE)
    if value is None:
        return None
    form = _FORM.fullmatch(value)
    if form is None:
        return (f"{PIXELS_VARIABLE}={value!r} is not a pixel count that OpenCV can read: give decimal digits, "
                f"optionally followed by KB or MB (for example 268435456 or 256MB), or unset it")
    if int(form.group(1)) * _SCALE[form.group(2)] > _LARGEST:
        return f"{PIXELS_VARIABLE}={value!r} is out of range: OpenCV takes at most {_LARGEST} pixels"
    return None
