"""The edge detector's stage names, and its stages called one after another with their sizes and times."""
from __future__ import annotations

import contextlib
import time
from dataclasses import dataclass
from typing import Any, Callable, ContextManager, List

import _sarnovix as sx
from sarnovix.native_output import native_output_silenced

# Stage names in pipeline order; "threshold" and "edges" both follow "nms".
STAGES = ("blur", "sobel", "nms", "threshold", "edges")

# The maps of these stages hold only the levels 0, 50 and 255.
LEVEL_STAGES = ("threshold", "edges")


@dataclass
class StageResult:
    name: str
    tensor: "sx.Tensor"
    seconds: float


def _timed(name: str, func: Callable[..., "sx.Tensor"], *args: Any) -> StageResult:
    start = time.perf_counter()
    result = func(*args)
    return StageResult(name, result, time.perf_counter() - start)


def check_stage(stage: str) -> None:
    if stage not in STAGES:
        raise ValueError(f"unknown stage {stage!r}; choose one of {', '.join(STAGES)}")


def run_pipeline(image: "sx.Tensor", blur: int = 1, low: float = 20.0, high: float = 40.0,
                 until: str = "edges", *, quiet: bool = False) -> List[StageResult]:
    """Each stage's result on `image`, up to and including `until`, from the
    module's stage calls one after another (sarnovix.edges gives the last map
    alone, from the engine, with the same bits).

    "threshold" gives the three-level map of double_threshold; "edges" gives
    the binary map of hysteresis (double_threshold is then not run). With
    quiet=True the "gaussian_blur" lines of the native stage are not written.
    """
    check_stage(until)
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
