"""The edge detector's stages run one after another, with their sizes and times."""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Callable, List

import _sarnovix as sx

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


def run_pipeline(image: "sx.Tensor", blur: int = 1, low: float = 20.0, high: float = 40.0,
                 until: str = "edges") -> List[StageResult]:
    """Run the stages on `image` up to and including `until`.

    "threshold" gives the three-level map of double_threshold; "edges" gives
    the binary map of hysteresis (double_threshold is then not run).
    """
    if until not in STAGES:
        raise ValueError(f"unknown stage {until!r}; choose one of {', '.join(STAGES)}")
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
