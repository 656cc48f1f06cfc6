"""The edge detector's stages run one after another, with their sizes and times."""
from __future__ import annotations

import contextlib
import importlib
import time
from dataclasses import dataclass
from typing import Any, Callable, ContextManager, List, Tuple

import _sarnovix as sx
from sarnovix.native_output import native_output_silenced

# Stage names in pipeline order; "threshold" and "edges" both follow "nms".
STAGES = ("blur", "sobel", "nms", "threshold", "edges")


@dataclass
class StageResult:
    name: str
    tensor: "sx.Tensor"
    seconds: float


def _timed(name: str, func: Callable[..., "sx.Tensor"], *args: Any) -> StageResult:
    start = time.perf_counter()
    result = func(*args)
    return StageResult(name, result, time.perf_counter() - start)


def _check_stage(stage: str) -> None:
    if stage not in STAGES:
        raise ValueError(f"unknown stage {stage!r}; choose one of {', '.join(STAGES)}")


def run_pipeline(image: "sx.Tensor", blur: int = 1, low: float = 20.0, high: float = 40.0,
                 until: str = "edges", *, quiet: bool = False) -> List[StageResult]:
    """Run the stages on `image` up to and including `until`.

    "threshold" gives the three-level map of double_threshold; "edges" gives
    the binary map of hysteresis (double_threshold is then not run). With
    quiet=True the "gaussian_blur" lines of the native stage are not written.
    """
    _check_stage(until)
    silenced: ContextManager[None] = native_output_silenced(1) if quiet else contextlib.nullcontext()
    with silenced:
        results = [_timed("blur", sx.gaussian_blur, image, blur)]
    if until == "blur":
        return results
    results.append(_timed("sobel", sx.sobel_operator, results[-1].tensor))
    if until == "sobel":
        return results
    results.append(_timed("nms", sx.non_max_suppression, results[-1].tensor))
    if until == "threshold":
        results.append(_timed("threshold", sx.double_threshold, results[-1].tensor, low, high))
    elif until == "edges":
        results.append(_timed("edges", sx.hysterisis, results[-1].tensor, low, high))
    return results


def engine() -> Any:
    """The multi-core engine, sarnovix._engine (ImportError when this installation has none)."""
    return importlib.import_module("sarnovix._engine")


def engine_available() -> bool:
    try:
        engine()
    except ImportError:
        return False
    return True


def edge_bytes(pixels: bytes, rows: int, cols: int, blur: int, low: float, high: float,
               threads: int) -> Tuple[bytes, int, int]:
    """The edge map of the rows x cols 8-bit image `pixels` as bytes, with its rows
    and columns: the bits of the stage calls on its float image, made by the
    engine from the bytes (see sarnovix._engine.edges_of_gray8)."""
    edges: bytes = engine().edges_of_gray8(pixels, rows, cols, blur, low, high, threads)
    # Each blur pass takes 2 pixels off every side, Sobel 1 more.
    shrink = 4 * blur + 2
    return edges, rows - shrink, cols - shrink


def final_stage_arguments(stage: str, threads: int) -> None:
    """Refuses what final_stage refuses before it looks at the image."""
    _check_stage(stage)
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be >= 1, got {threads}")


def final_stage(image: "sx.Tensor", blur: int = 1, low: float = 20.0, high: float = 40.0,
                stage: str = "edges", threads: int = 1) -> "sx.Tensor":
    """The map of `stage`, without the native stage's output lines.

    sarnovix._engine computes it on `threads` threads (one: on the calling
    thread, with no thread started), with the bits of the module's stage calls
    and each temporary image freed as soon as the next stage has read it;
    without the engine, one thread runs the module's stage calls.
    """
    final_stage_arguments(stage, threads)
    if threads > 1 or engine_available():
        result: "sx.Tensor" = engine().run(image, blur, low, high, stage, threads)
        return result
    return run_pipeline(image, blur, low, high, stage, quiet=True)[-1].tensor
