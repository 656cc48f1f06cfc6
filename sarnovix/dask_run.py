"""Batch runs on a Dask cluster: connecting, sending files in chunks, and a run
that ends when the cluster stops answering.

A sync `distributed.Client` waits without a bound in several places: the
handshake of a new connection, gathering a result, a scheduler that has
stopped (SIGSTOP, a hung machine) while its connection stays open. Every wait
here has a deadline of its own instead, and a cluster that fails the run ends
it with a ClusterError: one line that says what happened.
"""
from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import importlib
import importlib.util
import logging
import math
import multiprocessing
import os
import queue
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from sarnovix.batch import FileResult, Settings, _safe_process

Task = Tuple[int, str, Optional[str], Settings]
OnResult = Callable[[FileResult], None]

# How often the run looks for results and at the clock while it waits, seconds.
_TICK = 0.02
# The time that Dask's own bounded waits are given beyond theirs, seconds.
_GRACE = 1.0
# The tries a file sent on its own gets when its task fails (a worker died in it).
_SINGLE_TRIES = 2
# Chunks per worker thread at the start of a run (see chunk_tasks).
_CHUNKS_PER_THREAD = 2


@dataclasses.dataclass(frozen=True)
class Timeouts:
    """How long a Dask run waits, in seconds.

    `scheduler`: for the connection to the scheduler and for each of its
    answers (a result, the list of workers, a check that it still answers),
    and for a first worker when the cluster has none. `task`: for the next
    task to finish, while the scheduler answers; a run where no task finishes
    for this long stops (a worker stuck on a file, workers that never come).
    """
    scheduler: float = 10.0
    task: float = 600.0

    def __post_init__(self) -> None:
        for name in ("scheduler", "task"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0 < value < math.inf):
                raise ValueError(f"the Dask {name} timeout must be a number of seconds > 0, got {value!r}")


class ClusterError(RuntimeError):
    """The Dask cluster failed the run: unreachable, not a scheduler, stopped
    answering, gone, or no task finished in time. `results` holds the files
    that were done before it happened."""

    def __init__(self, message: str, results: Sequence[FileResult] = ()) -> None:
        super().__init__(message)
        self.results = list(results)


def _distributed() -> Any:
    try:
        return importlib.import_module("distributed")
    except ImportError:
        raise RuntimeError("--dask needs Dask: pip install 'sarnovix[dask]'") from None


def _seconds(value: float) -> str:
    return f"{value:g} s"


# --- connecting ----------------------------------------------------------------------------------

async def _identity(address: str, timeout: float) -> Dict[str, Any]:
    distributed = _distributed()
    async with distributed.rpc(address, timeout=timeout) as scheduler:
        identity: Dict[str, Any] = await scheduler.identity()
        return identity


def probe_scheduler(address: str, timeout: float) -> None:
    """Checks within `timeout` that a Dask scheduler answers at `address`;
    ClusterError says why not (no answer, a server that is not Dask's, a worker)."""
    prefix = f"cannot reach the Dask scheduler at {address!r}"

    async def probe() -> Dict[str, Any]:
        # Dask retries a refused connection until its own timeout, and then
        # says why; the outer bound is for the handshake, which has none.
        return await asyncio.wait_for(_identity(address, timeout), timeout + _GRACE)

    try:
        identity = asyncio.run(probe())
    except (asyncio.TimeoutError, TimeoutError):
        raise ClusterError(f"{prefix}: no answer in {_seconds(timeout)} (see --dask-timeout)") from None
    except ValueError as e:  # a malformed address
        raise ClusterError(f"{prefix}: {e}") from None
    except OSError as e:  # refused, or no such host: Dask's own message
        raise ClusterError(f"{prefix}: {e.strerror or e}") from None
    except Exception:  # bytes that are not Dask's protocol (an HTTP proxy's answer) read as a frame
        raise ClusterError(f"{prefix}: the server there does not speak Dask's protocol") from None
    kind = identity.get("type") if isinstance(identity, dict) else None
    if kind != "Scheduler":
        what = f"a Dask {kind.lower()}, not a scheduler" if isinstance(kind, str) else "not a Dask scheduler"
        raise ClusterError(f"{prefix}: the server there is {what}")


def _bounded(call: Callable[[], Any], timeout: float, message: str) -> Any:
    """call() on a helper thread, waited for at most `timeout` seconds (Ctrl-C
    ends the wait); ClusterError(message) when it has not returned by then."""
    box: "queue.Queue[Tuple[bool, Any]]" = queue.Queue()

    def target() -> None:
        try:
            box.put((True, call()))
        except BaseException as e:  # handed to the waiting thread
            box.put((False, e))

    threading.Thread(target=target, name="sarnovix-dask-call", daemon=True).start()
    try:
        ok, value = box.get(timeout=timeout)
    except queue.Empty:
        raise ClusterError(message) from None
    if not ok:
        raise value
    return value


# What the workers of a local cluster import before they start: Dask, and
# what each file needs.
_WORKER_MODULES = ["distributed", "sarnovix.dask_run", "sarnovix.reading", "sarnovix.image_files",
                   "sarnovix._engine", "sarnovix._codecs"]


def _start_worker_server() -> None:
    """Starts the fork server that the workers of a local cluster are made
    from: a clean process of one thread that imports Dask and this package
    once for them all (each worker would import them afresh from spawn, Dask's
    default), while this process imports Dask for itself."""
    multiprocessing.get_context("forkserver").set_forkserver_preload(_WORKER_MODULES)
    importlib.import_module("multiprocessing.forkserver").ensure_running()


def _start_local_cluster(distributed: Any, workers: int) -> Any:
    # The cluster's own log lines stay unprinted: a task's failure reaches the
    # run through its future, and a loaded machine's workers log a broken
    # heartbeat as the cluster shuts down, which is no concern of the run's.
    dask = importlib.import_module("dask")
    with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
        return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                        silence_logs=logging.CRITICAL)


@contextlib.contextmanager
def connect(address: str, workers: int, timeouts: Timeouts = Timeouts()) -> Iterator[Any]:
    """A distributed.Client: of a new cluster of `workers` processes on this
    machine for "local", else of the scheduler at `address` (checked first)."""
    if address == "local":
        if importlib.util.find_spec("distributed") is not None:
            _start_worker_server()
        distributed = _distributed()
        with _start_local_cluster(distributed, workers) as cluster:
            with distributed.Client(cluster, timeout=timeouts.scheduler) as client:
                yield client
        return
    distributed = _distributed()
    probe_scheduler(address, timeouts.scheduler)
    # The scheduler answered just now; should it stop before the client's own
    # handshake is done, that wait is bounded too.
    prefix = f"cannot reach the Dask scheduler at {address!r}"
    try:
        client = _bounded(lambda: distributed.Client(address, timeout=timeouts.scheduler, set_as_default=False),
                          2 * timeouts.scheduler,
                          f"{prefix}: no answer in {_seconds(timeouts.scheduler)} (see --dask-timeout)")
    except (Exception, asyncio.CancelledError) as e:
        if isinstance(e, ClusterError):
            raise
        raise ClusterError(f"{prefix}: {type(e).__name__}: {e}") from None
    try:
        yield client
    finally:
        _close(client, timeouts)


def _close(client: Any, timeouts: Timeouts) -> None:
    with contextlib.suppress(Exception, asyncio.CancelledError):
        client.close(timeout=timeouts.scheduler)


# --- the run -------------------------------------------------------------------------------------

def chunk_tasks(tasks: Sequence[Task], threads: int) -> List[List[Task]]:
    """The tasks in consecutive chunks, one Dask task each, so that the cost of
    a task round trip is shared by the files of a chunk: each chunk holds the
    files not yet chunked divided by twice the worker threads (at least one),
    so chunks start large and shrink, and the last ones even out the workers'
    ends."""
    chunks: List[List[Task]] = []
    start = 0
    while start < len(tasks):
        size = max(1, (len(tasks) - start) // (_CHUNKS_PER_THREAD * max(threads, 1)))
        chunks.append(list(tasks[start:start + size]))
        start += size
    return chunks


def process_chunk(chunk: Sequence[Task]) -> List[Tuple[int, FileResult]]:
    """A worker's task: each file of the chunk, in turn."""
    return [_safe_process(task) for task in chunk]


def _on_client(path: Optional[str]) -> Optional[str]:
    """`path` as the client's process would open it: relative paths joined to
    its working folder (not normalised: "a/../b" is left for the system to
    resolve, as it would be here)."""
    if path is None or os.path.isabs(path):
        return path
    return os.path.join(os.getcwd(), path)


def _address(client: Any) -> str:
    return str(getattr(client.scheduler, "address", "?"))


def ask(client: Any, timeouts: Timeouts, call: Callable[[], Any]) -> Any:
    """call(), a coroutine of the scheduler's (client.scheduler.identity), on
    the client's loop within the scheduler timeout; ClusterError when the
    scheduler does not answer in time or is gone."""
    try:
        return client.sync(call, callback_timeout=timeouts.scheduler + _GRACE)
    except (asyncio.TimeoutError, TimeoutError):
        raise ClusterError(f"the Dask scheduler at {_address(client)!r} stopped answering (no answer in "
                           f"{_seconds(timeouts.scheduler)}, see --dask-timeout)") from None
    except (Exception, asyncio.CancelledError) as e:
        raise ClusterError(f"lost the Dask scheduler at {_address(client)!r} ({type(e).__name__}: {e})") from None


def worker_threads(client: Any, timeouts: Timeouts = Timeouts()) -> Dict[str, int]:
    """The threads of each worker of the cluster, by worker address; waits up
    to the scheduler timeout for a first worker (ClusterError when none comes)."""
    deadline = time.monotonic() + timeouts.scheduler
    while True:
        identity = ask(client, timeouts, client.scheduler.identity)
        workers = identity.get("workers", {}) if isinstance(identity, dict) else {}
        threads = {str(address): max(1, int(w.get("nthreads", 1) or 1)) for address, w in workers.items()}
        if threads:
            return threads
        if time.monotonic() >= deadline:
            raise ClusterError(f"the Dask scheduler at {_address(client)!r} has no workers (none came in "
                               f"{_seconds(timeouts.scheduler)}, see --dask-timeout)")
        time.sleep(_TICK)


class _Run:
    def __init__(self, client: Any, tasks: Sequence[Task], on_result: OnResult, timeouts: Timeouts) -> None:
        self.client = client
        self.tasks = tasks
        self.on_result = on_result
        self.timeouts = timeouts
        self.address = _address(client)
        self.results: List[Optional[FileResult]] = [None] * len(tasks)
        self.position = {task[0]: i for i, task in enumerate(tasks)}  # a task's index: its place
        self.single_tries: Dict[int, int] = {}  # failed tries of a file sent on its own, by index
        # Files whose task on their own failed once, to be tried again each alone
        # on the cluster once nothing else is in flight.
        self.suspects: List[Task] = []

    def fail(self, message: str) -> ClusterError:
        left = sum(1 for r in self.results if r is None)
        return ClusterError(f"{message}; no result came for {left} of {len(self.tasks)} files",
                            [r for r in self.results if r is not None])

    def ask(self, call: Callable[..., Any]) -> Any:
        try:
            return ask(self.client, self.timeouts, call)
        except ClusterError as e:
            raise self.fail(str(e)) from None

    def record(self, index: int, result: FileResult) -> None:
        place = self.position[index]
        path, output = self.tasks[place][1], self.tasks[place][2]
        if result.path != path or result.output != output:
            error = result.error
            if error is not None and result.output is not None and output is not None:
                error = error.replace(repr(result.output), repr(output))
            result = dataclasses.replace(result, path=path, output=output, error=error)
        self.results[place] = result
        self.on_result(result)

    def finish(self, future: Any, outcome: Any, chunk: Sequence[Task]) -> List[List[Task]]:
        """Records a finished chunk; returns the chunks to send again."""
        status = getattr(future, "status", None)
        if status == "finished" and isinstance(outcome, list):
            for index, result in outcome:
                self.record(index, result)
            return []
        if status == "lost":
            # Its result was held by a worker that died before the result was
            # fetched (a file beside it killed the worker). While the scheduler
            # answers, the chunk is sent again as after an error.
            self.ask(self.client.scheduler.identity)
            outcome = RuntimeError("its result was lost with the worker that held it")
            status = "error"
        if status == "error":
            if len(chunk) > 1:
                # A worker died in it (a file that crashes a decoder, the
                # out-of-memory killer) or its result did not travel: each of
                # its files again on its own, so that only the file that fails
                # is reported. A file written already is written again the same.
                return [[task] for task in chunk]
            task = chunk[0]
            tries = self.single_tries[task[0]] = self.single_tries.get(task[0], 0) + 1
            if tries < _SINGLE_TRIES:
                # Dask counts a worker's death against every task the worker
                # held, so a file that sat beside the one that kills it can
                # fail too. It is tried again later, alone on the cluster: sent
                # again at once, it could sit beside the killer's own second
                # try and fail with it.
                self.suspects.append(task)
                return []
            exception = outcome[1] if isinstance(outcome, tuple) and len(outcome) == 3 else outcome
            self.record(task[0], FileResult(task[1], task[2], f"the Dask task failed: "
                                                              f"{type(exception).__name__}: {exception}"))
            return []
        # Cancelled: the scheduler went away, or was restarted.
        self.ask(self.client.scheduler.identity)  # says so when it does not answer
        raise self.fail(f"the Dask cluster at {self.address!r} dropped the run's tasks ({status})")

    def run(self) -> List[FileResult]:
        if not self.tasks:
            return []
        sent = [(index, _on_client(path) or "", _on_client(output), settings)
                for index, path, output, settings in self.tasks]
        try:
            threads = sum(worker_threads(self.client, self.timeouts).values())
        except ClusterError as e:
            raise self.fail(str(e)) from None
        chunks = chunk_tasks(sent, threads)
        futures = self.client.map(process_chunk, chunks, pure=False)
        chunk_of = {future.key: chunk for future, chunk in zip(futures, chunks)}
        # Results are fetched on the client's event loop as their tasks finish,
        # many at a time; this thread looks for them every tick.
        finished = _distributed().as_completed(futures, loop=self.client.loop, with_results=True,
                                               raise_errors=False)

        def send(again: List[List[Task]]) -> None:
            more = self.client.map(process_chunk, again, pure=False)
            chunk_of.update((f.key, c) for f, c in zip(more, again))
            futures.extend(more)
            finished.update(more)

        try:
            last_finished = last_answer = time.monotonic()
            while True:
                batch = finished.next_batch(block=False)
                if not batch and finished.is_empty() and not finished.has_ready():
                    if not self.suspects:
                        break
                    send([[self.suspects.pop(0)]])
                    continue
                if not batch:
                    now = time.monotonic()
                    if now - last_finished >= self.timeouts.task:
                        raise self.fail(f"no Dask task finished in {_seconds(self.timeouts.task)} "
                                        f"(see --dask-task-timeout)")
                    if now - last_answer >= self.timeouts.scheduler:
                        self.ask(self.client.scheduler.identity)
                        last_answer = time.monotonic()
                    time.sleep(_TICK)
                    continue
                for future, outcome in batch:
                    again = self.finish(future, outcome, chunk_of.pop(future.key))
                    if again:
                        send(again)
                last_finished = last_answer = time.monotonic()
        except BaseException:
            with contextlib.suppress(Exception, asyncio.CancelledError):
                self.client.cancel(futures)
            raise
        return [r for r in self.results if r is not None]


def run_on_cluster(tasks: Sequence[Task], client: Any, on_result: OnResult,
                   timeouts: Timeouts = Timeouts()) -> List[FileResult]:
    """Every task on the cluster of `client`, in chunks; results in task order.
    Input and output paths are resolved here, on the client, before they travel."""
    return _Run(client, tasks, on_result, timeouts).run()
