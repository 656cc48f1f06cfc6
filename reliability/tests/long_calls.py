"""Ctrl-C during a call: a real SIGINT sent by another process once the call is
inside its work, and the time the call took to raise KeyboardInterrupt.

The module holds the interpreter lock through its calls, so no Python thread of
the calling process could send the signal: a small sender process does
(reliability/interrupt_timing.py). It watches the calling thread's processor
time and signals once the call has run for a while (or, for a call that waits,
once the thread is asleep in its wait), so the signal lands inside the call on a
fast processor and on a loaded one alike. The latency is measured here, from the
signal to KeyboardInterrupt, less the time the thread waited for a processor.
"""
import os
import time
import zlib

import child_runner
from reliability import interrupt_timing

# The latency allowed between the signal and KeyboardInterrupt. Under
# AddressSanitizer every call is several times slower, and its own work on a
# block of gigabytes (the shadow memory it writes as the block is made and
# again as it is freed) is not split by any interruption check: a 2 GiB
# tensor's unpickling, interrupted, once took 1.09 s there. The sanitized run
# is for the interrupted path's memory safety; the normal build holds the
# latency to 0.2 s.
PROMPT_SECONDS = 0.2 * (10.0 if child_runner.sanitized() else 1.0)
PROMPT = "KeyboardInterrupt, promptly, arguments unchanged"


def digest(value):
    """A checksum of a tensor's elements (through its buffer); for a list, its length
    and the identity of up to 1000 evenly spaced items (rendering a list of millions
    would take longer than the call); for a tuple, its items' digests; for anything
    else, its repr."""
    if isinstance(value, tuple):
        return tuple(digest(item) for item in value)
    if isinstance(value, list):
        step = max(1, len(value) // 1000)
        return (len(value), tuple(id(item) for item in value[::step]))
    try:
        return zlib.crc32(memoryview(value))
    except TypeError:
        return zlib.crc32(repr(value).encode())


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _Over:
    """An attempt whose call ended before the signal: it ran `seconds` of processor time."""

    def __init__(self, seconds):
        self.seconds = seconds


class Interrupted:
    """A call of function(*args) that receives SIGINT once it has run `busy` seconds
    of processor time, or, with `asleep=True`, once its thread is asleep in a wait.
    Calling it returns PROMPT when the call raised KeyboardInterrupt within
    PROMPT_SECONDS of the signal and left its arguments as they were, and otherwise
    a sentence saying what happened instead.

    A call that is over before the signal (a processor faster than the row was
    written for) has shown how long it runs: it is made again with the signal at
    `fraction` of that time. The arguments stay hidden inside the object, so that
    the table's own before-and-after rendering does not render large tensors."""

    ATTEMPTS = 4
    SHORTEST_SECONDS = 0.002  # of processor time to the signal; less cannot be aimed at

    def __init__(self, function, *args, busy=0.02, fraction=1 / 3, asleep=False):
        self.function, self.args = function, args
        self.busy, self.fraction, self.asleep = busy, fraction, asleep

    def __repr__(self):
        return f"Interrupted({getattr(self.function, '__name__', self.function)!r})"

    def __call__(self):
        before = [digest(a) for a in self.args]
        busy = self.busy
        for _ in range(self.ATTEMPTS):
            outcome = self._attempt(busy)
            if not isinstance(outcome, _Over):
                break
            busy = outcome.seconds * self.fraction
            if self.asleep or busy < self.SHORTEST_SECONDS:
                return f"returned after {outcome.seconds:.4f} s of processor time, before the signal"
        else:
            return f"returned before the signal in {self.ATTEMPTS} attempts"
        if outcome is not None:
            return outcome
        if [digest(a) for a in self.args] != before:
            return "KeyboardInterrupt, but an argument changed"
        return PROMPT

    def _attempt(self, busy):
        """None when the call raised KeyboardInterrupt promptly, _Over when it ended
        before the signal, else what happened."""
        sender = interrupt_timing.Sender("asleep" if self.asleep else "busy", busy)
        try:
            resident = _resident_bytes()
            started = time.thread_time()
            sender.arm()
            value = None
            try:
                value = self.function(*self.args)
                finished, seconds = time.monotonic(), time.thread_time() - started
            except KeyboardInterrupt:
                caught = interrupt_timing.moment()
            else:
                caught = None
            report = self._end(sender)
        finally:
            sender.close()
        if caught is not None:
            if report is None:
                return "KeyboardInterrupt without the signal"
            latency = interrupt_timing.latency(report, caught)
            if not latency <= PROMPT_SECONDS:
                return f"KeyboardInterrupt {latency:.3f} s after the signal"
            return None
        # The signal reaches a running thread at its next entry into the kernel, so
        # a call that ends just after it was sent may end first all the same.
        if report is not None and finished - report[0] > PROMPT_SECONDS:
            return f"returned {finished - report[0]:.3f} s after the signal"
        # The call ran to its end: its result goes, and the blocks the storage pool
        # keeps of it go once they have been idle, before the call is made again.
        del value
        self._settle(resident)
        return _Over(seconds)

    @staticmethod
    def _end(sender):
        """The sender's report. A signal sent as the call ended is taken here."""
        while True:
            try:
                report = sender.report()
                break
            except KeyboardInterrupt:
                pass
        while report is not None:
            try:
                # The signal was sent before the report: its handler runs here at the latest.
                time.sleep(0)
                break
            except KeyboardInterrupt:
                pass
        return report

    @staticmethod
    def _settle(resident, slack=32 << 20):
        """Waits until resident memory is back within `slack` of `resident`: each
        pooled allocation frees the pool's blocks that have been idle long enough."""
        import _sarnovix as sx

        deadline = time.monotonic() + 60
        while _resident_bytes() > resident + slack and time.monotonic() < deadline:
            sx.Tensor(256, 256)
            time.sleep(0.05)


def prompt(result):
    return result == PROMPT


class Hidden:
    """function with some arguments bound, rendering as its name only (the table
    renders every argument before and after a call)."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __repr__(self):
        return f"Hidden({self.function.__name__})"

    def __call__(self, *more):
        return self.function(*self.args, *more)


def serpentine_field(sx, n, low, high):
    """An n x n image whose weak pixels (between low and high) make one chain:
    the even columns, joined alternately at the top and at the bottom, reached
    from one strong pixel at the bottom of the first. The chain climbs every
    other column, so hysteresis follows it pixel by pixel rather than a row at
    a time."""
    import numpy as np

    pixels = np.zeros((n, n), dtype=np.float32)
    weak = (low + high) / 2
    pixels[:, ::2] = weak
    pixels[0, 1::4] = weak
    pixels[-1, 3::4] = weak
    pixels[-1, 0] = high
    return sx.from_list(pixels)


class OneFloat:
    """A number whose __float__ is Python code (so the interpreter runs between items)."""

    def __float__(self):
        return 1.0


class FloatRaisesBase:
    """A number whose __float__ raises exc, an exception that is not an Exception."""

    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        return f"FloatRaisesBase({self.exc!r})"

    def __float__(self):
        raise self.exc


class IndexRaisesBase(FloatRaisesBase):
    def __index__(self):
        raise self.exc


def with_environment(name, value, function, *args):
    """function(*args) with one environment variable set for the call."""
    saved = os.environ.get(name)
    os.environ[name] = value
    try:
        return function(*args)
    finally:
        if saved is None:
            del os.environ[name]
        else:
            os.environ[name] = saved
