"""sarnovix.edges: numpy arrays in, numpy arrays out, with the bits of the module's stage calls."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _sarnovix as sx
import sarnovix

ROOT = Path(__file__).resolve().parents[2]
COINS = ROOT / "data" / "coins.png"
STAGES = ["blur", "sobel", "nms", "threshold", "edges"]


def native_chain(t, stage, blur=1, low=20.0, high=40.0):
    out = sx.gaussian_blur(t, blur)
    if stage == "blur":
        return out
    out = sx.sobel_operator(out)
    if stage == "sobel":
        return out
    out = sx.non_max_suppression(out)
    if stage == "nms":
        return out
    return (sx.double_threshold if stage == "threshold" else sx.hysterisis)(out, low, high)


def same_bits(result, tensor):
    expected = np.asarray(tensor)
    if result.dtype == np.uint8:
        return np.array_equal(result.astype(np.float32).view(np.uint32), expected.view(np.uint32))
    return result.dtype == np.float32 and np.array_equal(result.view(np.uint32), expected.view(np.uint32))


@pytest.fixture(scope="module")
def photo():
    # A corner of the sample with some values made awkward for single precision.
    a = np.asarray(sx.imread(str(COINS)))[:60, :70].astype(np.float64)
    a[5, 5:9] = [1e-300, -0.0, 16777217.0, 0.1]
    return a


def layouts(a):
    yield "C order", a
    yield "Fortran order", np.asfortranarray(a)
    yield "reversed rows and columns", a[::-1, ::-1].copy()[::-1, ::-1]
    yield "every other column of a wider array", np.repeat(a, 2, axis=1)[:, ::2]


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16", "longdouble", ">f8", "int64", "uint8",
                                   "int16", "bool"])
@pytest.mark.parametrize("stage", STAGES)
def test_every_dtype_and_layout_gives_the_bits_of_the_stage_calls(photo, dtype, stage):
    values = photo if dtype not in ("uint8", "int16", "bool") else np.abs(photo) % (2 if dtype == "bool" else 200)
    if dtype in ("int64", "uint8", "int16", "bool"):
        values = np.round(values)
    with np.errstate(over="ignore"):  # 16777217 is infinite in half precision
        typed = values.astype(dtype)
    if stage != "blur" and not np.isfinite(typed).all():
        # Infinite gradients: refused past the blur rather than scaled to 0 and NaN.
        for name, a in layouts(typed):
            with pytest.raises(ValueError, match="magnitude inf; the largest accepted is 1e\\+18"):
                sarnovix.edges(a, stage=stage)
        return
    # The module's own reading of Python numbers: each value through double to float.
    reference = native_chain(sx.from_list([[float(v) for v in row] for row in typed]), stage)
    for name, a in layouts(typed):
        out = sarnovix.edges(a, stage=stage)
        assert out.dtype == (np.uint8 if stage in ("threshold", "edges") else np.float32)
        assert same_bits(out, reference), (dtype, name)


@pytest.mark.parametrize("stage, blur, margin, dtype", [
    ("blur", 1, 2, "float64"), ("blur", 3, 6, "float64"), ("sobel", 1, 3, "float64"), ("nms", 2, 5, "float64"),
    ("threshold", 1, 3, "float64"), ("edges", 2, 5, "float64"), ("edges", 1, 3, "uint8"), ("edges", 2, 5, "uint8"),
])
def test_keep_size_puts_the_map_back_where_it_belongs(photo, stage, blur, margin, dtype):
    photo = np.clip(np.round(photo), 0, 255).astype(dtype) if dtype == "uint8" else photo
    small = sarnovix.edges(photo, stage=stage, blur=blur)
    full = sarnovix.edges(photo, stage=stage, blur=blur, keep_size=True)
    assert full.shape == photo.shape and full.dtype == small.dtype
    assert small.shape == (photo.shape[0] - 2 * margin, photo.shape[1] - 2 * margin)
    assert np.array_equal(full[margin:-margin, margin:-margin], small)
    border = np.ones(photo.shape, bool)
    border[margin:-margin, margin:-margin] = False
    assert not full[border].any()


def test_path_tensor_and_array_give_the_same_map():
    image = sx.imread(str(COINS))
    maps = [sarnovix.edges(x, low=10, high=60) for x in (str(COINS), COINS, image, np.asarray(image))]
    assert same_bits(maps[0], native_chain(image, "edges", low=10, high=60))
    assert all(np.array_equal(m, maps[0]) for m in maps[1:])
    # An ordinary array the caller owns.
    assert maps[0].flags.writeable and maps[0].flags.c_contiguous


@pytest.mark.parametrize("image, kwargs, error, message", [
    (np.zeros((20, 20), complex), {}, TypeError, "real numbers"),
    (np.zeros((20, 20), object), {}, TypeError, "real numbers"),
    (np.zeros((20, 20, 3)), {}, ValueError, "two-dimensional"),
    ([[0.0] * 20] * 20, {}, TypeError, "a path, a 2-D numpy array or a Tensor"),
    (np.zeros((20, 20)), {"stage": "canny"}, ValueError, "unknown stage 'canny'"),
    (np.zeros((20, 20)), {"threads": 0}, ValueError, "threads must be >= 1"),
    (np.zeros((20, 20)), {"threads": True}, TypeError, "threads must be an int"),
    (np.zeros((20, 20)), {"threads": 2.0}, TypeError, "threads must be an int"),
    (np.zeros((20, 20)), {"blur": 0}, RuntimeError, "gaussian_blur: times must be >= 1"),
    (np.zeros((4, 4)), {}, ValueError, "a 4 x 4 image is too small for the blur .* at least 7 x 7 pixels"),
    ("/nonexistent/photo.png", {}, Exception, "no such file"),
])
def test_bad_input_is_a_clear_exception(image, kwargs, error, message):
    with pytest.raises(error, match=message):
        sarnovix.edges(image, **kwargs)


def test_the_native_line_is_not_written(capfd):
    sarnovix.edges(np.zeros((20, 20)), blur=2)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("stage", STAGES)
def test_threads_give_the_same_bits(photo, stage):
    one = sarnovix.edges(photo, stage=stage)
    for threads in (2, 3, 8):
        assert np.array_equal(sarnovix.edges(photo, stage=stage, threads=threads), one)


def test_threads_above_the_usable_cores_start_no_more_than_them():
    # Big enough for a band on each of hundreds of threads. The engine keeps
    # the threads it started for the next run: count them after it.
    image = np.random.default_rng(3).integers(0, 256, (2048, 2048), dtype=np.uint8)
    before = len(os.listdir("/proc/self/task"))
    assert np.array_equal(sarnovix.edges(image, threads=999), sarnovix.edges(image))
    started = len(os.listdir("/proc/self/task")) - before
    assert started < len(os.sched_getaffinity(0)), started


def test_without_numpy_the_error_names_the_extra():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import sarnovix\n"
            "try:\n    sarnovix.edges('x.png')\n"
            "except ImportError as e:\n    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "sarnovix.edges needs numpy: pip install 'sarnovix[numpy]'"


@pytest.mark.parametrize("dtype, stage", [("uint8", "edges"), ("uint8", "threshold"), ("uint8", "blur"),
                                          ("float64", "edges"), ("float32", "sobel")])
def test_the_result_is_an_array_over_the_engines_own_map(dtype, stage):
    import gc

    from sarnovix import _engine

    image = np.random.default_rng(3).integers(0, 256, (300, 280)).astype(dtype)
    out = sarnovix.edges(image, stage=stage)
    assert not out.flags.owndata and out.flags.writeable and out.flags.c_contiguous
    assert isinstance(out.base.obj, _engine.Map)
    kept = out.copy()
    # The map lives as long as the array: runs that free and take storage of its
    # size meanwhile leave it alone.
    gc.collect()
    for _ in range(3):
        sarnovix.edges(image, stage=stage)
    assert np.array_equal(out.view(np.uint8), kept.view(np.uint8))


def test_a_c_contiguous_uint8_array_is_read_where_it_lies():
    import tracemalloc

    image = np.random.default_rng(4).integers(0, 256, (2000, 2000), dtype=np.uint8)
    sarnovix.edges(image)  # the first call's imports and caches
    tracemalloc.start()
    try:
        sarnovix.edges(image)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A copy of the pixels, as bytes or as an array, would take 4 MB.
    assert peak < image.nbytes // 8


@pytest.mark.parametrize("make, kwargs, error", [
    (lambda: np.arange(400, dtype=np.uint8).reshape(20, 20), {"low": 50, "high": 40}, RuntimeError),
    (lambda: np.arange(400, dtype=np.uint8).reshape(20, 20), {"blur": 5}, ValueError),
    (lambda: np.asfortranarray(np.arange(400, dtype=np.uint8).reshape(20, 20)), {"low": -1}, RuntimeError),
    (lambda: np.arange(400, dtype=np.float64).reshape(20, 20), {"blur": 0}, RuntimeError),
    (lambda: sx.from_list(np.arange(400, dtype=np.float32).reshape(20, 20)), {"low": 50, "high": 40}, RuntimeError),
    (lambda: sx.from_list(np.arange(400, dtype=np.float32).reshape(20, 20) * 1e17), {}, ValueError),
    (lambda: np.arange(400, dtype=np.uint8).reshape(20, 20), {"high": float("nan")}, ValueError),
])
def test_a_failing_call_changes_none_of_its_inputs(make, kwargs, error):
    image = make()
    before = np.array(image, copy=True)
    with pytest.raises(error):
        sarnovix.edges(image, **kwargs)
    assert np.array_equal(np.asarray(image), before)
