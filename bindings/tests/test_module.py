"""The module body: docstring, registration order, add_ints, make_tensor, scalar."""
import math

import pytest

import _sarnovix as sx

REGISTRATION_ORDER = [
    "add_ints", "make_tensor", "scalar", "from_list", "Tensor", "imread", "imshow",
    "gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold", "hysterisis",
]


def test_docstring_and_namespace_order():
    assert sx.__doc__ == "Sarnovix Python bindings"
    public = [name for name in vars(sx) if not name.startswith("__")]
    assert public == REGISTRATION_ORDER


def test_function_docstrings():
    assert sx.add_ints.__doc__.endswith("A test function\n")
    assert sx.Tensor.__doc__ is None
    for prop in ("rank", "length", "dims"):
        assert getattr(sx.Tensor, prop).__doc__ == ""


@pytest.mark.parametrize("args, total", [
    ((2, 3), 5),
    ((True, 2), 3),
    ((2147483647, 1), -2147483648),
    ((-2147483648, -1), 2147483647),
    ((-2147483648, -2147483648), 0),
])
def test_add_ints_wraps_in_twos_complement(args, total):
    assert sx.add_ints(*args) == total


@pytest.mark.parametrize("call", [
    lambda: sx.add_ints(2.0, 3),
    lambda: sx.add_ints(2147483648, 0),
    lambda: sx.add_ints(i=1, j=2),
    lambda: sx.add_ints(1),
])
def test_add_ints_rejects(call):
    with pytest.raises(TypeError):
        call()


def test_make_tensor_writes_zeros_to_the_process_stdout(capfd):
    assert sx.make_tensor() == 2
    out, err = capfd.readouterr()
    assert out == "tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 0.000000\n"
    assert err == ""


def test_make_tensor_bypasses_sys_stdout(capsys):
    # The text goes to file descriptor 1 through the native stream, not through sys.stdout.
    sx.make_tensor()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value, stored", [
    (2.5, 2.5),
    (0.1, 0.10000000149011612),
    (7, 7.0),
    (True, 1.0),
    (1e39, math.inf),
])
def test_scalar(value, stored):
    t = sx.scalar(value)
    assert (t.rank, t.length, t.dims) == (0, 1, [])
    assert t.get() == stored


def test_scalar_keyword_and_nan():
    assert math.isnan(sx.scalar(value=math.nan).get())
    assert repr(sx.scalar(7)) == "tensor(0D)<f>:\n 7.000000"


@pytest.mark.parametrize("bad", ["x", None, [1.0]])
def test_scalar_rejects_non_numbers(bad):
    with pytest.raises(TypeError):
        sx.scalar(bad)


def test_scalar_signature_names_native_type():
    # Registered before the class, so the generated signature names the C++ type.
    assert "tensor::Tensor<float>" in sx.scalar.__doc__
