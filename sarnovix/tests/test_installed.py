"""The package as a user gets it: a wheel in a new virtual environment with nothing else."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx

ROOT = Path(__file__).resolve().parents[2]
COINS = ROOT / "data" / "coins.png"

# The wheel is an ordinary build: under the sanitizer build's preloaded runtime
# this would only run the compiler instrumented, and test nothing instrumented.
pytestmark = pytest.mark.skipif(os.environ.get("SARNOVIX_SANITIZED") == "1",
                                reason="installs an uninstrumented wheel")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "PYTHONHOME")}
    env.update(extra)
    return env


def check(cmd, **kwargs):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=900, **kwargs)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A new environment holding only the wheel built from this tree (no numpy, no Pillow)."""
    tmp = tmp_path_factory.mktemp("installed")
    build_dir = ROOT / "build" / f"wheel-{sysconfig.get_config_var('SOABI')}"
    check([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", tmp / "dist",
           f"-Cbuild-dir={build_dir}", ROOT], env=clean_env(CMAKE_BUILD_PARALLEL_LEVEL="8"))
    (wheel,) = (tmp / "dist").glob("sarnovix-*.whl")
    check([sys.executable, "-m", "venv", tmp / "venv"], env=clean_env())
    python = tmp / "venv" / "bin" / "python"
    check([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], env=clean_env())
    missing = check([python, "-c", "import importlib.util as u; print([m for m in ('numpy', 'PIL') "
                     "if u.find_spec(m)])"], env=clean_env(), cwd=tmp)
    assert missing.stdout.strip() == "[]"
    return python


@pytest.fixture(scope="module")
def maps():
    image = sx.imread(str(COINS))
    nms = sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(image)))
    return {"edges": np.asarray(sx.hysterisis(nms, 20, 40)), "threshold": np.asarray(sx.double_threshold(nms, 20, 40))}


@pytest.mark.parametrize("stage", ["edges", "threshold"])
@pytest.mark.parametrize("suffix", [".png", ".pgm", ".tiff", ".webp", ".bmp"])
def test_every_format_holds_exactly_the_map(tmp_path, venv, maps, stage, suffix):
    out = tmp_path / f"map{suffix}"
    r = check([venv, "-m", "sarnovix", COINS, "--stage", stage, "--output", out], env=clean_env(), cwd=tmp_path)
    assert f"wrote {out}" in r.stdout and "gaussian_blur" not in r.stdout
    expected = maps[stage]
    if suffix == ".pgm":
        rows, cols = expected.shape
        assert out.read_bytes() == b"P5\n%d %d\n255\n" % (cols, rows) + expected.astype(np.uint8).tobytes()
    assert np.array_equal(np.asarray(sx.imread(str(out))), expected)


def test_version_comes_from_the_installed_metadata(tmp_path, venv):
    r = check([venv, "-c", "import importlib.metadata as m, sarnovix; print(m.version('sarnovix'), "
               "sarnovix.__version__)"], env=clean_env(), cwd=tmp_path)
    declared, attribute = r.stdout.split()
    assert declared == attribute
    assert check([venv, "-m", "sarnovix", "--version"], env=clean_env(), cwd=tmp_path).stdout == \
        f"sarnovix {declared}\n"


USER_SCRIPT = """\
import _sarnovix as sx
import sarnovix

image: sx.Tensor = sx.imread("photo.png")
edges = sx.hysterisis(sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(image, times=2))), 20, 40)
rows, cols = edges.dims
count: int = rows * cols
print(count, sarnovix.__version__)
"""


@pytest.mark.parametrize("body, expected", [
    (USER_SCRIPT, "Success: no issues found"),
    (USER_SCRIPT + "sx.gaussian_blur('not a tensor')\n", 'Argument 1 to "gaussian_blur" has incompatible type'),
    (USER_SCRIPT + "label: str = sx.imread('x').rank\n", 'Incompatible types in assignment'),
    (USER_SCRIPT + "sarnovix.edges('photo.png', blurr=1)\n", 'Unexpected keyword argument "blurr" for "edges"'),
    (USER_SCRIPT + "sarnovix.edgez('photo.png')\n", 'Module has no attribute "edgez"'),
])
def test_mypy_strict_finds_the_stubs_in_the_installed_environment(tmp_path, venv, body, expected):
    pytest.importorskip("mypy")
    script = tmp_path / "user_script.py"
    script.write_text(body)
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable",
                        str(venv), str(script)], capture_output=True, text=True, env=clean_env(), cwd=tmp_path,
                       timeout=600)
    assert expected in r.stdout, r.stdout + r.stderr
    assert "Cannot find implementation or library stub" not in r.stdout
