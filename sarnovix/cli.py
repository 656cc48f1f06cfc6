"""Command line: python -m sarnovix INPUT... [options]."""
from __future__ import annotations

import argparse
import contextlib
import glob
import importlib
import logging
import math
import os
import sys
import time
from typing import Any, Iterator, List, NoReturn, Optional, Sequence

# OpenCV reads its log level when it is loaded; it would log a warning of its
# own for every unreadable file, which the command line reports in one line.
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import sarnovix  # noqa: E402
from sarnovix.batch import FileResult, PlanError, Settings, expand_inputs, plan_outputs, run, usable_cores  # noqa: E402
from sarnovix.image_files import FORMATS  # noqa: E402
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
        "Run the Sarnovix edge detector on grayscale images. An INPUT is an image file, a folder "
        "(its image files) or a glob pattern such as 'photos/*.jpg'."))
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image file, folder of images, or glob pattern")
    p.add_argument("--blur", type=int, default=1, metavar="N", help="Gaussian blur passes (default 1)")
    p.add_argument("--low", type=_threshold, default=20.0, metavar="L",
                   help="weak-edge threshold (default 20), on the scale where each image's strongest gradient is 255")
    p.add_argument("--high", type=_threshold, default=40.0, metavar="H",
                   help="strong-edge threshold (default 40), on the same scale")
    p.add_argument("--stage", choices=STAGES, default="edges", help="stage to output (default edges)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--output", "-o", metavar="FILE", help="write the map of the one INPUT to FILE "
                     "(format by suffix: .png, .pgm, .tiff, .webp, .bmp)")
    out.add_argument("--output-dir", "-d", metavar="DIR", help="write each map to DIR/<input name>.<format>; "
                     "DIR is made if missing")
    p.add_argument("--format", choices=list(FORMATS), metavar="FORMAT",
                   help=f"format of the files written into --output-dir: {', '.join(FORMATS)} (default png)")
    p.add_argument("--jobs", "-j", type=int, metavar="N", help="worker processes (default: the usable cores)")
    p.add_argument("--threads", type=int, metavar="N", help="threads per image (default: the usable cores for "
                   "a single input, 1 for many)")
    p.add_argument("--dask", metavar="ADDRESS", help="run on the Dask scheduler at ADDRESS, or on a new local "
                   "cluster with 'local' (needs sarnovix[dask])")
    p.add_argument("--quiet", "-q", action="store_true", help="print only errors")
    p.add_argument("--show", action="store_true", help="show the map of the one INPUT in a window; any key closes it")
    p.add_argument("--version", action="version", version=f"sarnovix {sarnovix.__version__}")
    return p


def _fail(message: str) -> int:
    print(f"sarnovix: error: {message}", file=sys.stderr, flush=True)
    return 1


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
    return None


def _single_input(args: argparse.Namespace) -> bool:
    """One INPUT naming one file (not a folder or a pattern): the detailed report of each stage."""
    if len(args.inputs) != 1 or args.dask is not None:
        return False
    item = args.inputs[0]
    return not os.path.isdir(item) and not (glob.has_magic(item) and not os.path.lexists(item))


def _run_one(args: argparse.Namespace, path: str, output: Optional[str]) -> int:
    """One file through the engine, as batch workers run each file, with each stage's size."""
    from sarnovix import _codecs, _engine, detection
    from sarnovix.image_files import ImageWriteError, write_pixels
    from sarnovix.reading import UnreadableImage, bits_per_sample, image_size, read_gray8

    def say(text: str) -> None:
        if not args.quiet:
            print(text, flush=True)

    threads = args.threads or usable_cores()
    try:
        pixels = read_gray8(path, quiet=True)
    except UnreadableImage as e:
        return _fail(f"cannot read {path!r}: {e}")
    rows, cols = image_size(pixels)
    say(f"{'image':<10} {rows:>6} x {cols}")
    if bits_per_sample(path) > 8:
        say(_DEEP_SAMPLES_NOTE)
    try:
        start = time.perf_counter()
        edge_map = detection.detect(pixels, args.blur, args.low, args.high, args.stage, threads, as_bytes=True)
        ms = (time.perf_counter() - start) * 1000
    except (RuntimeError, MemoryError, ValueError) as e:
        return _fail(f"cannot process {path!r}, a {rows} x {cols} image: {e}")
    *earlier, (name, rows, cols) = _engine.stage_sizes(rows, cols, args.blur, args.stage)
    for stage, stage_rows, stage_cols in earlier:
        say(f"{stage:<10} {stage_rows:>6} x {stage_cols}")
    say(f"{name:<10} {rows:>6} x {cols:<6} {ms:9.2f} ms  (every stage, {_plural(threads, 'thread')})")
    if args.stage in LEVEL_STAGES:
        say(f"edge pixels: {_codecs.count_byte(edge_map, 255)} of {rows * cols}")
    if output:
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
        if enabled and sys.stderr.isatty():
            try:
                tqdm = importlib.import_module("tqdm")
            except ImportError:
                return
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
def _dask_client(address: str, workers: int) -> Iterator[Any]:
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise RuntimeError("--dask needs Dask: pip install 'sarnovix[dask]'") from None
    if address == "local":
        # The cluster's own log lines stay unprinted: a task's failure reaches the
        # run through its future, and a loaded machine's workers log a broken
        # heartbeat as the cluster shuts down, which is no concern of the run's.
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                      silence_logs=logging.CRITICAL) as cluster:
            with distributed.Client(cluster) as client:
                yield client
    else:
        try:
            client = distributed.Client(address, timeout="10s")
        except (OSError, TimeoutError, ValueError) as e:
            raise RuntimeError(f"cannot reach the Dask scheduler at {address!r}: {e}") from None
        with client:
            yield client


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _summary(results: Sequence[FileResult], seconds: float, workers: str, stage: str) -> str:
    failed = sum(1 for r in results if not r.ok)
    done = len(results) - failed
    parts = [_plural(len(results), "file"), f"{failed} failed"]
    if stage in ("threshold", "edges"):
        parts.append(f"{sum(r.edge_pixels or 0 for r in results)} edge pixels")
    rate = done / seconds if seconds > 0 else 0.0
    parts.append(f"{rate:.1f} images/s ({seconds:.2f} s on {workers})")
    return ", ".join(parts)


# Said once a run, when an input declares more than 8 bits a sample.
_DEEP_SAMPLES_NOTE = ("note: images of more than 8 bits a sample are read as 8-bit gray, as OpenCV's "
                      "IMREAD_GRAYSCALE reads them")


def _run_many(args: argparse.Namespace, files: List[str], outputs: List[Optional[str]],
              empty: List[FileResult]) -> int:
    from sarnovix.reading import bits_per_sample

    if not args.quiet and any(bits_per_sample(f) > 8 for f in files):
        print(_DEEP_SAMPLES_NOTE, flush=True)
    jobs = args.jobs or usable_cores()
    settings = Settings(args.blur, args.low, args.high, args.stage, args.threads or 1)
    progress = _Progress(len(files), enabled=not args.quiet and len(files) > 1)
    for r in empty:
        progress.error(f"sarnovix: error: {r.path}: {r.error}")

    def report(result: FileResult) -> None:
        if not result.ok:
            progress.error(f"sarnovix: error: {result.path}: {result.error}")
        progress.step()

    start = time.perf_counter()
    try:
        if args.dask is not None:
            with _dask_client(args.dask, jobs) as client:
                workers = f"Dask, {_plural(len(client.scheduler_info()['workers']), 'worker')}"
                start = time.perf_counter()
                results = run(files, outputs, settings, client=client, on_result=report)
        else:
            workers = _plural(min(jobs, max(len(files), 1)), "worker")
            results = run(files, outputs, settings, jobs=jobs, on_result=report)
    except RuntimeError as e:
        return _fail(str(e))
    finally:
        progress.close()
    seconds = time.perf_counter() - start
    results = empty + results
    if not args.quiet:
        print(_summary(results, seconds, workers, args.stage), flush=True)
    return 0 if all(r.ok for r in results) else 1


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    problem = _check_numbers(args)
    if problem:
        return _fail(problem)
    single = _single_input(args)
    if args.show and not single:
        return _fail("--show takes exactly one input file")
    files, empty = expand_inputs(args.inputs)
    try:
        outputs = plan_outputs(files, output_dir=args.output_dir, output=args.output,
                               fmt=args.format)
    except PlanError as e:
        for line in e.problems:
            print(f"sarnovix: error: {line}", file=sys.stderr)
        return 1
    try:
        if single:
            return _run_one(args, files[0], outputs[0])
        return _run_many(args, files, outputs, empty)
    except KeyboardInterrupt:
        print("sarnovix: interrupted", file=sys.stderr)
        return 130
