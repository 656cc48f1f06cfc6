"""The instruction mix read from the vector targets' objects finds their hot loops."""
import shutil
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "benchmarks"))

import instruction_mix  # noqa: E402


def build_folder():
    import _sarnovix
    return Path(_sarnovix.__file__).resolve().parent


def build_type(build):
    """CMAKE_BUILD_TYPE of the build tree that holds the module, or None."""
    for folder in (build, *build.parents):
        cache = folder / "CMakeCache.txt"
        if cache.exists():
            for line in cache.read_text(errors="replace").splitlines():
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1]
            return None
    return None


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)")
@pytest.mark.parametrize("target", ["avx2", "avx512"])
def test_the_blur_loop_makes_each_output_of_25_products_and_25_sums_unfused(target):
    if not (instruction_mix.object_dir(build_folder()) / f"{target}.cpp.o").exists():
        pytest.skip(f"no {target} object in this build (an installed module, or another processor)")
    if build_type(build_folder()) != "Release":
        # The loops users run are the Release build's; the sanitizer build's are
        # instrumented at -O1 and keep their values in memory.
        pytest.skip("the instruction mix is read from Release builds")
    rows = {r["kernel"]: r for r in instruction_mix.mixes(build_folder()) if r["target"] == target}
    assert set(rows) == {kernel for kernel, _ in instruction_mix.KERNELS}
    lanes = instruction_mix.LANES[target][1]
    blur = rows["gaussian_blur: correlate 5x5, 4 rows"]
    # Four rows of whole vectors per pass, and 5 x 5 multiplications and additions per output.
    assert blur["outputs"] > 0 and blur["outputs"] % (4 * lanes) == 0
    assert blur["arithmetic"] * lanes == 50 * blur["outputs"]
    assert all(r["outputs"] > 0 and r["loads"] > 0 for r in rows.values())
    assert all(r["fused"] == 0 for r in rows.values())
