"""Command line: python -m sarnovix INPUT... [options]."""
from __future__ import annotations

import argparse
import contextlib
import glob
import importlib
import logging
import math
import os
import signal
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Sequence

# OpenCV reads its log level when it is loaded; it would log a warning of its
# own for every unreadable file, which the command line reports in one line.
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import sarnovix  # noqa: E402
from sarnovix.batch import FILE_TIMEOUT, FileResult, PlanError, Settings, expand_tree, plan_outputs, run  # noqa: E402
from sarnovix.cores import usable_cores  # noqa: E402
from sarnovix.image_files import FORMATS  # noqa: E402
from sarnovix.progress_log import DEFAULT_INTERVAL, MAX_PROGRESS_INTERVAL, ProgressLog  # noqa: E402
from sarnovix.pipeline import LEVEL_STAGES, STAGES  # noqa: E402


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> "NoReturn":  # one line, no usage dump
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _threshold(text: str) -> float:
    """A threshold: a number, NaN refused (it would compare false with every value)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"must be a number, not {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="sarnovix", description=(
        "Run the Sarnovix edge detector on grayscale images (or colour ones, with --color). An INPUT is an "
        "image file, a folder (its image files) or a glob pattern such as 'photos/*.jpg'; '-' as the only "
        "INPUT reads one image from standard input."))
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image file, folder of images, or glob pattern "
                   "('-': standard input)")
    p.add_argument("--blur", type=int, default=1, metavar="N", help="Gaussian blur passes (default 1)")
    p.add_argument("--low", type=_threshold, default=20.0, metavar="L",
                   help="weak-edge threshold (default 20), on the scale where each image's strongest gradient is 255")
    p.add_argument("--high", type=_threshold, default=40.0, metavar="H",
                   help="strong-edge threshold (default 40), on the same scale")
    p.add_argument("--stage", choices=STAGES, default="edges", help="stage to output (default edges)")
    p.add_argument("--thin", action="store_true", help="suppress along each pixel's gradient direction, as "
                   "Canny's detector does: one-pixel outlines (default: a maximum along any of the four lines)")
    p.add_argument("--color", action="store_true", help="read each image in colour and take at each pixel the "
                   "largest of its channels' gradients: edges between colours of one brightness (not with "
                   "--stage blur)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--output", "-o", metavar="FILE", help="write the map of the one INPUT to FILE "
                     "(format by suffix: .png, .pgm, .tiff, .webp, .bmp), or to standard output with '-'")
    out.add_argument("--output-dir", "-d", metavar="DIR", help="write each map to DIR/<input name>.<format>; "
                     "DIR is made if missing")
    p.add_argument("--format", choices=list(FORMATS), metavar="FORMAT",
                   help=f"format of the files written into --output-dir or to '--output -': {', '.join(FORMATS)} "
                   "(default png)")
    p.add_argument("--recursive", "-r", action="store_true", help="walk folders to any depth (symbolic links "
                   "to folders followed once) and mirror the tree under --output-dir")
    p.add_argument("--skip-existing", action="store_true", help="leave out the files whose output exists and "
                   "is newer than the file (a stopped run resumed)")
    p.add_argument("--manifest", metavar="FILE", help="write one JSON line per file to FILE as it finishes, "
                   "after a line of the run's settings")
    p.add_argument("--keep-size", action="store_true", help="put each map at its place in an image of its "
                   "input's size, zeros around it")
    p.add_argument("--progress-interval", type=float, default=DEFAULT_INTERVAL, metavar="SECONDS",
                   help="seconds between the progress lines of a run whose standard error is not a terminal "
                   f"(default {DEFAULT_INTERVAL:g})")
    p.add_argument("--jobs", "-j", type=int, metavar="N", help="worker processes (default: the usable cores)")
    p.add_argument("--threads", type=int, metavar="N", help="threads per image (default: the usable cores for "
                   "a single input, 1 for many)")
    p.add_argument("--file-timeout", type=float, default=FILE_TIMEOUT, metavar="SECONDS",
                   help="the longest a worker process may take over one file before it is stopped and the file "
                   f"fails (default {FILE_TIMEOUT:g})")
    p.add_argument("--dask", metavar="ADDRESS", help="run on the Dask scheduler at ADDRESS, or on a new local "
                   "cluster with 'local' (needs sarnovix[dask])")
    p.add_argument("--dask-timeout", type=float, default=10.0, metavar="SECONDS",
                   help="the longest wait for the Dask scheduler: to connect, and for each of its answers "
                   "(default 10)")
    p.add_argument("--dask-task-timeout", type=float, default=600.0, metavar="SECONDS",
                   help="the longest wait for the next Dask task to finish before the run stops (default 600)")
    p.add_argument("--quiet", "-q", action="store_true", help="print only errors")
    p.add_argument("--show", action="store_true", help="show the map of the one INPUT in a window; any key closes it")
    p.add_argument("--version", action="version", version=f"sarnovix {sarnovix.__version__}")
    return p


def _fail(message: str) -> int:
    print(f"sarnovix: error: {message}", file=sys.stderr, flush=True)
    return 1


def _cap_to_cores(args: argparse.Namespace) -> None:
    """--jobs and --threads above the usable cores come down to them, said once."""
    cores = usable_cores()
    for option in ("jobs", "threads"):
        asked = getattr(args, option)
        if asked is not None and asked > cores:
            setattr(args, option, cores)
            if not args.quiet:
                print(f"sarnovix: note: --{option} {asked} is more than the {_plural(cores, 'usable core')}; "
                      f"using {cores}", file=sys.stderr, flush=True)


class _Stopped(BaseException):
    """SIGTERM or SIGHUP arrived: the run stops as Ctrl-C stops it."""

    def __init__(self, signo: int) -> None:
        super().__init__(signo)
        self.signo = signo


def _stop(signo: int, frame: Any) -> None:
    raise _Stopped(signo)


@contextlib.contextmanager
def _stopped_by_signals() -> Iterator[None]:
    """SIGTERM and SIGHUP raise _Stopped in the main thread while the command runs."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    saved = {signo: signal.signal(signo, _stop) for signo in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for signo, handler in saved.items():
            signal.signal(signo, handler)


def _shown_streams() -> None:
    """File names that are not UTF-8 reach standard output as the bytes they are
    (standard error shows them escaped), never as an encoding error."""
    stdout: Any = sys.stdout
    if getattr(stdout, "errors", None) == "strict" and hasattr(stdout, "reconfigure"):
        stdout.reconfigure(errors="surrogateescape")


def _check_numbers(args: argparse.Namespace) -> Optional[str]:
    if args.blur < 1:
        return "--blur must be at least 1"
    if not (args.low >= 0 and args.high >= 0):
        return "--low and --high must be numbers >= 0"
    if args.low > args.high:
        return "--low must not be above --high"
    if args.jobs is not None and args.jobs < 1:
        return "--jobs must be at least 1"
    if args.threads is not None and args.threads < 1:
        return "--threads must be at least 1"
    if not (0 < args.progress_interval <= MAX_PROGRESS_INTERVAL):
        return f"--progress-interval must be a number of seconds above 0 and at most {MAX_PROGRESS_INTERVAL:g}"
    if args.color and args.stage == "blur":
        return "--color has no blur map (each channel is blurred on its own): choose a later --stage"
    for option, value in (("--dask-timeout", args.dask_timeout), ("--dask-task-timeout", args.dask_task_timeout),
                          ("--file-timeout", args.file_timeout)):
        if not 0 < value < math.inf:
            return f"{option} must be a number of seconds > 0"
    return None


def _batch_only(args: argparse.Namespace) -> List[str]:
    """The options given that take files, and so the route of many files."""
    return [option for option, given in (("--recursive", args.recursive), ("--skip-existing", args.skip_existing),
                                         ("--manifest", args.manifest is not None)) if given]


def _check_pipes(args: argparse.Namespace) -> Optional[str]:
    """What stands against '-' as the input or as --output."""
    if "-" in args.inputs:
        if len(args.inputs) != 1:
            return "'-' (standard input) must be the only INPUT"
        for option, given in (("--output-dir", args.output_dir is not None), ("--dask", args.dask is not None),
                              *((option, True) for option in _batch_only(args))):
            if given:
                return f"{option} takes files, not standard input"
    if args.output == "-":
        if _is_terminal(sys.stdout):
            return "'--output -' writes an image to standard output, which is a terminal; redirect it to a file " \
                   "or a pipe"
    return None


def _is_terminal(stream: Any) -> bool:
    """Whether a standard stream is a terminal (None: the descriptor was closed when Python started)."""
    try:
        return stream is not None and bool(stream.isatty())
    except (OSError, ValueError):
        return False


def _single_input(args: argparse.Namespace) -> bool:
    """One INPUT naming one file (not a folder or a pattern), or standard input: the detailed report of each stage."""
    if len(args.inputs) != 1 or args.dask is not None or _batch_only(args):
        return False
    if args.inputs[0] == "-":
        return True
    item = args.inputs[0]
    return not os.path.isdir(item) and not (glob.has_magic(item) and not os.path.lexists(item))


def _write_stdout(data: bytes) -> Optional[str]:
    """Write the bytes of an image file to standard output; why not, or None."""
    try:
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except OSError as e:
        # A reader that went away: nothing more may reach the pipe, the final
        # flush at exit included.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        return "broken pipe (the reader went away)" if isinstance(e, BrokenPipeError) else (e.strerror or str(e))
    return None


def _run_one(args: argparse.Namespace, path: str, output: Optional[str]) -> int:
    """One file through the engine, as batch workers run each file, with each stage's size.
    `path` '-' reads standard input; `output` '-' writes the map to standard output,
    and the report goes to standard error."""
    from sarnovix import _codecs, _engine, detection
    from sarnovix.image_files import ImageWriteError, write_pixels
    from sarnovix.reading import (UnreadableImage, bits_per_sample, image_size, read_color8, read_gray8,
                                  read_gray8_stream)

    report = sys.stderr if output == "-" else sys.stdout

    def say(text: str) -> None:
        if not args.quiet:
            print(text, file=report, flush=True)

    threads = args.threads or usable_cores()
    name_of_input = "standard input" if path == "-" else repr(path)
    try:
        if path == "-":
            try:
                stdin = sys.stdin.fileno()
            except (AttributeError, ValueError, OSError):  # no standard input at all (closed, or not a descriptor)
                return _fail("cannot read standard input: it is closed")
            pixels = read_gray8_stream(stdin, quiet=True, color=args.color)
        else:
            pixels = (read_color8 if args.color else read_gray8)(path, quiet=True)
    except UnreadableImage as e:
        return _fail(f"cannot read {name_of_input}: {e}")
    rows, cols = image_size(pixels)
    input_rows, input_cols = rows, cols
    say(f"{'image':<10} {rows:>6} x {cols}")
    if path != "-" and bits_per_sample(path) > 8:
        say(_DEEP_SAMPLES_NOTE)
    try:
        start = time.perf_counter()
        edge_map = detection.detect(pixels, args.blur, args.low, args.high, args.stage, threads,
                                    keep_size=args.keep_size, as_bytes=True, thin=args.thin, color=args.color)
        ms = (time.perf_counter() - start) * 1000
    except (RuntimeError, MemoryError, ValueError) as e:
        return _fail(f"cannot process {name_of_input}, a {rows} x {cols} image: {e}")
    *earlier, (name, rows, cols) = _engine.stage_sizes(rows, cols, args.blur, args.stage)
    for stage, stage_rows, stage_cols in earlier:
        say(f"{stage:<10} {stage_rows:>6} x {stage_cols}")
    say(f"{name:<10} {rows:>6} x {cols:<6} {ms:9.2f} ms  (every stage, {_plural(threads, 'thread')})")
    if args.keep_size:
        rows, cols = input_rows, input_cols
        say(f"{'kept size':<10} {rows:>6} x {cols:<6} (the map at its place, zeros around it)")
    if args.stage in LEVEL_STAGES:
        say(f"edge pixels: {_codecs.count_byte(edge_map, 255)} of {rows * cols}")
    if output == "-":
        problem = _write_stdout(_codecs.encode(edge_map, rows, cols, FORMATS[args.format or "png"]))
        if problem:
            return _fail(f"cannot write to standard output: {problem}")
    elif output:
        try:
            write_pixels(edge_map, rows, cols, output)
        except ImageWriteError as e:
            return _fail(f"cannot write {output!r}: {e}")
        say(f"wrote {output}")
    if args.show:
        import _sarnovix as sx

        try:
            sx.imshow(sx.from_list(memoryview(edge_map)), f"Sarnovix: {args.stage}")
        except RuntimeError as e:
            return _fail(f"cannot show the result: {e}")
    return 0


class _Progress:
    """A progress bar on standard error, when that is a terminal and one is wanted."""

    def __init__(self, total: int, enabled: bool) -> None:
        self._bar: Any = None
        if enabled and _is_terminal(sys.stderr):
            try:
                tqdm = importlib.import_module("tqdm")
            except ImportError:
                return
            tqdm.tqdm.monitor_interval = 0  # no monitor thread: worker processes are copies of a one-thread process
            self._bar = tqdm.tqdm(total=total, unit="image", file=sys.stderr, dynamic_ncols=True, leave=False)

    def error(self, line: str) -> None:
        if self._bar is not None:
            self._bar.write(line, file=sys.stderr)
        else:
            print(line, file=sys.stderr, flush=True)

    def step(self) -> None:
        if self._bar is not None:
            self._bar.update(1)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


@contextlib.contextmanager
def _dask_client(address: str, workers: int, timeouts: Any) -> Iterator[Any]:
    from sarnovix import dask_run

    # Dask logs what it retries and gives up on (a lost scheduler, a broken
    # heartbeat); the run says in one line what that meant for it.
    logging.disable(logging.CRITICAL)
    try:
        with dask_run.connect(address, workers, timeouts) as client:
            yield client
    finally:
        logging.disable(logging.NOTSET)


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _summary(results: Sequence[FileResult], seconds: float, workers: str, stage: str,
             count_skipped: bool = False) -> str:
    failed = sum(1 for r in results if not r.ok)
    skipped = sum(1 for r in results if r.skipped)
    done = len(results) - failed - skipped
    parts = [_plural(len(results), "file"), f"{failed} failed"]
    if count_skipped:
        parts.append(f"{skipped} skipped")
    if stage in ("threshold", "edges"):
        parts.append(f"{sum(r.edge_pixels or 0 for r in results)} edge pixels")
    rate = done / seconds if seconds > 0 else 0.0
    parts.append(f"{rate:.1f} images/s ({seconds:.2f} s on {workers})")
    return ", ".join(parts)


def _manifest_refusal(path: str, files: Sequence[str], outputs: Sequence[Optional[str]]) -> Optional[str]:
    """Why the manifest cannot be written at `path`, a run's files being what they are, or None."""
    from sarnovix.batch import RealPaths, _writable_folder

    if os.path.isdir(path):
        return "it is a folder"
    real_path = RealPaths()
    key = real_path(path)
    if any(real_path(f) == key for f in files):
        return "it is an input file"
    if any(out is not None and real_path(out) == key for out in outputs):
        return "it is the output of an input file"
    return _writable_folder(os.path.dirname(path) or ".")


def _json_number(value: float) -> Any:
    """A threshold as JSON has it: infinity, which JSON has no number for, as the text "inf"."""
    return value if value == value and abs(value) != float("inf") else str(value)


def _run_settings(args: argparse.Namespace) -> Dict[str, Any]:
    """The manifest's first line: what this run computes and where it writes."""
    return {"sarnovix": sarnovix.__version__, "settings": {
        "inputs": args.inputs, "stage": args.stage, "blur": args.blur, "low": _json_number(args.low),
        "high": _json_number(args.high),
        "keep_size": args.keep_size, "thin": args.thin, "color": args.color, "output_dir": args.output_dir,
        "output": args.output,
        "format": args.format or "png", "recursive": args.recursive, "skip_existing": args.skip_existing,
    }}


# Said once a run, when an input declares more than 8 bits a sample.
_DEEP_SAMPLES_NOTE = ("note: images of more than 8 bits a sample are read as 8-bit gray, as OpenCV's "
                      "IMREAD_GRAYSCALE reads them")


def _run_many(args: argparse.Namespace, files: List[str], outputs: List[Optional[str]],
              empty: List[FileResult], notes: Sequence[str] = ()) -> int:
    from sarnovix.batch import output_is_newer, skipped_result
    from sarnovix.manifest import Manifest, ManifestError, result_record
    from sarnovix.reading import bits_per_sample

    if not args.quiet and any(bits_per_sample(f) > 8 for f in files):
        print(_DEEP_SAMPLES_NOTE, flush=True)
    jobs = args.jobs or usable_cores()
    settings = Settings(args.blur, args.low, args.high, args.stage, args.threads or 1, keep_size=args.keep_size,
                        thin=args.thin, color=args.color)
    # Done before: outputs newer than their files, when asked to leave them.
    done_before = [args.skip_existing and output_is_newer(f, out) for f, out in zip(files, outputs)]
    todo = [i for i, done in enumerate(done_before) if not done]
    skipped = [skipped_result(f, out) for f, out, done in zip(files, outputs, done_before) if done]
    manifest = None
    if args.manifest is not None:
        problem = _manifest_refusal(args.manifest, files, outputs)
        if problem:
            return _fail(f"cannot write the manifest {args.manifest!r}: {problem}")
        try:
            manifest = Manifest(args.manifest)
            manifest.add(_run_settings(args))
        except ManifestError as e:
            if manifest is not None:
                manifest.close()
            return _fail(f"cannot write the manifest {args.manifest!r}: {e}")
    progress = _Progress(len(files), enabled=not args.quiet and len(files) > 1)
    log: Optional[ProgressLog] = None
    wants_log = not args.quiet and len(files) > 1 and not _is_terminal(sys.stderr)

    def start_log() -> None:  # as the files start, once a Dask client has connected
        nonlocal log
        if wants_log:
            log = ProgressLog(len(files) + len(empty), args.progress_interval)
            for r in [*empty, *skipped]:
                log.count(r)

    def report(result: FileResult) -> None:
        if not result.ok:
            progress.error(f"sarnovix: error: {result.path}: {result.error}")
        if manifest is not None:
            manifest.add(result_record(result))
        if log is not None:
            log.count(result)
        progress.step()

    start = time.perf_counter()
    try:
        if not args.quiet:
            for note in notes:
                progress.error(f"sarnovix: note: {note}")
        for r in empty:
            report(r)
        for r in skipped:
            report(r)
        todo_files, todo_outputs = [files[i] for i in todo], [outputs[i] for i in todo]
        if args.dask is not None:
            from sarnovix.dask_run import Timeouts, worker_threads

            timeouts = Timeouts(args.dask_timeout, args.dask_task_timeout)
            with _dask_client(args.dask, jobs, timeouts) as client:
                workers = f"Dask, {_plural(len(worker_threads(client, timeouts)), 'worker')}"
                start = time.perf_counter()
                start_log()
                computed = run(todo_files, todo_outputs, settings, client=client, on_result=report,
                               dask_timeouts=timeouts)
        else:
            workers = _plural(min(jobs, max(len(todo), 1)), "worker")
            start_log()
            computed = run(todo_files, todo_outputs, settings, jobs=jobs, on_result=report,
                           file_timeout=args.file_timeout)
    except RuntimeError as e:
        return _fail(str(e))
    except ManifestError as e:
        return _fail(f"cannot write the manifest {args.manifest!r}: {e}; the run stopped")
    finally:
        if log is not None:
            log.close()
        progress.close()
        if manifest is not None:
            manifest.close()
    seconds = time.perf_counter() - start
    # In the order of the files, as the run of them all gives them.
    by_index: List[Optional[FileResult]] = [None] * len(files)
    for i, r in zip(todo, computed):
        by_index[i] = r
    done_iter = iter(skipped)
    results = empty + [r if r is not None else next(done_iter) for r in by_index]
    if not args.quiet:
        print(_summary(results, seconds, workers, args.stage, count_skipped=args.skip_existing), flush=True)
    return 0 if all(r.ok for r in results) else 1


def main(argv: Optional[List[str]] = None) -> int:
    with _stopped_by_signals():
        try:
            return _main(argv)
        except KeyboardInterrupt:
            _say_last("sarnovix: interrupted")
            return 130
        except _Stopped as e:
            _say_last(f"sarnovix: stopped by {signal.Signals(e.signo).name}")
            return 128 + e.signo


def _say_last(line: str) -> None:
    """The line that ends a stopped run, if standard error is still there (a hung-up
    terminal is not)."""
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _main(argv: Optional[List[str]]) -> int:
    _shown_streams()
    args = _parser().parse_args(argv)
    problem = _check_numbers(args) or _check_pipes(args)
    if problem:
        return _fail(problem)
    _cap_to_cores(args)
    single = _single_input(args)
    if args.show and not single:
        return _fail("--show takes exactly one input file")
    if args.output == "-" and not single:
        options = _batch_only(args)
        return _fail("'--output -' takes exactly one input file" +
                     (f", and no {', '.join(options)}" if options else ""))
    if args.inputs == ["-"]:
        if args.output not in (None, "-"):
            try:  # the output file's checks, as for a file's map
                plan_outputs(["-"], output=args.output, fmt=args.format)
            except PlanError as e:
                return _fail(e.problems[0])
        return _run_one(args, "-", args.output)
    files, names, empty, notes = expand_tree(args.inputs, recursive=args.recursive,
                                             skip_folder=args.output_dir)
    try:
        outputs = plan_outputs(files, output_dir=args.output_dir,
                               output=None if args.output == "-" else args.output,
                               fmt=None if args.output == "-" else args.format, names=names)
    except PlanError as e:
        for line in e.problems:
            print(f"sarnovix: error: {line}", file=sys.stderr)
        return 1
    if single:
        return _run_one(args, files[0], "-" if args.output == "-" else outputs[0])
    return _run_many(args, files, outputs, empty, notes)
