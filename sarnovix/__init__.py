"""Sarnovix: the edge detector of the `_sarnovix` extension as a command line and helpers.

The extension module `_sarnovix` holds the tensor type and the stages; this
package adds what sits around them: running the whole pipeline with timings
and writing results as 8-bit image files.
"""
from sarnovix.pipeline import STAGES, StageResult, run_pipeline
from sarnovix.image_files import count_value, to_gray_bytes, write_image

__all__ = ["STAGES", "StageResult", "run_pipeline", "count_value", "to_gray_bytes", "write_image"]
