"""The batch runs' worker processes: a dead worker loses the one task it ran, an
exception in the caller leaves no worker behind. Each case runs in a new
interpreter (this one may hold threads of earlier tests): one that runs a single
thread, whose workers are copies of it, or one with a second thread, whose
workers are new interpreters."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from sarnovix import worker_pool

HERE = os.path.dirname(os.path.abspath(__file__))


def die_on_three(task):
    """The task and the worker's pid; the worker given task 3 kills itself."""
    if task == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    return task, os.getpid()


def slow_unless_zero(task):
    if task != 0:
        time.sleep(600)
    return task, os.getpid()


def dead_worker(jobs):
    done, lost, cleaned = {}, [], []
    worker_pool.run(die_on_three, range(12), jobs, lambda task, result: done.setdefault(task, result[1]),
                    lambda task, reason: lost.append((task, reason)), lambda task, pid: cleaned.append((task, pid)))
    return {"done": done, "lost": lost, "cleaned": cleaned}


def hang_on_two(task):
    if task == 2:
        time.sleep(600)
    return task, os.getpid()


def timed_out(jobs):
    done, lost = {}, []
    started = time.monotonic()
    worker_pool.run(hang_on_two, range(6), jobs, lambda task, result: done.setdefault(task, result[1]),
                    lambda task, reason: lost.append((task, reason)), lambda task, pid: None, task_seconds=5)
    return {"done": sorted(done), "lost": lost, "seconds": time.monotonic() - started}


def interrupted():
    pids, cleaned = [], []

    def first_result(task, result):
        pids.append(result[1])
        raise KeyboardInterrupt

    started = time.monotonic()
    try:
        worker_pool.run(slow_unless_zero, range(8), 3, first_result, lambda task, reason: None,
                        lambda task, pid: cleaned.append((task, pid)))
    except KeyboardInterrupt:
        pass
    reaped = []
    for pid in pids + [pid for _, pid in cleaned]:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:  # reaped: no zombie is left either
            reaped.append(pid)
    return {"seconds": time.monotonic() - started, "pids": pids, "cleaned": cleaned, "reaped": reaped}


def in_child(scenario, *args, threaded):
    """scenario(*args) in a new interpreter; with `threaded`, beside a second thread."""
    code = f"""
import json, sys, threading
sys.path.insert(0, {HERE!r})
import test_worker_pool as t
from sarnovix import worker_pool
stop = threading.Event()
if {threaded!r}:
    threading.Thread(target=stop.wait).start()
assert worker_pool.single_threaded() != {threaded!r}
print(json.dumps(t.{scenario}(*{args!r})))
stop.set()
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("threaded", [False, True], ids=["fork", "new-interpreter"])
@pytest.mark.parametrize("jobs", [1, 3])
def test_a_dead_worker_loses_only_the_task_it_ran(threaded, jobs):
    got = in_child("dead_worker", jobs, threaded=threaded)
    assert got["lost"] == [[3, "worker died: signal 9 (SIGKILL)"]]
    # The task it held but had not begun was done by another worker.
    assert sorted(map(int, got["done"])) == [t for t in range(12) if t != 3]
    [[task, dead]] = got["cleaned"]
    assert task == 3 and all(int(t) < 3 for t, pid in got["done"].items() if pid == dead)


@pytest.mark.parametrize("threaded", [False, True], ids=["fork", "new-interpreter"])
def test_a_worker_past_the_time_limit_is_killed_and_its_task_lost(threaded):
    got = in_child("timed_out", 2, threaded=threaded)
    assert got["lost"] == [[2, "no result after 5 s: its worker was stopped"]]
    assert got["done"] == [0, 1, 3, 4, 5]
    assert got["seconds"] < 120  # killed, not waited for


@pytest.mark.parametrize("threaded", [False, True], ids=["fork", "new-interpreter"])
def test_an_exception_in_the_caller_kills_and_reaps_every_worker(threaded):
    got = in_child("interrupted", threaded=threaded)
    assert got["seconds"] < 120  # the sleeping workers were killed, not waited for
    # Each of the three workers was running a task when the exception came: its first, or its second.
    assert len(got["cleaned"]) == 3 and {t for t, _ in got["cleaned"]} <= set(range(1, 8))
    assert sorted(got["reaped"]) == sorted(got["pids"] + [pid for _, pid in got["cleaned"]])
