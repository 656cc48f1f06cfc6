"""Sarnovix: the edge detector of the `_sarnovix` extension for Python programs.

The extension module `_sarnovix` holds the tensor type and the stages; this
package adds what sits around them: `edges` for numpy arrays, `batch` for many
files on all cores or a Dask cluster, the command line, and image files.
"""
import os
from typing import Any

# The package's native modules (sarnovix._codecs, ...) of a build tree sit in a
# `sarnovix` folder of their own on the search path, beside this source folder.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

# Each public name and the module that defines it: the one list of the package's names.
_HOMES = {
    "edges": "sarnovix.arrays",
    "STAGES": "sarnovix.pipeline", "StageResult": "sarnovix.pipeline", "run_pipeline": "sarnovix.pipeline",
    "count_value": "sarnovix.image_files", "to_gray_bytes": "sarnovix.image_files",
    "write_image": "sarnovix.image_files",
}
__all__ = ["__version__", *_HOMES]
__version__: str  # computed on first use (see _version)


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
