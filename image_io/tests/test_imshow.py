"""imshow in real windows on a private X server, and its refusals without one.

Every imshow call runs in a child process: the key wait holds the interpreter
lock, and a crash there must not take the test run with it."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import _sarnovix as sx
from reliability import interrupt_timing
from xdisplay import child_env, finish, read_line, start_child

# Shown pictures are at least 128 pixels each way, so the window shows them 1:1.
HEIGHT, WIDTH = 128, 256
# A top row unlike anything else on the screen, to find the picture by.
MARKER = [(j * 29 + 7) % 256 for j in range(WIDTH)]

SHOW_ROWS = """
import json, sys
sx.imshow(sx.from_list(json.loads(sys.stdin.readline())))
print("returned", flush=True)
"""


def show_and_capture(xserver, child, title):
    """The child is showing a HEIGHT x WIDTH picture whose first row is MARKER
    and waiting for a key; returns the picture as displayed on the screen."""
    xserver.wait_for_window(title, child)
    shown = xserver.find_picture(MARKER, HEIGHT, child)
    assert child.poll() is None, "imshow returned without a key"
    xserver.press_key(title, child)
    code, out, err = finish(child)
    assert (code, out) == (0, "returned\n"), err
    return shown


def start_showing(xserver, rows):
    """A child showing the tensor of `rows` with the default title and wait."""
    child = start_child(SHOW_ROWS, env=xserver.env(), stdin=subprocess.PIPE)
    child.stdin.write(json.dumps(rows) + "\n")
    child.stdin.flush()
    return child


# Value in the tensor -> gray level shown: truncation toward zero, low 8 bits.
DISPLAYED = [
    (0.0, 0), (200.9, 200), (255.0, 255), (255.9, 255), (256.0, 0), (300.0, 44),
    (-1.0, 255), (-0.5, 0), (-255.0, 1), (65535.0, 255), (2147483520.0, 128),
    (-2147483648.0, 0), (1e10, 0), (math.nan, 0), (math.inf, 0), (-math.inf, 0),
]


def test_values_show_as_their_low_byte_and_the_wait_ends_on_a_key(xserver):
    # Each value fills a 16-pixel wide band below the marker row.
    band = WIDTH // len(DISPLAYED)
    body = [value for value, _ in DISPLAYED for _ in range(band)]
    child = start_showing(xserver, [MARKER] + [body] * (HEIGHT - 1))
    shown = show_and_capture(xserver, child, "Sarnovix")  # the default title
    expected = [level for _, level in DISPLAYED for _ in range(band)]
    assert (shown[1:] == np.array(expected)).all(), [
        (value, level, sorted(set(shown[1:, k * band:(k + 1) * band].ravel().tolist())))
        for k, (value, level) in enumerate(DISPLAYED)
        if (shown[1:, k * band:(k + 1) * band] != level).any()]


def test_every_gray_level_survives_imread_and_imshow(xserver, write_png):
    # Row 0 is the marker, itself an ordering of 0..255; every row holds every level.
    pixels = [[(i * 16 + j) % 256 for j in range(WIDTH)] for i in range(HEIGHT)]
    pixels[0] = MARKER
    path = write_png("levels.png", pixels)
    t = sx.imread(str(path))
    assert [[t.get(i, j) for j in range(WIDTH)] for i in range(HEIGHT)] == pixels
    child = start_child("import sys\nsx.imshow(sx.imread(sys.argv[1]), 'Levels')\n"
                        "print('returned', flush=True)", [path], env=xserver.env())
    assert (show_and_capture(xserver, child, "Levels") == np.array(pixels)).all()


@pytest.mark.parametrize("make", ["sx.scalar(1.0)", "sx.from_list([1.0, 2.0])", "sx.Tensor(2, 2, 2)"])
def test_window_exists_before_the_rank_is_refused(xserver, make):
    title = "RankCheck"
    child = start_child(
        f"try:\n    sx.imshow({make}, title={title!r})\n"
        "except RuntimeError as e:\n    print(e, flush=True)\n"
        "import sys\nsys.stdin.readline()\n", env=xserver.env(), stdin=subprocess.PIPE)
    assert read_line(child) == "tensor2mat: unsupported image format\n"
    try:
        xserver.wait_for_window(title, child)
    finally:
        code, _, err = finish(child)
    assert code == 0, err


def test_positive_delay_returns_by_itself(xserver):
    # The first call starts the windowing, so the second one times the wait alone.
    child = start_child(
        "import time\n"
        f"t = sx.Tensor({HEIGHT}, {WIDTH})\n"
        "sx.imshow(t, title='Delay', delay_ms=1)\n"
        "start = time.monotonic()\n"
        "sx.imshow(t, title='Delay', delay_ms=400)\n"
        "print(time.monotonic() - start)", env=xserver.env())
    # No key is ever sent: that the child finishes at all (finish() gives up on
    # a hang) is the wait ending by itself; how much later than the delay
    # depends on the machine's load.
    code, out, err = finish(child)
    assert code == 0, err
    assert float(out) >= 0.38  # the delay, less a little for the timer's rounding


def child_ended(child, timeout):
    """Waits up to `timeout` seconds for the child to end; True if it has."""
    try:
        child.wait(timeout)
    except subprocess.TimeoutExpired:
        return False
    return True


@pytest.mark.parametrize("delay_ms", [0, 600000])
def test_ctrl_c_ends_the_wait_for_a_key_promptly(xserver, delay_ms):
    title = f"Interrupt{delay_ms}"
    child = start_child(
        "from reliability import interrupt_timing\n"
        f"try:\n    sx.imshow(sx.Tensor({HEIGHT}, {WIDTH}), {title!r}, {delay_ms})\n"
        "    print('returned', flush=True)\n"
        "except KeyboardInterrupt:\n    print('interrupted', interrupt_timing.moment_text(interrupt_timing.moment()), flush=True)\n",
        env=xserver.env())
    xserver.wait_for_window(title, child)
    # The child's thread is the process's first: its id is the process id.
    interrupter = interrupt_timing.Interrupter(child.pid, child.pid, lambda timeout: child_ended(child, timeout))
    assert interrupter.wait_until_asleep(), "imshow returned without a key"
    sent = interrupter.interrupt()
    code, out, err = finish(child)
    assert code == 0, err
    word, _, caught = out.strip().partition(" ")
    assert word == "interrupted"
    assert interrupt_timing.latency(sent, interrupt_timing.moment_of_text(caught)) <= 0.2


OFFSCREEN_WAIT = ("imshow: the Qt platform (QT_QPA_PLATFORM) shows no window, so no key can end the wait; "
                  "pass delay_ms > 0")


@pytest.mark.parametrize("platform", ["offscreen", "minimal", "xcb;offscreen", "wayland;minimal"])
def test_a_key_wait_on_a_platform_that_shows_nothing_is_refused(platform):
    # No X server: "xcb" is passed over, as Qt passes over it.
    child = start_child(
        "try:\n    sx.imshow(sx.Tensor(4, 4))\n    print('returned')\n"
        "except RuntimeError as e:\n    print(e)\n", env=child_env(QT_QPA_PLATFORM=platform))
    code, out, err = finish(child)
    assert (code, out) == (0, OFFSCREEN_WAIT + "\n"), err


NO_DISPLAY = "imshow: cannot open a display (is DISPLAY set?)"


def free_display():
    """A display number with no X server behind it."""
    number = next(n for n in range(7000, 8000)
                  if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
    return f":{number}"


@pytest.mark.parametrize("env, outcome", [
    (dict(), NO_DISPLAY),
    (dict(DISPLAY=""), NO_DISPLAY),
    (dict(DISPLAY=free_display()), NO_DISPLAY),
    (dict(QT_QPA_PLATFORM="xcb"), NO_DISPLAY),
    (dict(QT_QPA_PLATFORM="eglfs"), NO_DISPLAY),  # Qt would abort here
    (dict(QT_QPA_PLATFORM="nosuch"), NO_DISPLAY),
    (dict(QT_QPA_PLATFORM="offscreen"), "returned"),
    (dict(QT_QPA_PLATFORM="wayland;minimal"), "returned"),
])
def test_without_a_display(env, outcome):
    child = start_child(
        "try:\n    sx.imshow(sx.Tensor(4, 4), delay_ms=50)\n    print('returned')\n"
        "except RuntimeError as e:\n    print(e)\n", env=child_env(**env))
    code, out, err = finish(child)
    assert (code, out) == (0, outcome + "\n"), err


def test_argument_errors_come_before_any_display_work():
    calls = {
        "sx.imshow(None)": "TypeError",
        "sx.imshow([[1.0]])": "TypeError",
        "sx.imshow(t, title=None)": "TypeError",
        "sx.imshow(t, delay_ms=1.5)": "TypeError",
        "sx.imshow(t, delay_ms=2**31)": "TypeError",
        "sx.imshow(t, 'x', 0, 1)": "TypeError",
        "sx.imshow(t, delay_ms=-1)": "RuntimeError: imshow: delay_ms must be >= 0",
        "sx.imshow(t, 'x', -2147483648)": "RuntimeError: imshow: delay_ms must be >= 0",
    }
    child = start_child(
        "import json, sys\nt = sx.Tensor(4, 4)\nresults = {}\n"
        "for call in json.loads(sys.argv[1]):\n"
        "    try:\n        eval(call)\n        results[call] = 'returned'\n"
        "    except (TypeError, RuntimeError) as e:\n"
        "        results[call] = type(e).__name__ + (': ' + str(e) if type(e) is RuntimeError else '')\n"
        "print(json.dumps(results))\n", [json.dumps(list(calls))], env=child_env())
    code, out, err = finish(child)
    assert code == 0, err
    assert json.loads(out) == calls


def test_signature_and_docstring():
    assert sx.imshow.__doc__.startswith("imshow(tensor: _sarnovix.Tensor, title: str = 'Sarnovix', delay_ms: ")
    assert sx.imshow.__doc__.endswith("\n\nShow a tensor in an OpenCV window.\n")
