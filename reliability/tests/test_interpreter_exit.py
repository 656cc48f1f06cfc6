"""The interpreter exits while a daemon thread is inside a native call.

CPython ends such a thread (pthread_exit: a forced unwind of its stack) when it
asks for the interpreter lock after finalization has begun. The native code
must let that unwind through, wait for the threads that work for the call, and
touch Python no more: the process then exits with status 0 and nothing on
standard error. The main thread exits as soon as the daemon has finished one
call, so the daemon is inside its next one.
"""
import textwrap

import pytest

import child_script

PROGRAM = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import _sarnovix as sx
    import sarnovix
    from sarnovix import _codecs, _engine

    rng = np.random.default_rng(0)
    pixels = rng.integers(0, 256, (2048, 2048), dtype=np.uint8)
    tensor = sx.from_list(pixels[:512, :512].astype(np.float32))
    png = _codecs.encode(pixels.tobytes(), 2048, 2048, ".png")
    with open(sys.argv[2], "wb") as f:
        f.write(png)
    calls = {
        "sarnovix.edges, 4 threads": lambda: sarnovix.edges(pixels, threads=4),
        "sarnovix.edges, 1 thread": lambda: sarnovix.edges(pixels, threads=1),
        "_engine.detect of a Tensor, 4 threads": lambda: _engine.detect(tensor, 1, 20.0, 40.0, "nms", 4),
        "_codecs.encode": lambda: _codecs.encode(pixels.tobytes(), 2048, 2048, ".png"),
        "_codecs.read_gray8": lambda: _codecs.read_gray8(sys.argv[2]),
        "_sarnovix.gaussian_blur": lambda: sx.gaussian_blur(tensor, 1),
    }
    call = calls[sys.argv[1]]
    one_done = threading.Event()

    def loop():
        while True:
            call()
            one_done.set()

    threading.Thread(target=loop, daemon=True).start()
    one_done.wait()
""")

CALLS = ["sarnovix.edges, 4 threads", "sarnovix.edges, 1 thread", "_engine.detect of a Tensor, 4 threads",
         "_codecs.encode", "_codecs.read_gray8", "_sarnovix.gaussian_blur"]
# The daemon is ended at a different point of its call in each run.
RUNS = 6


@pytest.mark.parametrize("call", CALLS)
def test_exit_with_a_daemon_thread_in_a_native_call(call, tmp_path):
    for run in range(RUNS):
        ended = child_script.run(PROGRAM, args=(call, str(tmp_path / "in.png")), timeout=120.0)
        assert not ended.hung, f"run {run}: the process did not exit within 120 s"
        assert (ended.returncode, ended.stderr) == (0, ""), f"run {run}"
