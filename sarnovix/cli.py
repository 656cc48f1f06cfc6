"""Command line: python -m sarnovix IMAGE [options]."""
from __future__ import annotations

import argparse
import os
import sys
from typing import List, NoReturn, Optional

# OpenCV reads its log level when it is loaded; it would log a warning of its
# own for every unreadable file, which the command line reports in one line.
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import _sarnovix as sx  # noqa: E402
from sarnovix.image_files import count_value, write_image  # noqa: E402
from sarnovix.pipeline import STAGES, run_pipeline  # noqa: E402


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> "NoReturn":  # one line, no usage dump
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="sarnovix", description="Run the Sarnovix edge detector on a grayscale image.")
    p.add_argument("image", help="image file to read (any format OpenCV decodes; read as grayscale)")
    p.add_argument("--blur", type=int, default=1, metavar="N", help="Gaussian blur passes (default 1)")
    p.add_argument("--low", type=float, default=20.0, metavar="L", help="weak-edge threshold (default 20)")
    p.add_argument("--high", type=float, default=40.0, metavar="H", help="strong-edge threshold (default 40)")
    p.add_argument("--stage", choices=STAGES, default="edges", help="stage to output (default edges)")
    p.add_argument("--output", metavar="FILE", help="write the stage as an 8-bit .png or .pgm image")
    p.add_argument("--show", action="store_true", help="show the stage in a window; any key closes it")
    return p


def _fail(message: str) -> int:
    print(f"sarnovix: error: {message}", file=sys.stderr)
    return 1


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if args.blur < 1:
        return _fail("--blur must be at least 1")
    if not (args.low >= 0 and args.high >= 0):
        return _fail("--low and --high must be numbers >= 0")
    if args.low > args.high:
        return _fail("--low must not be above --high")

    try:
        image = sx.imread(args.image)
    except RuntimeError as e:
        return _fail(f"cannot read {args.image!r}: {e}")
    rows, cols = image.dims
    print(f"{'image':<10} {rows:>6} x {cols:<6}", flush=True)

    try:
        results = run_pipeline(image, args.blur, args.low, args.high, args.stage)
    except (RuntimeError, MemoryError) as e:
        return _fail(f"the pipeline failed on a {rows} x {cols} image: {e}")
    for r in results:
        rows, cols = r.tensor.dims
        print(f"{r.name:<10} {rows:>6} x {cols:<6} {r.seconds * 1000:9.2f} ms", flush=True)
    final = results[-1].tensor
    if args.stage in ("threshold", "edges"):
        strong = count_value(final, 255.0)
        print(f"edge pixels: {strong} of {final.length}", flush=True)

    if args.output:
        try:
            write_image(final, args.output)
        except (OSError, RuntimeError, ValueError) as e:
            return _fail(f"cannot write {args.output!r}: {e}")
        print(f"wrote {args.output}", flush=True)
    if args.show:
        try:
            sx.imshow(final, f"Sarnovix: {args.stage}")
        except RuntimeError as e:
            return _fail(f"cannot show the result: {e}")
    return 0
