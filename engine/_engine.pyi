"""The Sarnovix edge detector with each stage's rows spread over native threads."""
from _sarnovix import Tensor

def run(image: Tensor, blur: int, low: float, high: float, stage: str, threads: int) -> Tensor:
    """Run the stages up to `stage` (blur, sobel, nms, threshold, edges) on `threads` threads,
    with the bits and errors of the _sarnovix stage calls."""

def edges_of_gray8(pixels: bytes, rows: int, cols: int, blur: int, low: float, high: float, threads: int) -> bytes:
    """The edge map of run(image, blur, low, high, 'edges', threads) for the image of the rows x cols
    8-bit pixels (row-major), as bytes (255 and 0)."""
