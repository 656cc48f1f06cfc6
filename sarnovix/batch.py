"""The edge detector over many image files: on all cores, or on a Dask cluster.

Each file is read, run through the stages and written by the process that
handles it; what travels between processes is file paths and small results.
"""
from __future__ import annotations

import contextlib
import glob
import importlib
import multiprocessing
import os
import signal
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from sarnovix.detector_checks import check_thresholds
from sarnovix.image_files import FORMATS, format_refusal
from sarnovix.pipeline import LEVEL_STAGES, check_stage

# Files a folder contributes: the suffixes of the formats OpenCV reads.
IMAGE_SUFFIXES = frozenset({
    ".png", ".jpg", ".jpeg", ".jpe", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".pgm", ".pbm", ".ppm",
    ".pnm", ".pxm", ".pfm", ".sr", ".ras", ".jp2", ".exr", ".hdr", ".pic", ".avif",
})


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


@dataclass(frozen=True)
class Settings:
    """What to compute for each file."""
    blur_passes: int = 1
    low: float = 20.0
    high: float = 40.0
    stage: str = "edges"
    threads: int = 1


@dataclass(frozen=True)
class FileResult:
    """The outcome for one input file."""
    path: str
    output: Optional[str]
    error: Optional[str] = None  # why the file failed; None when it succeeded
    rows: int = 0  # size of the computed map
    cols: int = 0
    edge_pixels: Optional[int] = None  # pixels at 255, for the edge and threshold maps
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return self.error is None


class PlanError(ValueError):
    """The outputs cannot be written as asked; `problems` has one line per reason."""

    def __init__(self, problems: List[str]) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems


def expand_inputs(inputs: Iterable[str]) -> Tuple[List[str], List[FileResult]]:
    """The files named by `inputs` (files, folders of images, glob patterns), in order.

    Inputs that name no file at all (an empty folder, a pattern matching
    nothing) come back as failed results.
    """
    files: List[str] = []
    empty: List[FileResult] = []
    seen = set()

    def add(path: str) -> None:
        key = os.path.realpath(path)  # the same file named twice is processed once
        if key not in seen:
            seen.add(key)
            files.append(path)

    for item in inputs:
        if os.path.isdir(item):
            found = sorted(os.path.join(item, name) for name in os.listdir(item)
                           if os.path.splitext(name)[1].lower() in IMAGE_SUFFIXES
                           and os.path.isfile(os.path.join(item, name)))
            if not found:
                empty.append(FileResult(item, None, "the folder holds no image files"))
            for path in found:
                add(path)
        elif glob.has_magic(item) and not os.path.lexists(item):
            matched = sorted(p for p in glob.glob(item) if not os.path.isdir(p))
            if not matched:
                empty.append(FileResult(item, None, "no file matches this pattern"))
            for path in matched:
                add(path)
        else:
            add(item)
    return files, empty


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _writable_folder(folder: str) -> Optional[str]:
    if not os.path.exists(folder):
        return f"the folder {folder!r} does not exist"
    if not os.path.isdir(folder):
        return f"{folder!r} is not a folder"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"the folder {folder!r} is not writable"
    # Permissions do not tell everything (/proc, a read-only mount, root's access):
    # a file is made there, and removed at once.
    try:
        descriptor, probe = tempfile.mkstemp(prefix=".sarnovix-probe-", dir=folder)
    except OSError as e:
        return f"no file can be made in the folder {folder!r} ({e.strerror or e})"
    os.close(descriptor)
    with contextlib.suppress(OSError):
        os.unlink(probe)
    return None


def plan_outputs(files: Sequence[str], *, output_dir: Optional[str] = None, output: Optional[str] = None,
                 fmt: Optional[str] = None) -> List[Optional[str]]:
    """The output path of each file, all checked before any image is read.

    With output_dir each file becomes DIR/<its name>.<format> (format png
    unless given); with output there must be exactly one file. No output may
    be an input, nor be shared by two inputs. Raises PlanError.
    """
    if output_dir is not None and output is not None:
        raise PlanError(["give either an output folder or an output file, not both"])
    if fmt is not None and fmt not in FORMATS:
        raise PlanError([f"unknown format {fmt!r}; choose one of {', '.join(FORMATS)}"])
    if output is not None:
        if len(files) != 1:
            raise PlanError([f"an output file takes exactly one input, not {len(files)}; use an output folder"])
        problem = "it is a folder" if os.path.isdir(output) else format_refusal(output)
        if problem is None and fmt is not None and os.path.splitext(output)[1].lower() != FORMATS[fmt]:
            problem = f"it does not end in {FORMATS[fmt]} of the {fmt} format"
        if problem is None:
            problem = _writable_folder(os.path.dirname(output) or ".")
        if problem is None and _same_file(output, files[0]):
            problem = "it is the input file"
        if problem:
            raise PlanError([f"cannot write {output!r}: {problem}"])
        return [output]
    if output_dir is None:
        return [None] * len(files)
    if os.path.exists(output_dir) and not os.path.isdir(output_dir):
        raise PlanError([f"cannot write into {output_dir!r}: it is not a folder"])
    suffix = FORMATS[fmt or "png"]
    outputs: List[Optional[str]] = []
    problems: List[str] = []
    taken: Dict[str, str] = {}
    input_paths = {os.path.realpath(f) for f in files}
    input_ids = set()
    for f in files:
        try:
            info = os.stat(f)
        except OSError:
            continue
        input_ids.add((info.st_dev, info.st_ino))
    for path in files:
        out = os.path.join(output_dir, os.path.splitext(os.path.basename(path))[0] + suffix)
        key = os.path.realpath(out)
        try:
            info = os.stat(out)
            out_id: Optional[Tuple[int, int]] = (info.st_dev, info.st_ino)
        except OSError:
            out_id = None
        if key in input_paths or out_id in input_ids:
            problems.append(f"{path}: its output {out!r} would overwrite an input")
        elif key in taken:
            problems.append(f"{path}: its output {out!r} is also the output of {taken[key]}")
        elif os.path.isdir(out):
            problems.append(f"{path}: its output {out!r} is a folder")
        taken.setdefault(key, path)
        outputs.append(out)
    if problems:
        raise PlanError(problems)
    if not os.path.exists(output_dir):
        try:
            os.makedirs(output_dir)
        except OSError as e:
            raise PlanError([f"cannot make the output folder {output_dir!r}: {e.strerror or e}"]) from None
    problem = _writable_folder(output_dir)
    if problem:
        raise PlanError([f"cannot write into {output_dir!r}: {problem}"])
    return outputs


class _Failure(Exception):
    """A file's processing stopped; the message is its error."""


def _read(read: Callable[..., Any], path: str) -> Any:
    from sarnovix.reading import UnreadableImage

    try:
        return read(path, quiet=True)
    except UnreadableImage as e:
        raise _Failure(f"cannot read: {e}") from None
    except MemoryError:
        raise _Failure("cannot read: not enough memory for the image") from None


def _map_pixels(path: str, settings: Settings) -> Tuple[Any, int, int]:
    """The 8-bit pixels of the file's map (a buffer), and its rows and columns:
    the engine's map as bytes, from the file's 8-bit pixels."""
    from sarnovix import detection
    from sarnovix.reading import image_size, read_gray8

    pixels = _read(read_gray8, path)
    try:
        edge_map = detection.detect(pixels, settings.blur_passes, settings.low, settings.high, settings.stage,
                                    settings.threads, as_bytes=True)
    except (RuntimeError, MemoryError, ValueError) as e:
        height, width = image_size(pixels)
        raise _Failure(f"the pipeline failed on a {height} x {width} image: {e}") from None
    rows, cols = image_size(edge_map)
    return edge_map, rows, cols


def process_file(path: str, output: Optional[str], settings: Settings) -> FileResult:
    """Read one file, compute its map and write it; a failure comes back as the result's error."""
    from sarnovix import _codecs
    from sarnovix.image_files import ImageWriteError, write_pixels

    start = time.perf_counter()
    try:
        pixels, rows, cols = _map_pixels(path, settings)
    except _Failure as e:
        return FileResult(path, output, str(e))
    edge_pixels = _codecs.count_byte(pixels, 255) if settings.stage in LEVEL_STAGES else None
    if output is not None:
        try:
            write_pixels(pixels, rows, cols, output)
        except ImageWriteError as e:
            return FileResult(path, output, f"cannot write {output!r}: {e}", rows, cols, edge_pixels)
    return FileResult(path, output, None, rows, cols, edge_pixels, time.perf_counter() - start)


def _safe_process(task: Tuple[int, str, Optional[str], Settings]) -> Tuple[int, FileResult]:
    index, path, output, settings = task
    try:
        return index, process_file(path, output, settings)
    except Exception as e:  # a fault of this code: still one line for the file, and the rest go on
        return index, FileResult(path, output, f"failed: {type(e).__name__}: {e}")


def _worker_start() -> None:
    # The parent process answers Ctrl-C by stopping the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


OnResult = Callable[[FileResult], None]


def _run_here(tasks: List[Tuple[int, str, Optional[str], Settings]], on_result: OnResult) -> List[FileResult]:
    results = []
    for task in tasks:
        _, result = _safe_process(task)
        on_result(result)
        results.append(result)
    return results


def _worker_context() -> Any:
    """How worker processes start: as copies of this process while it runs one
    thread (quickest: the extension is loaded already), else from a fork server,
    a clean process that loaded the extension once, since a copy of a process
    with other threads may inherit a lock that one of them held."""
    if threading.active_count() == 1:
        return multiprocessing.get_context("fork")
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["sarnovix.batch", "sarnovix.pipeline", "sarnovix.reading", "sarnovix._engine"])
    return context


def _run_pool(tasks: List[Tuple[int, str, Optional[str], Settings]], jobs: int,
              on_result: OnResult) -> List[FileResult]:
    context = _worker_context()
    results: List[Optional[FileResult]] = [None] * len(tasks)
    pool = context.Pool(jobs, initializer=_worker_start)
    try:
        for index, result in pool.imap_unordered(_safe_process, tasks):
            results[index] = result
            on_result(result)
        pool.close()
    except BaseException:
        pool.terminate()
        raise
    finally:
        pool.join()
    return [r for r in results if r is not None]


def _run_dask(tasks: List[Tuple[int, str, Optional[str], Settings]], client: Any,
              on_result: OnResult) -> List[FileResult]:
    as_completed: Callable[[List[Any]], Iterable[Any]] = importlib.import_module("distributed").as_completed
    futures = client.map(_safe_process, tasks, pure=False)
    results: List[Optional[FileResult]] = [None] * len(tasks)
    where = {future.key: task for future, task in zip(futures, tasks)}
    try:
        for future in as_completed(futures):
            index, path, output, _ = where[future.key]
            try:
                _, result = future.result()
            except Exception as e:  # the worker died or the cluster went away
                result = FileResult(path, output, f"the Dask task failed: {type(e).__name__}: {e}")
            results[index] = result
            on_result(result)
    except BaseException:
        client.cancel(futures)
        raise
    return [r for r in results if r is not None]


def run(files: Sequence[str], outputs: Sequence[Optional[str]], settings: Settings, *, jobs: int = 1,
        client: Any = None, on_result: Optional[OnResult] = None) -> List[FileResult]:
    """Process every file (outputs from plan_outputs); results in the order of `files`."""
    tasks = [(i, path, out, settings) for i, (path, out) in enumerate(zip(files, outputs))]
    report: OnResult = on_result or (lambda result: None)
    if client is not None:
        return _run_dask(tasks, client, report)
    if jobs <= 1 or len(tasks) <= 1:
        return _run_here(tasks, report)
    return _run_pool(tasks, min(jobs, len(tasks)), report)


def edges(paths: Union[str, Iterable[str]], *, output_dir: Optional[str] = None, format: str = "png",
          blur: int = 1, low: float = 20.0, high: float = 40.0, stage: str = "edges", jobs: Optional[int] = None,
          client: Any = None) -> List[FileResult]:
    """Run the edge detector on many files and write each map into `output_dir`.

    `paths` are image files, folders (their images) or glob patterns. The work
    runs on `jobs` worker processes (default: the usable cores), or on the
    Dask cluster of `client` (a distributed.Client) when one is given; the
    workers read and write the files themselves. Returns one FileResult per
    file, in input order; a file that fails is a result with its error, and
    the others carry on. Without output_dir nothing is written.
    """
    check_stage(stage)
    check_thresholds(low, high)
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1):
        raise ValueError(f"jobs must be an int >= 1, got {jobs!r}")
    files, empty = expand_inputs([paths] if isinstance(paths, str) else list(paths))
    outputs = plan_outputs(files, output_dir=output_dir, fmt=format if output_dir is not None else None)
    settings = Settings(blur, float(low), float(high), stage)
    return empty + run(files, outputs, settings, jobs=jobs or usable_cores(), client=client)
