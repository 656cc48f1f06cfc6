"""Sarnovix: the edge detector of the `_sarnovix` extension for Python programs.

The extension module `_sarnovix` holds the tensor type and the stages; this
package adds what sits around them: `edges` for numpy arrays, `batch` for many
files on all cores or a Dask cluster, the command line, and image files.
"""
import os
import sys
from typing import TYPE_CHECKING, Any

from sarnovix.opencv_variables import pixels_variable_problem as _pixels_variable_problem

# OpenCV, loaded with the native modules, ends the process on a value of its
# pixel variable that it cannot parse: such a value stops the import here, before
# anything loads OpenCV. The command line (python -m sarnovix, whose package is
# imported while its argv[0] is still "-m", or the `sarnovix` script) says so in
# one line and exits with status 2; any other import raises ImportError.
_problem = _pixels_variable_problem(os.environ)
if _problem is not None:
    if sys.argv[:1] == ["-m"] or os.path.basename(sys.argv[0] if sys.argv else "") == "sarnovix":
        print(f"sarnovix: error: {_problem}", file=sys.stderr, flush=True)
        raise SystemExit(2)
    raise ImportError(_problem)
del _problem

# The package's native modules (sarnovix._codecs, ...) of a build tree sit in a
# `sarnovix` folder of their own on the search path, beside this source folder.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

# Each public name and the module that defines it: the one list of the package's names.
_HOMES = {
    "edges": "sarnovix.arrays",
    "STAGES": "sarnovix.pipeline", "StageResult": "sarnovix.pipeline", "run_pipeline": "sarnovix.pipeline",
    "count_value": "sarnovix.image_files", "to_gray_bytes": "sarnovix.image_files",
    "write_image": "sarnovix.image_files",
    "UnreadableImage": "sarnovix.reading",
}
__version__: str  # computed on first use (see _version)

if TYPE_CHECKING:
    # What type checkers see: each name imported from its home and re-exported
    # explicitly, and __all__ spelt out (they do not evaluate `*_HOMES`). At run
    # time the module __getattr__ below loads them on first use instead; stubtest
    # (bindings/tests/test_stubs.py) checks that both lists agree with _HOMES.
    __all__ = ["__version__", "edges", "STAGES", "StageResult", "run_pipeline", "count_value", "to_gray_bytes",
               "write_image", "UnreadableImage"]
    from sarnovix.arrays import edges as edges
    from sarnovix.image_files import count_value as count_value
    from sarnovix.image_files import to_gray_bytes as to_gray_bytes
    from sarnovix.image_files import write_image as write_image
    from sarnovix.pipeline import STAGES as STAGES
    from sarnovix.pipeline import StageResult as StageResult
    from sarnovix.pipeline import run_pipeline as run_pipeline
    from sarnovix.reading import UnreadableImage as UnreadableImage
else:
    __all__ = ["__version__", *_HOMES]


def _version() -> str:
    """The version of the installed distribution's metadata when this is the
    installed package; in a build tree, the version CMake compiled into the
    package's native module."""
    from importlib.metadata import PackageNotFoundError, distribution

    here = os.path.dirname(os.path.abspath(__file__))
    try:
        installed = distribution("sarnovix")
    except PackageNotFoundError:
        installed = None
    if installed is not None:
        location = os.path.dirname(os.path.abspath(str(installed.locate_file("sarnovix/__init__.py"))))
        if location == here:
            return installed.version
    import importlib

    built: str = importlib.import_module("sarnovix._engine").__version__
    return built


if not TYPE_CHECKING:
    # Hidden from type checkers, which would otherwise take any attribute of the
    # package, a misspelt one too, for Any.
    def __getattr__(name: str) -> Any:
        # Loaded on first use, so `python -m sarnovix` can prepare the environment
        # before the extension (and OpenCV with it) is loaded.
        if name == "__version__":
            version = _version()
            globals()["__version__"] = version
            return version
        if name in _HOMES:
            import importlib

            return getattr(importlib.import_module(_HOMES[name]), name)
        raise AttributeError(f"module 'sarnovix' has no attribute {name!r}")
