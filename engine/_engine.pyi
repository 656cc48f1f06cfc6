"""The Sarnovix edge detector with each stage's rows spread over native threads."""
from typing import List, Tuple, overload

from typing_extensions import Buffer

from _sarnovix import Tensor

__version__: str

class Map:
    """An edge map made by the engine, shown through the buffer protocol (writable)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

@overload
def detect(image: Tensor, blur_passes: int, low: float, high: float, stage: str, threads: int, *,
           keep_size: bool = False, as_bytes: bool = False, thin: bool = False, color: bool = False,
           flat_below: float = ...) -> Map: ...
@overload
def detect(image: Buffer, blur_passes: int, low: float, high: float, stage: str, threads: int, *,
           keep_size: bool = False, as_bytes: bool = False, thin: bool = False, color: bool = False,
           flat_below: float = ...) -> Map: ...
def stage_sizes(rows: int, cols: int, blur_passes: int, stage: str) -> List[Tuple[str, int, int]]:
    """(stage, rows, cols) of each stage's map of a rows x cols image, up to `stage`."""
def vector_path() -> str:
    """The instruction-set target the stages run on in this process (the benchmarks print it)."""
