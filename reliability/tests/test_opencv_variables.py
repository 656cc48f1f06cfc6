"""OPENCV_IO_MAX_IMAGE_PIXELS values that OpenCV cannot parse, and zero.

OpenCV reads the variable as its image library loads, and ends the process
(SIGABRT) on a value it cannot parse. The package checks it before anything
loads OpenCV: the command line stops with one line naming the variable and
status 2, even for --version; `import sarnovix` raises ImportError with that
line. Zero is a budget of zero pixels: every read is refused with the pixel
budget's message.
"""
import os

import pytest

import child_script

VARIABLE = "OPENCV_IO_MAX_IMAGE_PIXELS"
COINS = os.path.join(os.path.dirname(__file__), "..", "..", "data", "coins.png")  # 384 x 303

UNREADABLE = ["garbage", "1GB", "-1", " 5", "5 ", "+5", "0x10", "1e9", "", "5K", "٣"]
OUT_OF_RANGE = ["18446744073709551616", "99999999999999999999999", "18446744073709551615MB"]
READABLE = ["0", "268435456", "256MB", "4kb", "18446744073709551615"]


def _problem_line(value):
    if value in OUT_OF_RANGE:
        return f"{VARIABLE}={value!r} is out of range: OpenCV takes at most 18446744073709551615 pixels"
    return (f"{VARIABLE}={value!r} is not a pixel count that OpenCV can read: give decimal digits, "
            f"optionally followed by KB or MB (for example 268435456 or 256MB), or unset it")


@pytest.mark.parametrize("value", UNREADABLE + OUT_OF_RANGE)
def test_command_line_stops_with_one_line(value):
    ended = child_script.run(module="sarnovix", args=("--version",), env={VARIABLE: value})
    assert (ended.returncode, ended.stdout) == (2, "")
    assert ended.stderr == f"sarnovix: error: {_problem_line(value)}\n"


@pytest.mark.parametrize("value", UNREADABLE + OUT_OF_RANGE)
def test_import_raises_import_error(value):
    program = ("try:\n    import sarnovix\nexcept ImportError as error:\n    print(error)\n"
               "import sys\nprint('_sarnovix' in sys.modules, 'cv2' in sys.modules)")
    ended = child_script.run(program, env={VARIABLE: value})
    assert (ended.returncode, ended.stderr) == (0, "")
    assert ended.stdout.splitlines() == [_problem_line(value), "False False"]


@pytest.mark.parametrize("value", READABLE)
def test_readable_values_pass(value):
    ended = child_script.run(module="sarnovix", args=("--version",), env={VARIABLE: value})
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.startswith("sarnovix ")


BUDGET_OF_ZERO = ("read_gray: image of 384 x 303 pixels exceeds the pixel budget of 0 "
                  "(set OPENCV_IO_MAX_IMAGE_PIXELS before the module is loaded to raise it)")


def test_zero_refuses_every_read_with_the_budget_message():
    program = (
        "import sys\nimport _sarnovix as sx\nimport sarnovix\n"
        "for read in (sx.imread, sarnovix.edges):\n"
        "    try:\n        read(sys.argv[1])\n        print('read')\n"
        "    except Exception as error:\n        print(type(error).__name__, error)\n")
    ended = child_script.run(program, args=(COINS,), env={VARIABLE: "0"})
    assert (ended.returncode, ended.stderr) == (0, "")
    imread, edges = ended.stdout.splitlines()
    assert imread == f"RuntimeError {BUDGET_OF_ZERO}"
    assert edges.startswith("UnreadableImage") and BUDGET_OF_ZERO in edges
