"""Worker processes that run one task at a time, and outlive each other's deaths.

Each worker has a pipe for its tasks and one for its results, and holds at
most two tasks: the one it runs and the next. So when one dies (a signal, the
kernel's out-of-memory killer, a crash in native code), the end of its results
pipe says so at once, the one task it was running is reported as lost with the
reason, and a new worker takes its place and the task it had not begun. A worker dies with the process that
started it (Linux's parent-death signal), and the pool kills and reaps its
workers on any exception, Ctrl-C included, before it passes the exception on.

A worker that has spent longer than the pool's time limit on one task (a
decoder stuck on a file, a read that never returns, a worker stopped with
SIGSTOP) is killed, and its task is lost as a dead worker's is, with that reason.

Workers are copies of this process (fork) only while it runs a single thread:
a copy of a process with other threads, the engine's native ones included, may
inherit a lock that one of them held. Otherwise each worker is a new
interpreter that imports just the task's function, never the `__main__`
module, so a script without an `if __name__ == "__main__"` guard, or a call
from a thread, works as well.
"""
from __future__ import annotations

import collections
import contextlib
import ctypes
import json
import os
import selectors
import signal
import subprocess
import sys
import time
from multiprocessing.connection import Connection
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence

PR_SET_PDEATHSIG = 1  # from <sys/prctl.h>


def single_threaded() -> bool:
    """Whether this process runs one thread, native threads counted (Linux's /proc)."""
    try:
        return len(os.listdir("/proc/self/task")) == 1
    except OSError:
        return False


def death_reason(exit_code: Optional[int]) -> str:
    """What ended a worker, from its exit code (negative: the signal's number;
    None: unknown, its status was collected elsewhere)."""
    if exit_code is None:
        return "worker died"
    if exit_code < 0:
        try:
            name = signal.Signals(-exit_code).name
        except ValueError:
            return f"worker died: signal {-exit_code}"
        return f"worker died: signal {-exit_code} ({name})"
    return f"worker exited with status {exit_code}"


def _die_with_parent(parent: int) -> None:
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):  # not Linux: the worker ends when its task pipe closes
        pass
    if os.getppid() != parent:  # the parent was gone before the signal was arranged
        os._exit(1)


def serve(function: Callable[[Any], Any], task_fd: int, result_fd: int, parent: int) -> None:
    """A worker's life: answer each task from `task_fd` with function(task) on
    `result_fd` until the task pipe closes. Ctrl-C is the parent's to answer;
    SIGTERM and SIGHUP end the worker."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    _die_with_parent(parent)
    tasks, results = Connection(task_fd, writable=False), Connection(result_fd, readable=False)
    try:
        while True:
            try:
                task = tasks.recv()
            except EOFError:
                return
            results.send(function(task))
    except OSError:  # the parent is gone
        return


# A new interpreter's start: Ctrl-C left to the parent from the first statement on,
# the parent's search path, then the task's function.
_BOOT = ("import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); "
         "import sys, json, importlib; sys.path[:] = json.loads(sys.argv[1]); "
         "from sarnovix import worker_pool; "
         "module, name = sys.argv[2].split(':'); "
         "worker_pool.serve(getattr(importlib.import_module(module), name), *map(int, sys.argv[3:6]))")


_STOPPING_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Ctrl-C, SIGTERM and SIGHUP wait (the calling thread's mask) until the block is over."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


class _Worker:
    def __init__(self, pid: int, tasks: Connection, results: Connection,
                 process: "Optional[subprocess.Popen[bytes]]") -> None:
        self.pid, self.tasks, self.results, self.process = pid, tasks, results, process
        self.held: Deque[Any] = collections.deque()  # tasks sent and not yet answered, the running one first
        self.began = 0.0  # time.monotonic() when it began the running task
        self.timed_out = False
        self.exit_code: Optional[int] = None
        self.reaped = False

    def fds(self) -> List[int]:
        return [self.tasks.fileno(), self.results.fileno()]

    def kill(self) -> None:
        if not self.reaped:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def reap(self) -> Optional[int]:
        """Closes the pipes and waits for the process to end; its exit code."""
        for connection in (self.tasks, self.results):
            if not connection.closed:
                connection.close()
        if not self.reaped:
            if self.process is not None:
                self.exit_code = self.process.wait()
            else:
                try:
                    self.exit_code = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
                except ChildProcessError:  # collected by someone else
                    self.exit_code = None
            self.reaped = True
        return self.exit_code


def _start(function: Callable[[Any], Any], others: Sequence[_Worker]) -> _Worker:
    task_r, task_w = os.pipe()
    result_r, result_w = os.pipe()
    parent = os.getpid()
    process: "Optional[subprocess.Popen[bytes]]" = None
    pid = -1
    try:
        if single_threaded():
            pid = os.fork()
            if pid == 0:  # the worker: it must never return into the caller
                code = 1
                try:
                    for fd in [task_w, result_r] + [fd for w in others for fd in w.fds()]:
                        os.close(fd)
                    serve(function, task_r, result_w, parent)
                    code = 0
                finally:
                    os._exit(code)
        else:
            if not sys.executable:
                raise RuntimeError("cannot start worker processes: the interpreter's path (sys.executable) "
                                   "is not known; use jobs=1")
            name = f"{function.__module__}:{function.__qualname__}"
            process = subprocess.Popen(
                [sys.executable, *subprocess._args_from_interpreter_flags(), "-c", _BOOT,  # type: ignore[attr-defined]
                 json.dumps(sys.path), name, str(task_r), str(result_w), str(parent)],
                pass_fds=(task_r, result_w), stdin=subprocess.DEVNULL)
            pid = process.pid
    except OSError as e:
        os.close(task_w)
        os.close(result_r)
        raise RuntimeError(f"cannot start a worker process: {e.strerror or e}") from None
    except BaseException:
        os.close(task_w)
        os.close(result_r)
        raise
    finally:
        os.close(task_r)
        os.close(result_w)
    return _Worker(pid, Connection(task_w, readable=False), Connection(result_r, writable=False), process)


# Tasks a worker holds at a time: the one it runs and the next, so that it never
# waits for this process between two.
_HELD = 2


def timed_out_reason(seconds: float) -> str:
    return f"no result after {seconds:g} s: its worker was stopped"


def run(function: Callable[[Any], Any], tasks: Sequence[Any], jobs: int, on_result: Callable[[Any, Any], None],
        on_lost: Callable[[Any, str], None], clean_up: Callable[[Any, int], None],
        task_seconds: Optional[float] = None) -> None:
    """function(task) for every task, on up to `jobs` worker processes.

    on_result(task, result) is called in this process as each task is done;
    for a task whose worker died on it, or was killed after `task_seconds` on
    it (None: no limit), clean_up(task, pid) once that worker has been reaped
    (to remove what it left half done), then on_lost(task, reason) with
    death_reason's or timed_out_reason's words; the tasks it held but had not
    begun go to a new worker that takes its place. Returns when every task is
    done or lost. `function`
    must be a module-level function (a new interpreter imports it by name).
    On any exception every worker is killed and reaped, and clean_up called
    for the task each was running, before the exception goes on.
    """
    queue: Deque[Any] = collections.deque(tasks)
    workers: Dict[int, _Worker] = {}  # by the descriptor of its results pipe
    with selectors.DefaultSelector() as selector:

        def start() -> None:
            worker = _start(function, list(workers.values()))
            workers[worker.results.fileno()] = worker
            selector.register(worker.results.fileno(), selectors.EVENT_READ)
            fill(worker)

        def fill(worker: _Worker) -> None:
            while queue and len(worker.held) < _HELD:
                if not worker.held:
                    worker.began = time.monotonic()
                worker.held.append(queue.popleft())
                try:
                    worker.tasks.send(worker.held[-1])
                except OSError:  # it died already: the end of its results pipe says so
                    return

        def wait(running: Iterable[_Worker]) -> Optional[float]:
            """How long the selector may wait: until the first running task's time is up."""
            if task_seconds is None:
                return None
            ends = [w.began + task_seconds for w in running if w.held and not w.timed_out]
            return max(0.0, min(ends) - time.monotonic()) if ends else None

        def retire(worker: _Worker) -> Optional[int]:
            selector.unregister(worker.results.fileno())
            del workers[worker.results.fileno()]
            return worker.reap()

        try:
            while queue and len(workers) < jobs:
                start()
            while workers:
                for key, _ in selector.select(wait(workers.values())):
                    worker = workers[key.fd]
                    try:
                        result = worker.results.recv()
                    except (EOFError, OSError):
                        exit_code = retire(worker)
                        task = worker.held.popleft()
                        queue.extendleft(reversed(worker.held))  # not begun: they go to another worker
                        worker.held.clear()
                        clean_up(task, worker.pid)
                        on_lost(task, timed_out_reason(task_seconds) if worker.timed_out and task_seconds is not None
                                else death_reason(exit_code))
                        if queue and len(workers) < jobs:
                            start()
                        continue
                    on_result(worker.held.popleft(), result)
                    worker.began = time.monotonic()
                    fill(worker)
                    if not worker.held:  # no more work: its task pipe closes, and it ends
                        retire(worker)
                if task_seconds is not None:
                    # Killed, it ends its results pipe, and the loop above loses its task.
                    now = time.monotonic()
                    for worker in workers.values():
                        if worker.held and not worker.timed_out and now - worker.began >= task_seconds:
                            worker.timed_out = True
                            worker.kill()
        except BaseException:
            with _signals_held():  # a second Ctrl-C or SIGTERM waits until the workers are gone
                for worker in workers.values():
                    worker.kill()
                for worker in workers.values():
                    worker.reap()
                    if worker.held:
                        clean_up(worker.held[0], worker.pid)
            raise
