"""The manifest of a run: JSON Lines, the run's settings first, then one line per
file as it finishes.

Each line goes to the file in one write of its own, whole lines only, so a run
stopped at any moment (Ctrl-C, a kill, a full disk) leaves a file whose lines
are each a complete JSON object: the settings and the files finished so far.
"""
from __future__ import annotations

import errno
import json
import os
import stat
from typing import Any, Dict, Optional

from sarnovix.batch import FileResult


class ManifestError(Exception):
    """The manifest cannot be opened or written; the message says why."""


def result_record(result: FileResult) -> Dict[str, Any]:
    """The manifest's object for one file (error None on success, output None on failure)."""
    return {
        "path": result.path,
        "output": result.output if result.ok else None,
        "error": result.error,
        "skipped": result.skipped,
        "rows": result.rows if result.ok and not result.skipped else None,
        "cols": result.cols if result.ok and not result.skipped else None,
        "edge_pixels": result.edge_pixels,
        "seconds": round(result.seconds, 6),
    }


class Manifest:
    """A manifest file open for writing: `add(record)` appends one line."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._fd: Optional[int] = None
        try:
            # Opened without blocking and checked before it is emptied: a FIFO or a
            # device at the path is refused, not waited on or written into.
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
        except OSError as e:
            if e.errno == errno.ENXIO:
                raise ManifestError("not a regular file") from None
            raise ManifestError(e.strerror or str(e)) from None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise ManifestError("not a regular file")
            os.set_blocking(fd, True)
            os.ftruncate(fd, 0)
        except OSError as e:
            os.close(fd)
            raise ManifestError(e.strerror or str(e)) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        self._size = 0

    def add(self, record: Dict[str, Any]) -> None:
        """Append the record as one line. On a failed write the file is cut back
        to its last whole line, and ManifestError says why."""
        if self._fd is None:
            raise ManifestError("the manifest is closed")
        line = (json.dumps(record, ensure_ascii=True, allow_nan=False) + "\n").encode("ascii")
        view = memoryview(line)
        try:
            while view:
                written = os.write(self._fd, view)
                view = view[written:]
        except BaseException as e:
            # Ctrl-C or an error between two writes of one line: the part written goes.
            try:
                os.ftruncate(self._fd, self._size)
            except OSError:
                pass
            if isinstance(e, OSError):
                raise ManifestError(e.strerror or str(e)) from None
            raise
        self._size += len(line)

    def close(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)

    def __enter__(self) -> "Manifest":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
