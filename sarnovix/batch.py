"""The edge detector over many image files: on all cores, or on a Dask cluster.

Each file is read, run through the stages and written by the process that
handles it; what travels between processes is file paths and small results.
"""
from __future__ import annotations

import contextlib
import glob
import importlib
import math
import os
import stat
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from sarnovix.cores import usable_cores
from sarnovix.detector_checks import check_thresholds
from sarnovix.image_files import FORMATS, format_refusal, special_file_refusal
from sarnovix.pipeline import LEVEL_STAGES, check_stage

# Files a folder contributes: the suffixes of the formats OpenCV reads.
IMAGE_SUFFIXES = frozenset({
    ".png", ".jpg", ".jpeg", ".jpe", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".pgm", ".pbm", ".ppm",
    ".pnm", ".pxm", ".pfm", ".sr", ".ras", ".jp2", ".exr", ".hdr", ".pic", ".avif",
})


# The longest a worker process may take over one file before it is stopped and the file fails.
FILE_TIMEOUT = 600.0


@dataclass(frozen=True)
class Settings:
    """What to compute for each file."""
    blur_passes: int = 1
    low: float = 20.0
    high: float = 40.0
    stage: str = "edges"
    threads: int = 1
    keep_size: bool = False  # the map put back at its place in an image of the input's size
    thin: bool = False
    color: bool = False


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
    skipped: bool = False  # its output was there already, newer than the file; nothing was computed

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


class RealPaths:
    """os.path.realpath of many paths in few folders: each folder resolved once,
    and a name in it that is no symbolic link appended (os.path.realpath looks
    at every component of every path: most of the time of planning a large tree)."""

    def __init__(self) -> None:
        self._folders: Dict[str, str] = {}

    def __call__(self, path: str) -> str:
        folder, name = os.path.split(path)
        if name in ("", ".", "..") or os.path.islink(path):
            return os.path.realpath(path)
        real_folder = self._folders.get(folder)
        if real_folder is None:
            real_folder = self._folders[folder] = os.path.realpath(folder or ".")
        return os.path.join(real_folder, name)


def _folder_id(path: str) -> Optional[Tuple[int, int]]:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def _walk_folder(top: str, skip: Optional[Tuple[int, int]], add: Callable[[str, str], None],
                 failed: List[FileResult], notes: List[str]) -> None:
    """Add every image file under `top`, at any depth, with its path relative to `top`.

    Symbolic links to folders are followed, and each folder is walked once
    however many links lead to it; a link back to a folder above it (a loop)
    is not followed and gives a note. The folder `skip` (an output folder
    inside the tree) is left out. Depth-first with an explicit stack, so a
    deep tree cannot exhaust the interpreter's stack.
    """
    top_id = _folder_id(top)
    walked = {top_id}
    stack: List[Tuple[str, str, Tuple[Optional[Tuple[int, int]], ...]]] = [(top, "", (top_id,))]
    while stack:
        folder, relative, above = stack.pop()
        try:
            with os.scandir(folder) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as e:
            failed.append(FileResult(folder, None, f"cannot list the folder: {e.strerror or e}"))
            continue
        subfolders = []
        for entry in entries:
            name = os.path.join(relative, entry.name) if relative else entry.name
            try:
                is_folder = entry.is_dir()
            except OSError:
                is_folder = False
            if not is_folder:
                try:
                    is_file = entry.is_file()
                except OSError:
                    is_file = False
                if is_file and os.path.splitext(entry.name)[1].lower() in IMAGE_SUFFIXES:
                    add(entry.path, name)
                continue
            folder_id = _folder_id(entry.path)
            if folder_id is None or folder_id == skip:
                continue
            if folder_id in above:
                notes.append(f"{entry.path}: a symbolic link to {os.path.realpath(entry.path)!r}, a folder "
                             "above it (a loop); not followed")
                continue
            if folder_id in walked:  # reached before through another link
                continue
            walked.add(folder_id)
            subfolders.append((entry.path, name, above + (folder_id,)))
        stack.extend(reversed(subfolders))


def expand_tree(inputs: Iterable[str], *, recursive: bool = False,
                skip_folder: Optional[str] = None) -> Tuple[List[str], List[str], List[FileResult], List[str]]:
    """The files named by `inputs`, as expand_inputs finds them, with folders
    walked to any depth when `recursive`: (files, names, failed, notes).

    `names` holds each file's path relative to the folder given (its own name
    for a file or a pattern's match): where its output goes under an output
    folder. `failed` are the inputs that name no file and the folders that
    cannot be listed; `notes` one line per loop of symbolic links not followed.
    The folder `skip_folder`, where the outputs go, is not walked.
    """
    inputs = list(inputs)
    if not recursive:
        named, empty = expand_inputs(inputs)
        return named, [os.path.basename(f) for f in named], empty, []
    files: List[str] = []
    names: List[str] = []
    failed: List[FileResult] = []
    notes: List[str] = []
    seen = set()
    skip = _folder_id(skip_folder) if skip_folder is not None else None
    real_path = RealPaths()

    def add(path: str, name: str) -> None:
        key = real_path(path)  # the same file reached twice is processed once
        if key not in seen:
            seen.add(key)
            files.append(path)
            names.append(name)

    for item in inputs:
        if os.path.isdir(item):
            before = len(files) + len(failed)
            _walk_folder(item, skip, add, failed, notes)
            if len(files) + len(failed) == before:
                failed.append(FileResult(item, None, "the folder and its subfolders hold no image files"))
        else:
            found, empty = expand_inputs([item])
            failed.extend(empty)
            for path in found:
                add(path, os.path.basename(path))
    return files, names, failed, notes


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _special_file(path: str) -> Optional[str]:
    """Why what is at `path` (not following a link) may not be replaced by an output."""
    try:
        return special_file_refusal(os.lstat(path).st_mode)
    except OSError:
        return None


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
                 fmt: Optional[str] = None, names: Optional[Sequence[str]] = None) -> List[Optional[str]]:
    """The output path of each file, all checked before any image is read.

    With output_dir each file becomes DIR/<its name>.<format> (format png
    unless given), its name being its entry of `names` (a path relative to
    DIR, from expand_tree; its own name by default), and the folders on the
    way are made; with output there must be exactly one file. No output may
    be an input, nor be shared by two inputs. Raises PlanError.
    """
    if output_dir is not None and output is not None:
        raise PlanError(["give either an output folder or an output file, not both"])
    if names is not None and len(names) != len(files):
        raise ValueError(f"names must give one name for each of the {len(files)} files, not {len(names)}")
    if fmt is not None and fmt not in FORMATS:
        raise PlanError([f"unknown format {fmt!r}; choose one of {', '.join(FORMATS)}"])
    if output is not None:
        if len(files) != 1:
            raise PlanError([f"an output file takes exactly one input, not {len(files)}; use an output folder"])
        problem = "it is a folder" if os.path.isdir(output) else _special_file(output) or format_refusal(output)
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
    real_path = RealPaths()
    input_paths = {real_path(f) for f in files}
    input_ids = set()
    for f in files:
        try:
            info = os.stat(f)
        except OSError:
            continue
        input_ids.add((info.st_dev, info.st_ino))
    for path, name in zip(files, names if names is not None else [os.path.basename(f) for f in files]):
        out = os.path.join(output_dir, os.path.splitext(name)[0] + suffix)
        key = real_path(out)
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
        elif _special_file(out):
            problems.append(f"{path}: its output {out!r} cannot be replaced: {_special_file(out)}")
        taken.setdefault(key, path)
        outputs.append(out)
    problems.extend(_subfolder_problems(output_dir, outputs))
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
    _make_subfolders(output_dir, outputs)
    return outputs


def _subfolders(output_dir: str, outputs: Sequence[Optional[str]]) -> List[str]:
    """The folders of a mirrored tree under output_dir that its outputs go into."""
    return sorted({os.path.dirname(out) for out in outputs if out is not None} - {output_dir,
                                                                                   os.path.normpath(output_dir)})


def _subfolder_problems(output_dir: str, outputs: Sequence[Optional[str]]) -> List[str]:
    """A line for each thing not a folder that stands where a folder of the tree must go."""
    problems = []
    checked: Dict[str, bool] = {}  # path: whether a folder can be there

    def can_be_folder(path: str) -> bool:
        if path not in checked:
            if os.path.isdir(path):
                checked[path] = True
            elif os.path.lexists(path):
                checked[path] = False
                problems.append(f"cannot make the output folder {path!r}: a file of that name is in the way")
            else:
                parent = os.path.dirname(path)
                checked[path] = parent in ("", path) or can_be_folder(parent)
        return checked[path]

    for folder in _subfolders(output_dir, outputs):
        # Iteratively from the top, so that a deep tree needs no deep recursion.
        relative = os.path.relpath(folder, output_dir)
        path = output_dir
        for part in relative.split(os.sep):
            path = os.path.join(path, part)
            if not can_be_folder(path):
                break
    return problems


def _make_subfolders(output_dir: str, outputs: Sequence[Optional[str]]) -> None:
    """The folders of a mirrored tree under output_dir, made before any image is read:
    each from the top down (os.makedirs recurses once per level of a deep tree)."""
    made = set()
    for folder in _subfolders(output_dir, outputs):
        path = output_dir
        for part in os.path.relpath(folder, output_dir).split(os.sep):
            path = os.path.join(path, part)
            if path in made:
                continue
            try:
                os.mkdir(path)
            except FileExistsError:
                if not os.path.isdir(path):
                    raise PlanError([f"cannot make the output folder {path!r}: a file of that name is in the way"]) \
                        from None
            except OSError as e:
                raise PlanError([f"cannot make the output folder {path!r}: {e.strerror or e}"]) from None
            made.add(path)
        problem = _writable_folder(folder)
        if problem:
            raise PlanError([f"cannot write into {folder!r}: {problem}"])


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
    from sarnovix.reading import image_size, read_color8, read_gray8

    pixels = _read(read_color8 if settings.color else read_gray8, path)
    try:
        edge_map = detection.detect(pixels, settings.blur_passes, settings.low, settings.high, settings.stage,
                                    settings.threads, keep_size=settings.keep_size, as_bytes=True,
                                    thin=settings.thin, color=settings.color)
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


OnResult = Callable[[FileResult], None]


def _run_here(tasks: List[Tuple[int, str, Optional[str], Settings]], on_result: OnResult) -> List[FileResult]:
    results = []
    for task in tasks:
        _, result = _safe_process(task)
        on_result(result)
        results.append(result)
    return results


def _run_pool(tasks: List[Tuple[int, str, Optional[str], Settings]], jobs: int,
              on_result: OnResult, file_timeout: Optional[float]) -> List[FileResult]:
    """The tasks on `jobs` worker processes (sarnovix.worker_pool). A file whose
    worker dies on it, or takes longer than `file_timeout` seconds, fails with
    the reason, and what the worker left of its output's temporary file is
    removed; a new worker goes on with the rest."""
    from sarnovix import worker_pool
    from sarnovix.image_files import remove_temporary_files

    results: List[Optional[FileResult]] = [None] * len(tasks)

    def done(task: Any, answer: Tuple[int, FileResult]) -> None:
        index, result = answer
        results[index] = result
        on_result(result)

    def lost(task: Tuple[int, str, Optional[str], Settings], reason: str) -> None:
        index, path, output, _ = task
        done(task, (index, FileResult(path, output, reason)))

    def clean_up(task: Tuple[int, str, Optional[str], Settings], pid: int) -> None:
        if task[2] is not None:
            remove_temporary_files(task[2], pid)

    worker_pool.run(_safe_process, tasks, jobs, done, lost, clean_up, task_seconds=file_timeout)
    return [r for r in results if r is not None]


def _run_dask(tasks: List[Tuple[int, str, Optional[str], Settings]], client: Any, on_result: OnResult,
              timeouts: Any = None) -> List[FileResult]:
    from sarnovix import dask_run

    return dask_run.run_on_cluster(tasks, client, on_result, timeouts or dask_run.Timeouts())


def output_is_newer(path: str, output: Optional[str]) -> bool:
    """Whether `output` is a file modified after the input `path`: its map, made
    before, counts as done. Outputs are written whole or not at all, so such a
    file holds a whole map."""
    if output is None:
        return False
    try:
        out_info = os.stat(output)
        in_info = os.stat(path)
    except OSError:
        return False
    return stat.S_ISREG(out_info.st_mode) and out_info.st_mtime_ns > in_info.st_mtime_ns


def skipped_result(path: str, output: Optional[str]) -> FileResult:
    return FileResult(path, output, None, skipped=True)


def run(files: Sequence[str], outputs: Sequence[Optional[str]], settings: Settings, *, jobs: int = 1,
        client: Any = None, on_result: Optional[OnResult] = None, dask_timeouts: Any = None,
        file_timeout: Optional[float] = FILE_TIMEOUT) -> List[FileResult]:
    """Process every file (outputs from plan_outputs); results in the order of `files`.

    On worker processes (jobs > 1), a file that takes a worker longer than
    `file_timeout` seconds (None: no limit) fails, and its worker is replaced.
    On a Dask `client`, `dask_timeouts` (a sarnovix.dask_run.Timeouts) bounds
    every wait; a cluster that fails the run raises dask_run.ClusterError."""
    tasks = [(i, path, out, settings) for i, (path, out) in enumerate(zip(files, outputs))]
    report: OnResult = on_result or (lambda result: None)
    if client is not None:
        return _run_dask(tasks, client, report, dask_timeouts)
    if jobs <= 1 or len(tasks) <= 1:
        return _run_here(tasks, report)
    return _run_pool(tasks, min(jobs, len(tasks)), report, file_timeout)


PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def edges(paths: Union[PathName, Iterable[PathName]], *, output_dir: Optional[str] = None, format: str = "png",
          blur: int = 1, low: float = 20.0, high: float = 40.0, stage: str = "edges", jobs: Optional[int] = None,
          client: Any = None, keep_size: bool = False, thin: bool = False,
          color: bool = False, dask_timeouts: Any = None,
          file_timeout: Optional[float] = FILE_TIMEOUT) -> List[FileResult]:
    """Run the edge detector on many files and write each map into `output_dir`.

    `paths` are image files, folders (their images) or glob patterns, as str,
    bytes or path objects (any name the file system allows; results name them
    as os.fsdecode does). The work runs on `jobs` worker processes (default
    and most: the usable cores), or on the
    Dask cluster of `client` (a distributed.Client) when one is given; the
    workers read and write the files themselves, at the paths resolved here
    (see run for `dask_timeouts` and `file_timeout`). Returns one FileResult per
    file, in input order; a file that fails is a result with its error, and
    the others carry on. Without output_dir nothing is written. Each blur pass
    takes 2 pixels off every side of a map and the Sobel stage 1 more;
    keep_size=True puts the map back at its place in an image of the input's
    size, zeros around it.
    thin=True suppresses along the gradient and color=True reads each file in
    colour, as sarnovix.edges(thin=True, color=True) do.
    """
    check_stage(stage)
    for name, flag in (("thin", thin), ("color", color)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be True or False, not {type(flag).__name__}")
    if color and stage == "blur":
        raise ValueError("color=True has no blur map (each channel is blurred on its own); "
                         "ask for stage 'sobel' or a later one")
    check_thresholds(low, high)
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1):
        raise ValueError(f"jobs must be an int >= 1, got {jobs!r}")
    if not isinstance(keep_size, bool):
        raise TypeError(f"keep_size must be True or False, not {keep_size!r}")
    if file_timeout is not None and (isinstance(file_timeout, bool) or not isinstance(file_timeout, (int, float))
                                     or not 0 < file_timeout < math.inf):
        raise ValueError(f"file_timeout must be a number of seconds > 0, or None, got {file_timeout!r}")
    named = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths)
    files, empty = expand_inputs([os.fsdecode(p) for p in named])
    output_dir = None if output_dir is None else os.fsdecode(output_dir)
    outputs = plan_outputs(files, output_dir=output_dir, fmt=format if output_dir is not None else None)
    settings = Settings(blur, float(low), float(high), stage, keep_size=keep_size, thin=thin, color=color)
    return empty + run(files, outputs, settings, jobs=min(jobs or usable_cores(), usable_cores()), client=client,
                       dask_timeouts=dask_timeouts, file_timeout=file_timeout)
