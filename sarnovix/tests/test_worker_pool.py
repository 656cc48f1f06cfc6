"""The batch runs' worker processes: a dead worker loses the one task it ran, an
exception in the caller leaves no worker behind."""
import os
import signal
import threading
import time

import pytest

from sarnovix import worker_pool


def die_on_three(task):
    """The task and the worker's pid; the worker given task 3 kills itself."""
    if task == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    return task, os.getpid()


def slow_unless_zero(task):
    if task != 0:
        time.sleep(600)
    return task, os.getpid()


@pytest.fixture(params=["fork", "new interpreter"])
def start_method(request):
    """Workers as copies of this process, or (with a second thread running) as new interpreters."""
    if request.param == "fork":
        # A joined thread's kernel thread may take a moment to go.
        deadline = time.monotonic() + 30
        while not worker_pool.single_threaded() and time.monotonic() < deadline:
            time.sleep(0.01)
        if not worker_pool.single_threaded():
            pytest.skip("this process runs other threads")
        yield
        return
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    try:
        assert not worker_pool.single_threaded()
        yield
    finally:
        stop.set()
        other.join()


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_dead_worker_loses_only_the_task_it_ran(start_method, jobs):
    done, lost, cleaned = {}, [], []
    worker_pool.run(die_on_three, range(12), jobs, lambda task, result: done.setdefault(task, result),
                    lambda task, code: lost.append((task, code)), lambda task, pid: cleaned.append((task, pid)))
    assert lost == [(3, -signal.SIGKILL)]
    assert sorted(done) == [t for t in range(12) if t != 3]  # the task it held but had not begun was done too
    assert [task for task, _ in cleaned] == [3]
    dead = cleaned[0][1]
    assert all(task < 3 for task, (_, pid) in done.items() if pid == dead)  # answered before it died
    assert worker_pool.death_reason(-signal.SIGKILL) == "worker died: signal 9 (SIGKILL)"


def test_an_exception_in_the_caller_kills_and_reaps_every_worker(start_method):
    pids, cleaned = [], []

    def first_result(task, result):
        pids.append(result[1])
        raise KeyboardInterrupt

    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        worker_pool.run(slow_unless_zero, range(8), 3, first_result, lambda task, code: None,
                        lambda task, pid: cleaned.append((task, pid)))
    assert time.monotonic() - started < 120  # the sleeping workers were killed, not waited for
    # Each of the three workers was running a task when the exception came: its first, or its second.
    assert len(cleaned) == 3 and {t for t, _ in cleaned} <= set(range(1, 8))
    for pid in pids + [pid for _, pid in cleaned]:
        with pytest.raises(ChildProcessError):  # reaped: no zombie is left either
            os.waitpid(pid, os.WNOHANG)
