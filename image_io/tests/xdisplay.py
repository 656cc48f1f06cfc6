"""Helpers for the image tests: child Python processes, and the X tools that
look at a private X server."""
import os
import select
import subprocess
import sys
import time

import numpy as np
import pytest

SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024
# Each is a bound on a hang, not on how fast things are: generous enough for a
# slow machine under load, and only a failure when reached.
CHILD_TIMEOUT = 120  # seconds for any child process to finish
TOOL_TIMEOUT = 60  # seconds for one call of an X tool
WINDOW_TIMEOUT = 60  # seconds for a window, or its picture, to appear


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=TOOL_TIMEOUT, check=True, **kwargs)


def child_env(**changes):
    """The environment for a child process, with the display settings replaced:
    a value of None removes the variable."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
    env.update({k: v for k, v in changes.items() if v is not None})
    return env


def start_child(code, args=(), env=None, stdin=subprocess.DEVNULL):
    """A Python child process running `code` with _sarnovix imported as sx."""
    return subprocess.Popen(
        [sys.executable, "-c", "import _sarnovix as sx\n" + code, *map(str, args)],
        env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child, timeout=CHILD_TIMEOUT):
    """Waits for the child; returns (returncode, stdout, stderr), killing it on timeout."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"child process did not finish within {timeout} s\nstdout: {out}\nstderr: {err}")
    return child.returncode, out, err


def read_line(child, timeout=CHILD_TIMEOUT):
    """The next line of the child's output, failing if none comes in time."""
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    if not ready:
        child.kill()
        pytest.fail(f"no output from the child within {timeout} s")
    return child.stdout.readline()


class XServer:
    """An Xvfb server and the X tools that look at it."""

    def __init__(self, display):
        self.display = display

    def env(self, **changes):
        return child_env(DISPLAY=self.display, **changes)

    def tool(self, *args):
        return run(list(args), env=self.env()).stdout

    def windows(self, title, child):
        """Ids of the windows whose name is exactly `title`, waiting until there
        is one (xdotool's --sync) or the child has ended (its pidfd): [] then,
        None when neither happened within WINDOW_TIMEOUT."""
        try:
            ended = os.pidfd_open(child.pid)
        except ProcessLookupError:  # reaped already
            return []
        search = subprocess.Popen(["xdotool", "search", "--sync", "--name", f"^{title}$"], env=self.env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            ready, _, _ = select.select([search.stdout, ended], [], [], WINDOW_TIMEOUT)
            if search.stdout in ready:
                return search.communicate(timeout=TOOL_TIMEOUT)[0].split()
            return [] if ready else None
        finally:
            os.close(ended)
            if search.poll() is None:
                search.kill()
                search.communicate()

    def wait_for_window(self, title, child):
        ids = self.windows(title, child)
        if ids:
            return ids[0]
        if ids is not None:
            code, out, err = finish(child)
            pytest.fail(f"child exited ({code}) before window {title!r} appeared\n{out}\n{err}")
        child.kill()
        pytest.fail(f"no window {title!r} within {WINDOW_TIMEOUT} s")

    def press_key(self, title, child, key="space"):
        """Sends `key` to a window named `title` of the running child. A window id
        found a moment ago can be gone by now (a window being mapped may be
        replaced, and a loaded machine widens that moment): then xdotool fails,
        and the ids are looked up again until one takes the key."""
        deadline = time.monotonic() + WINDOW_TIMEOUT
        while time.monotonic() < deadline:
            ids = self.windows(title, child)
            if not ids:
                break
            for window in ids:
                sent = subprocess.run(["xdotool", "key", "--window", window, key], env=self.env(),
                                      capture_output=True, timeout=TOOL_TIMEOUT)
                if sent.returncode == 0:
                    return
        if child.poll() is None:
            child.kill()
        pytest.fail(f"no window {title!r} of the child took the key within {WINDOW_TIMEOUT} s")

    def screen(self):
        """The whole screen as a SCREEN_HEIGHT x SCREEN_WIDTH array of gray levels."""
        xwd = self.tool("xwd", "-root", "-silent")
        rgb = run(["convert", "xwd:-", "-depth", "8", "rgb:-"], input=xwd).stdout
        pixels = np.frombuffer(rgb, np.uint8).reshape(SCREEN_HEIGHT, SCREEN_WIDTH, 3)
        # The pictures shown are gray, so only places where the channels agree can match.
        gray = pixels[..., 0].astype(np.int16)
        gray[(pixels[..., 0] != pixels[..., 1]) | (pixels[..., 1] != pixels[..., 2])] = -1
        return gray

    def find_picture(self, top, height, child):
        """The screen area `height` rows high whose first row equals `top` (which
        must be distinctive), waiting until the child's window has drawn it: the
        same area in two captures one after the other, since a capture can catch
        the window with its top rows painted and the rest not yet."""
        top = np.asarray(top, np.int16)
        width = len(top)
        deadline = time.monotonic() + WINDOW_TIMEOUT
        seen = None
        while time.monotonic() < deadline:
            screen = self.screen()
            rows, cols = SCREEN_HEIGHT - height + 1, SCREEN_WIDTH - width + 1
            candidates = np.ones((rows, cols), bool)
            for k in range(4):
                candidates &= screen[:rows, k:k + cols] == top[k]
            found = None
            for y, x in zip(*np.nonzero(candidates)):
                if (screen[y, x:x + width] == top).all():
                    found = screen[y:y + height, x:x + width]
                    break
            if found is not None and seen is not None and np.array_equal(found, seen):
                return found
            seen = found
            if child.poll() is not None:
                break
            time.sleep(0.1)
        child.kill()
        pytest.fail("the shown picture's top row was not found on the screen")
