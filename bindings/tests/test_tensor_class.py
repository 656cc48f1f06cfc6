"""Tensor constructors, overload resolution and the shape properties."""
import pytest

from _sarnovix import Tensor


def shape(t):
    return t.rank, t.length, t.dims


@pytest.mark.parametrize("make, expected", [
    (lambda: Tensor(), (0, 1, [])),
    (lambda: Tensor(2, [3, 4]), (2, 12, [3, 4])),
    (lambda: Tensor(2, (3, 4)), (2, 12, [3, 4])),
    (lambda: Tensor(rank=2, dims=[3, 4]), (2, 12, [3, 4])),
    (lambda: Tensor(2, dims=[3, 4]), (2, 12, [3, 4])),
    (lambda: Tensor(1, [5]), (1, 5, [5])),
    (lambda: Tensor(rank=2, dims=(d for d in (3, 4))), (2, 12, [3, 4])),
    (lambda: Tensor(3, 4), (2, 12, [3, 4])),
    (lambda: Tensor(7), (1, 7, [7])),
    (lambda: Tensor(1, 5), (2, 5, [1, 5])),
    (lambda: Tensor(True, True), (2, 1, [1, 1])),
    (lambda: Tensor(2, 3, 4, 5), (4, 120, [2, 3, 4, 5])),
])
def test_constructor_forms(make, expected):
    assert shape(make()) == expected


@pytest.mark.parametrize("make", [
    lambda: Tensor(),
    lambda: Tensor(2, [3, 4]),
    lambda: Tensor(2, 3, 2),
])
def test_new_tensors_read_as_zeros(make):
    t = make()
    assert "".join(repr(t).split(":", 1)[1].split()) == "0.000000" * t.length


@pytest.mark.parametrize("make, message", [
    (lambda: Tensor(-1, []), "Tensor(rank, dims): rank must be >= 0"),
    (lambda: Tensor(-1, [2]), "Tensor(rank, dims): rank must be >= 0"),
    (lambda: Tensor(0, []), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
    (lambda: Tensor(0, [1]), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
    (lambda: Tensor(3, [2, 2]), "Tensor(rank, dims): len(dims) must equal rank"),
    (lambda: Tensor(2, [2, 0]), "Tensor(rank, dims): dims must be > 0"),
    (lambda: Tensor(2, [-1, 0, 5]), "Tensor(rank, dims): len(dims) must equal rank"),
    (lambda: Tensor(2, False), "Tensor(*dims): dims must be > 0"),
    (lambda: Tensor(3, -1, 2.5), "Tensor(*dims): dims must be > 0"),
    (lambda: Tensor(2.5, -1), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor([3, 4]), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(2.0, [3, 4]), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(2, [3, 4.0]), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(2, [3, 2147483648]), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(2, "34"), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(3.0), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(None), "Tensor(*dims): all dims must be int"),
    (lambda: Tensor(0), "Tensor(*dims): dims must be > 0"),
])
def test_constructor_errors(make, message):
    with pytest.raises(RuntimeError) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("make", [lambda: Tensor(2147483648), lambda: Tensor(3, -2147483649)])
def test_dimension_beyond_32_bits_is_a_conversion_error(make):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        make()


@pytest.mark.parametrize("dims", [(65536, 32768), (65536, 65537), (46341, 46341), (2, 2, 1 << 30)])
def test_element_count_beyond_32_bits_is_memory_error(dims):
    # Refused before any allocation (the true sizes would be many gigabytes).
    with pytest.raises(MemoryError, match=r"^Tensor\(\*dims\): more than 2147483647 elements$"):
        Tensor(*dims)
    with pytest.raises(MemoryError, match=r"^Tensor\(rank, dims\): more than 2147483647 elements$"):
        Tensor(len(dims), list(dims))


def test_keywords_that_fit_no_form():
    for kwargs in ({"dims": [3]}, {"rank": 1}, {"rank": 1, "dims": [3], "extra": 1}):
        with pytest.raises(TypeError):
            Tensor(**kwargs)


def test_properties_are_read_only_and_dims_is_a_fresh_list():
    t = Tensor(3, 4)
    for name in ("rank", "length", "dims"):
        with pytest.raises(AttributeError):
            setattr(t, name, 3)
    t.dims.append(9)
    assert t.dims == [3, 4]
    assert t.dims is not t.dims


def test_no_instance_dictionary():
    with pytest.raises(AttributeError):
        Tensor().anything = 1
