"""Progress of a long run for a log: a line on standard error at a fixed interval.

A run whose standard error is no terminal (a batch job's log) gets, every
`interval` seconds, one line of files finished, failed and skipped and images
per second, whether or not a file finished meanwhile, so the log shows that the
run is alive. The lines come from an interval timer (SIGALRM), which needs no
thread of its own: worker processes copied from this one stay copies of a
process with one thread. Off the main thread, where no signal handler can be
set, a line comes with the first result after each interval instead.
"""
from __future__ import annotations

import os
import signal
import time
from typing import Any, Optional

from sarnovix.batch import FileResult

DEFAULT_INTERVAL = 10.0
# About 31 years, well within what signal.setitimer converts (it refuses 1e12).
MAX_PROGRESS_INTERVAL = 1e9


class ProgressLog:
    """The counts of a run, `count(result)` for each file, and their line at each interval until close()."""

    def __init__(self, total: int, interval: float) -> None:
        self.total = total
        self.finished = 0
        self.computed = 0
        self.failed = 0
        self.skipped = 0
        self._start = time.monotonic()
        self._interval = interval
        self._due: Optional[float] = None  # when the timer is not used: the next line's time
        self._timer = False
        try:
            self._previous = signal.signal(signal.SIGALRM, self._tick)
        except ValueError:  # not the main thread
            self._due = self._start + interval
            return
        self._timer = True
        signal.setitimer(signal.ITIMER_REAL, interval, interval)

    def line(self) -> str:
        seconds = time.monotonic() - self._start
        rate = self.computed / seconds if seconds > 0 else 0.0
        return (f"sarnovix: {self.finished} of {self.total} files, {self.failed} failed, {self.skipped} skipped, "
                f"{rate:.1f} images/s")

    def count(self, result: FileResult) -> None:
        if result.skipped:
            self.skipped += 1
        elif result.ok:
            self.computed += 1
        else:
            self.failed += 1
        self.finished += 1
        if self._due is not None and time.monotonic() >= self._due:
            self._due = time.monotonic() + self._interval
            self._write()

    def _tick(self, signum: int, frame: Any) -> None:
        self._write()

    def _write(self) -> None:
        # One write of the whole line, straight to the descriptor: the handler may
        # run while the main thread is inside a print to sys.stderr.
        try:
            os.write(2, (self.line() + "\n").encode(errors="replace"))
        except Exception:  # a closed or full standard error never stops the run
            pass

    def close(self) -> None:
        if self._timer:
            self._timer = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, self._previous if self._previous is not None else signal.SIG_DFL)
        self._due = None
