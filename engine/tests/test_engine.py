"""sarnovix._engine.detect: the stages on many threads, with the bits and the errors of
the _sarnovix stage calls, the interpreter lock released while it works on its own
memory, and Ctrl-C honoured."""
import gc
import hashlib
import inspect
import json
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

import _sarnovix as sx
from sarnovix import _engine

DATA = Path(__file__).resolve().parents[2] / "data"
STAGES = ["blur", "sobel", "nms", "threshold", "edges"]
# Under AddressSanitizer every call is several times slower, and its runtime may
# start a thread of its own.
SANITIZED = os.environ.get("SARNOVIX_SANITIZED") == "1"
PROMPT_SECONDS = 1.0 if SANITIZED else 0.2
SANITIZER_THREADS = 1 if SANITIZED else 0
# Thread counts the runs are made with, whatever this machine has: more threads
# than cores still split the stages into as many bands, only taking turns.
THREAD_COUNTS = [1, 2, 3, 4, 7, 16]
# A wait for a condition that has taken this long has failed, on any machine.
HANG_SECONDS = 60.0


def chain(image, blur, low, high, stage):
    """The same stages as _sarnovix calls, as the engine must reproduce them."""
    result = sx.gaussian_blur(image, blur)
    for name, step in [("sobel", sx.sobel_operator), ("nms", sx.non_max_suppression)]:
        if stage == "blur":
            return result
        result = step(result)
        if stage == name:
            return result
    return (sx.double_threshold if stage == "threshold" else sx.hysterisis)(result, low, high)


def raw(t):
    return np.asarray(t).tobytes()


def photograph():
    """chelsea.png scaled up to 1.2 Mpx: enough bands for every thread of the largest thread count."""
    gray = cv2.imread(str(DATA / "chelsea.png"), cv2.IMREAD_GRAYSCALE)
    return sx.from_list(cv2.resize(gray, (1280, 960), interpolation=cv2.INTER_CUBIC).astype(np.float32))


def random_with_specials(rows=731, cols=517, seed=5, infinities=True):
    rng = np.random.default_rng(seed)
    array = rng.uniform(-50.0, 300.0, size=(rows, cols)).astype(np.float32)
    array[rng.random((rows, cols)) < 0.01] = np.nan
    if infinities:  # the largest magnitude is then infinite, and every scaled one 0 or NaN
        array[rng.random((rows, cols)) < 0.01] = np.inf
        array[rng.random((rows, cols)) < 0.01] = -np.inf
    return sx.from_list(array)


@pytest.fixture(scope="module")
def images():
    cases = {"photograph": (photograph(), 1, 20.0, 40.0), "specials": (random_with_specials(), 2, 10.0, 90.0)}
    expected = {(name, stage): raw(chain(image, blur, low, high, stage))
                for name, (image, blur, low, high) in cases.items() for stage in STAGES}
    return cases, expected


@pytest.mark.parametrize("threads", THREAD_COUNTS)
def test_every_thread_count_gives_the_bits_of_the_stage_calls(images, threads):
    cases, expected = images
    for name, (image, blur, low, high) in cases.items():
        for stage in STAGES:
            got = raw(_engine.detect(image, blur, low, high, stage, threads))
            assert got == expected[(name, stage)], (name, stage)


# Past the blur the stages are made a few rows at a time, as the next stage reads
# them: shapes at the edges of those steps.
@pytest.mark.parametrize("rows, cols, blur, low, high", [
    (7, 7, 1, 0.0, 0.0),  # one magnitude, which the suppression makes border: 0, a strong pixel
    (9, 200, 1, 20.0, 40.0),  # three suppressed rows
    (2100, 9, 1, 10.0, 30.0),  # narrow: steps of many rows, several in a band
    (24, 70000, 1, 10.0, 30.0),  # wide: steps of a few rows
    (300, 257, 3, 5.0, 15.0),  # blur passes before the last one
])
@pytest.mark.parametrize("threads", [1, 3])
def test_shapes_at_the_edges_of_the_row_steps(rows, cols, blur, low, high, threads):
    image = random_with_specials(rows, cols, seed=rows, infinities=False)
    for stage in STAGES:
        expected = raw(chain(image, blur, low, high, stage))
        if stage == "edges" and rows > 7:
            assert 0 < np.frombuffer(expected, np.float32).mean() < 255, "a map with edges and gaps"
        assert raw(_engine.detect(image, blur, low, high, stage, threads)) == expected, stage


@pytest.mark.parametrize("rows, cols, blur", [(7, 7, 1), (9, 200, 1), (2100, 9, 1), (24, 7000, 2), (300, 257, 3)])
@pytest.mark.parametrize("threads", [1, 3])
def test_edges_of_8_bit_pixels_are_the_bytes_of_the_edge_map(rows, cols, blur, threads):
    pixels = np.random.default_rng(rows).integers(0, 256, (rows, cols), dtype=np.uint8)
    expected = np.asarray(chain(sx.from_list(pixels.astype(np.float32)), blur, 20.0, 40.0, "edges"))
    got = bytes(memoryview(_engine.detect(pixels, blur, 20.0, 40.0, "edges", threads, as_bytes=True)))
    assert got == expected.astype(np.uint8).tobytes()
    if rows > 7:
        assert 0 < got.count(255) < len(got)


def test_edges_of_a_photograph_as_8_bit_pixels():
    gray = cv2.imread(str(DATA / "chelsea.png"), cv2.IMREAD_GRAYSCALE)
    expected = np.asarray(chain(sx.from_list(gray.astype(np.float32)), 1, 20.0, 40.0, "edges"))
    for threads in THREAD_COUNTS:
        got = bytes(memoryview(_engine.detect(gray, 1, 20.0, 40.0, "edges", threads, as_bytes=True)))
        assert got == expected.astype(np.uint8).tobytes(), threads


@pytest.mark.parametrize("pixels, threads, error", [
    (np.zeros((3, 4, 5), np.uint8), 1, "ValueError: detect: a buffer image must be two-dimensional"),
    (np.zeros((10, 20), np.uint8)[:, ::2], 1, "ValueError: detect: a buffer image must be C-contiguous"),
    (np.zeros((0, 5), np.uint8), 1, "ValueError: detect: a buffer image must have 1 to 2147483647 rows and columns"),
    (np.zeros((10, 10), np.uint8), 0, "ValueError: detect: threads must be >= 1"),
    (np.zeros((10, 10), np.int16), 1,
     "TypeError: detect: image must be a Tensor or a buffer of 8-bit unsigned pixels, not format 'h'"),
])
def test_8_bit_pixels_refuse_what_they_cannot_read(pixels, threads, error):
    assert outcome(lambda: _engine.detect(pixels, 1, 20.0, 40.0, "edges", threads, as_bytes=True)) == error


@pytest.mark.parametrize("rows, cols, blur, low, high", [(7, 7, 2, 20.0, 40.0), (5, 30, 1, 20.0, 40.0),
                                                         (20, 20, 0, 20.0, 40.0), (20, 20, 1, 50.0, 40.0),
                                                         (20, 20, 1, -1.0, 40.0)])
def test_edges_of_8_bit_pixels_fail_as_the_stage_calls_fail(capfd, rows, cols, blur, low, high):
    pixels = bytes(range(256)) * (rows * cols // 256) + bytes(rows * cols % 256)
    image = sx.from_list(np.frombuffer(pixels, np.uint8).reshape(rows, cols).astype(np.float32))
    expected = outcome(lambda: chain(image, blur, low, high, "edges"))
    capfd.readouterr()
    assert expected != "returned"
    array = np.frombuffer(pixels, np.uint8).reshape(rows, cols)
    assert outcome(lambda: _engine.detect(array, blur, low, high, "edges", 2, as_bytes=True)) == expected


@pytest.mark.skipif(SANITIZED, reason="the page faults there include AddressSanitizer's own (its shadow memory and allocator)")
def test_results_freed_by_python_are_storage_for_the_next_runs():
    # The result is freed by _sarnovix's code; were its block kept there, each
    # run would map a fresh 64 MiB: at least 32 page faults even on 2 MiB pages.
    import resource

    image = sx.from_list(np.ones((4096, 4096), np.float32))
    for _ in range(2):
        _engine.detect(image, 1, 20.0, 40.0, "blur", 1)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(3):
        _engine.detect(image, 1, 20.0, 40.0, "blur", 1)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before < 32


def test_more_threads_than_bands_or_cores():
    image = random_with_specials(40, 30)
    assert raw(_engine.detect(image, 1, 20.0, 40.0, "edges", 2**31 - 1)) == raw(chain(image, 1, 20.0, 40.0, "edges"))


def test_writes_no_gaussian_blur_line_and_leaves_the_image_alone(capfd):
    image = random_with_specials(60, 70)
    before = raw(image)
    _engine.detect(image, 3, 20.0, 40.0, "edges", 4)
    assert capfd.readouterr().out == ""
    assert raw(image) == before


def outcome(call):
    try:
        call()
        return "returned"
    except Exception as error:  # the type and the text must match, whatever they are
        return f"{type(error).__name__}: {error}"


@pytest.mark.parametrize("image, blur, low, high, stage", [
    (lambda: sx.Tensor(9, 9), 0, 20.0, 40.0, "edges"),
    (lambda: sx.Tensor(9, 9), -(2**31), 20.0, 40.0, "blur"),
    (lambda: sx.Tensor(9), 1, 20.0, 40.0, "blur"),
    (lambda: sx.Tensor(9, 9, 9), 1, -1.0, 40.0, "edges"),   # the rank is refused before the thresholds
    (lambda: sx.scalar(1.0), 1, 20.0, 40.0, "nms"),
    (lambda: sx.Tensor.__new__(sx.Tensor), 1, 20.0, 40.0, "edges"),
    (lambda: sx.Tensor(3, 30), 1, 20.0, 40.0, "blur"),
    (lambda: sx.Tensor(13, 13), 4, 20.0, 40.0, "blur"),
    (lambda: sx.Tensor(13, 13), 2**31 - 1, 20.0, 40.0, "blur"),
    (lambda: sx.Tensor(5, 5), 1, 20.0, 40.0, "blur"),       # 1 x 1: blurred, but no room for sobel
    (lambda: sx.Tensor(5, 5), 1, 20.0, 40.0, "sobel"),
    (lambda: sx.Tensor(6, 40), 1, 20.0, 40.0, "edges"),     # 2 x 36 -> sobel gives 0 rows
    (lambda: sx.Tensor(9, 9), 1, -1.0, 40.0, "threshold"),  # double_threshold checks nothing
    (lambda: sx.Tensor(9, 9), 1, -1.0, 40.0, "edges"),
    (lambda: sx.Tensor(9, 9), 1, 5.0, -1.0, "edges"),
    (lambda: sx.Tensor(9, 9), 1, 50.0, 40.0, "edges"),
    (lambda: sx.Tensor(9, 9), 1, math.nan, math.nan, "edges"),
    (lambda: sx.Tensor(9, 9), 1, 0.0, -math.inf, "edges"),
])
def test_errors_are_those_of_the_stage_calls(capfd, image, blur, low, high, stage):
    expected = outcome(lambda: chain(image(), blur, low, high, stage))
    assert outcome(lambda: _engine.detect(image(), blur, low, high, stage, 3)) == expected
    capfd.readouterr()


@pytest.mark.parametrize("args, error", [
    ((sx.Tensor(9, 9), 1, 20.0, 40.0, "edges", 0), "ValueError: detect: threads must be >= 1"),
    ((sx.Tensor(9, 9), 1, 20.0, 40.0, "edges", -5), "ValueError: detect: threads must be >= 1"),
    ((sx.Tensor(9, 9), 1, 20.0, 40.0, "hysterisis", 2),
     "ValueError: detect: stage must be one of blur, sobel, nms, threshold, edges"),
    ((sx.Tensor(9, 9), 1, 20.0, 40.0, "edges", 2**31), "TypeError"),
    ((np.zeros((9, 9), np.float32), 1, 20.0, 40.0, "edges", 2), "TypeError"),
])
def test_arguments_of_its_own(args, error):
    assert outcome(lambda: _engine.detect(*args)).split(":")[0] == error.split(":")[0]
    if ":" in error:
        assert outcome(lambda: _engine.detect(*args)) == error


def main_thread_sees_a_worker_inside(call, most_calls):
    """Whether this (the main) thread, running Python, finds a worker thread
    between the statements just before and just after call(), while the worker
    calls it again and again: until it is seen, most_calls times, or for
    HANG_SECONDS.

    The switch interval is set far beyond all of that, so the interpreter lock
    changes hands only where its holder gives it up by itself: in call(), if
    call() releases it, and in this thread's waits. With the lock held for the
    whole of call(), this thread can take it only once the worker has finished,
    and then finds it outside; with the lock released, this thread takes it in
    one of the calls and finds the worker inside, however slow the machine.
    """
    where = ["not started"]
    seen = threading.Event()
    finished = threading.Event()
    errors = []

    def work():
        deadline = time.monotonic() + HANG_SECONDS
        try:
            for _ in range(most_calls):
                where[0] = "inside"
                call()
                where[0] = "outside"
                if seen.is_set() or time.monotonic() > deadline:
                    break
        except BaseException as error:  # reported by the test
            errors.append(error)
        finally:
            where[0] = "finished"
            finished.set()

    interval = sys.getswitchinterval()
    gc.collect()
    gc.disable()  # a collection in the worker could run finalisers that give the lock up
    sys.setswitchinterval(100 * HANG_SECONDS)
    worker = threading.Thread(target=work)
    try:
        worker.start()
        while not finished.is_set():
            if where[0] == "inside":
                seen.set()
                break
            finished.wait(0.001)  # gives the lock up, for the worker to go on
        worker.join()
    finally:
        sys.setswitchinterval(interval)
        gc.enable()
    assert not errors, errors
    return seen.is_set()


def test_other_python_threads_run_while_it_works():
    gray = cv2.imread(str(DATA / "coins.png"), cv2.IMREAD_GRAYSCALE)
    image = sx.from_list(cv2.resize(gray, (4096, 4096)).astype(np.float32))
    assert main_thread_sees_a_worker_inside(lambda: _engine.detect(image, 2, 20.0, 40.0, "edges", 2), 10**6)


def test_the_probe_of_the_lock_sees_no_thread_run_inside_a_call_that_holds_it():
    # The stage calls of _sarnovix hold the interpreter lock throughout.
    image = sx.from_list(np.ones((1024, 1024), np.float32))
    assert not main_thread_sees_a_worker_inside(lambda: sx.sobel_operator(image), 20)


def settled_task_count(at_most, patience=60.0):
    """The threads of this process, once at most `at_most` are left or after
    `patience` seconds.

    A thread that was joined can stay in /proc for a moment after its join
    returned, longer on a busy machine; one that was never joined stays for
    good, and the count is then above at_most when the patience runs out.
    """
    deadline = time.monotonic() + patience
    while len(os.listdir("/proc/self/task")) > at_most and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(os.listdir("/proc/self/task"))


# The children count their threads with the same helper.
SETTLED_TASK_COUNT = "import os, time\n" + inspect.getsource(settled_task_count)

INTERRUPTED_CHILD = SETTLED_TASK_COUNT + textwrap.dedent("""
    import sys
    import _sarnovix as sx
    from sarnovix import _engine
    from reliability import interrupt_timing
    def tasks():
        return len(os.listdir("/proc/self/task"))
    image = sx.Tensor(4096, 4096)
    image.set(0, 0, 1.0)
    _engine.detect(sx.Tensor(1024, 1024), 1, 20.0, 40.0, "edges", int(sys.argv[1]))  # the kept threads
    before = tasks()
    # The signal comes once the run's threads have worked for a while: with
    # more threads than processors, the calling thread may do little of it.
    sender = interrupt_timing.Sender("busy-process", 0.1)
    sender.arm()
    try:
        while True:
            _engine.detect(image, 1, 20.0, 40.0, "edges", int(sys.argv[1]))
    except KeyboardInterrupt:
        caught = interrupt_timing.moment()
    latency = interrupt_timing.latency(sender.report(), caught)
    sender.close()
    print(latency, settled_task_count(before) - before, image.get(0, 0), image.get(4095, 4095), flush=True)
""")


@pytest.mark.parametrize("threads", [1, 4, 16])
def test_ctrl_c_stops_a_run_promptly_and_leaves_no_thread_behind(threads):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD, str(threads)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    latency, extra_tasks, first, last = done.stdout.split()
    assert float(latency) <= PROMPT_SECONDS
    assert int(extra_tasks) == 0, "threads beyond the kept ones were left behind"
    assert (float(first), float(last)) == (1.0, 0.0)


def engine_in_worker(seed):
    image = random_with_specials(120, 90, seed)
    return raw(_engine.detect(image, 1, 20.0, 40.0, "edges", 4)) == raw(chain(image, 1, 20.0, 40.0, "edges"))


# In a process of its own, so that no thread that an earlier test joined can
# leave the count between two readings.
KEPT_CHILD = SETTLED_TASK_COUNT + inspect.getsource(random_with_specials) + textwrap.dedent("""
    import hashlib, json, sys, threading
    import numpy as np
    import _sarnovix as sx
    from sarnovix import _engine
    sanitizer_threads = int(sys.argv[1])
    image = random_with_specials(600, 500)
    def edges(threads):
        result = _engine.detect(image, 1, 20.0, 40.0, "edges", threads)
        return hashlib.sha256(np.asarray(result).tobytes()).hexdigest()
    before = len(os.listdir("/proc/self/task"))
    results = [edges(4)]
    kept = len(os.listdir("/proc/self/task"))  # no thread has been joined yet
    results.append(edges(3))
    after_fewer = settled_task_count(kept + sanitizer_threads)
    # Runs from several Python threads at once: one has the kept threads, the others their own.
    callers = [threading.Thread(target=lambda: results.append(edges(4))) for _ in range(4)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    after_concurrent = settled_task_count(kept + sanitizer_threads)
    print(json.dumps({"started": kept - before, "after_fewer": after_fewer - kept,
                      "after_concurrent": after_concurrent - kept, "results": results}))
""")


def test_threads_are_kept_between_runs_and_shared_by_concurrent_ones():
    done = subprocess.run([sys.executable, "-c", KEPT_CHILD, str(SANITIZER_THREADS)], capture_output=True,
                          text=True, timeout=3 * HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    counts = json.loads(done.stdout)
    expected = hashlib.sha256(raw(chain(random_with_specials(600, 500), 1, 20.0, 40.0, "edges"))).hexdigest()
    assert counts.pop("results") == [expected] * 6
    # A run on 4 threads keeps 3 besides the caller's; later runs neither start
    # threads that stay nor join the kept ones.
    assert 3 <= counts["started"] <= 3 + SANITIZER_THREADS, counts
    assert 0 <= counts["after_fewer"] <= SANITIZER_THREADS, counts
    assert 0 <= counts["after_concurrent"] <= SANITIZER_THREADS, counts


def test_runs_in_forked_worker_processes_after_a_run_in_the_parent(capfd):
    import multiprocessing

    _engine.detect(random_with_specials(64, 64), 1, 20.0, 40.0, "edges", 4)
    with multiprocessing.get_context("fork").Pool(3) as pool:
        assert pool.map(engine_in_worker, range(6), chunksize=1) == [True] * 6
    capfd.readouterr()


EXITING_CHILD = SETTLED_TASK_COUNT + textwrap.dedent("""
    import atexit
    # Registered first, so it runs last: after the module's own exit handler.
    atexit.register(lambda: print(settled_task_count(before), flush=True))
    import _sarnovix as sx
    from sarnovix import _engine
    before = len(os.listdir("/proc/self/task"))
    print(before, flush=True)
    _engine.detect(sx.Tensor(600, 500), 1, 20.0, 40.0, "edges", 4)
""")


def test_kept_threads_are_joined_as_the_interpreter_exits():
    done = subprocess.run([sys.executable, "-c", EXITING_CHILD], capture_output=True, text=True,
                          timeout=3 * HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    before, at_exit = map(int, done.stdout.split())
    assert at_exit <= before + SANITIZER_THREADS


HANDLED_CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import _sarnovix as sx
    from sarnovix import _engine
    from reliability import interrupt_timing
    calls = []
    signal.signal(signal.SIGINT, lambda *args: calls.append(1))
    image = sx.from_list(np.random.default_rng(3).uniform(0, 255, (4096, 4096)).astype(np.float32))
    threads = int(sys.argv[1])
    expected = np.asarray(_engine.detect(image, 1, 20.0, 40.0, "edges", 1)).tobytes()
    started = time.thread_time()
    _engine.detect(image, 1, 20.0, 40.0, "edges", threads)
    # The signal comes a third of the way through this thread's part of a run.
    busy = (time.thread_time() - started) / 3
    for attempt in range(5):
        sender = interrupt_timing.Sender("busy", busy)
        sender.arm()
        result = _engine.detect(image, 1, 20.0, 40.0, "edges", threads)
        sent = sender.report() is not None
        sender.close()
        if sent:
            break
    print(sent, len(calls), np.asarray(result).tobytes() == expected)
""")


@pytest.mark.parametrize("threads", [1, 4])
def test_a_sigint_handler_that_returns_lets_the_run_finish_with_the_same_bits(threads):
    done = subprocess.run([sys.executable, "-c", HANDLED_CHILD, str(threads)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True 1 True\n"


# Wider than the widest rows the fused stages work on whole (16384 columns): they
# go through such an image in tiles of columns, which must change no bit. 8-bit
# pixels and floats with NaN and infinities; one thread and several; thin and
# colour edges against hysteresis of the engine's own suppressed map.
WIDE = (21, 2 * 16384 + 77)


@pytest.fixture(scope="module")
def wide_pixels():
    pixels = np.random.default_rng(11).integers(0, 256, WIDE, dtype=np.uint8)
    pixels[:, 16380:16400] = 255  # an edge across the first tiles' seam
    return pixels


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("stage", ["sobel", "nms", "threshold", "edges"])
def test_wide_images_have_the_bits_of_the_stage_calls(wide_pixels, stage, threads):
    as_floats = sx.from_list(wide_pixels.astype(np.float32))
    expected = raw(chain(as_floats, 1, 20.0, 40.0, stage))
    assert raw(_engine.detect(wide_pixels, 1, 20.0, 40.0, stage, threads)) == expected
    assert raw(_engine.detect(as_floats, 1, 20.0, 40.0, stage, threads)) == expected
    specials = random_with_specials(*WIDE, seed=12)
    assert raw(_engine.detect(specials, 1, 20.0, 40.0, stage, threads)) == raw(chain(specials, 1, 20.0, 40.0, stage))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("thin, color", [(True, False), (False, True), (True, True)])
def test_wide_thin_and_colour_edges_are_hysteresis_of_their_suppressed_map(wide_pixels, thin, color, threads):
    image = np.ascontiguousarray(np.stack([wide_pixels, wide_pixels[:, ::-1], wide_pixels[::-1]], axis=2)) \
        if color else wide_pixels
    options = dict(thin=thin, color=color)
    suppressed = _engine.detect(image, 1, 20.0, 40.0, "nms", threads, **options)
    edges = _engine.detect(image, 1, 20.0, 40.0, "edges", threads, **options)
    assert raw(edges) == raw(sx.hysterisis(sx.from_list(np.asarray(suppressed)), 20.0, 40.0))
    assert np.asarray(edges)[:, 16370:16400].any()  # edges at the seam
