"""Ctrl-C during a call: a real SIGINT sent by another process, and the time it
took the call to raise KeyboardInterrupt.

The module holds the interpreter lock through its calls, so no Python thread of
the calling process could send the signal in time: a small child process does.
It waits until it is told the call is starting, sleeps, notes the time
(CLOCK_MONOTONIC, shared by all processes) and sends SIGINT to its parent.
"""
import os
import signal
import subprocess
import sys
import time
import zlib

import child_runner

# The latency allowed between the signal and KeyboardInterrupt.
PROMPT_SECONDS = 0.2 * (5.0 if child_runner.sanitized() else 1.0)
PROMPT = "KeyboardInterrupt, promptly, arguments unchanged"

_SENDER = """
import os, signal, sys, time
sys.stdin.readline()
time.sleep(float(sys.argv[2]))
sent = time.monotonic()
os.kill(int(sys.argv[1]), signal.SIGINT)
print(sent, flush=True)
"""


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


class Interrupted:
    """A call of function(*args) that receives SIGINT `delay` seconds in. Calling it
    returns PROMPT when the call raised KeyboardInterrupt within PROMPT_SECONDS of
    the signal and left its arguments as they were, and otherwise a sentence
    saying what happened instead. The arguments stay hidden inside the object, so
    that the table's own before-and-after rendering does not render large tensors."""

    def __init__(self, function, *args, delay=0.3):
        self.function, self.args, self.delay = function, args, delay

    def __repr__(self):
        return f"Interrupted({getattr(self.function, '__name__', self.function)!r})"

    def __call__(self):
        before = [digest(a) for a in self.args]
        sender = subprocess.Popen([sys.executable, "-c", _SENDER, str(os.getpid()), str(self.delay)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        outcome = "returned"
        try:
            sender.stdin.write("go\n")
            sender.stdin.flush()
            self.function(*self.args)
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        caught = time.monotonic()
        # A call that ended before the signal must not leave it to a later call.
        while True:
            try:
                sent = float(sender.stdout.readline() or "nan")
                sender.wait()
                time.sleep(0.01)
                break
            except KeyboardInterrupt:
                pass
        latency = caught - sent
        if outcome != "KeyboardInterrupt":
            return f"returned {abs(latency):.3f} s {'after' if latency >= 0 else 'before'} the signal"
        if not latency <= PROMPT_SECONDS:
            return f"KeyboardInterrupt {latency:.3f} s after the signal"
        if [digest(a) for a in self.args] != before:
            return "KeyboardInterrupt, but an argument changed"
        return PROMPT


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
