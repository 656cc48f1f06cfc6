"""from_list on objects exporting numeric buffers agrees bit for bit with the sequence path."""
import array
import ctypes
import re

import numpy as np
import pytest

from _sarnovix import from_list


def bits(t):
    return np.asarray(t).view(np.uint32)


def same(a, b):
    return a.dims == b.dims and np.array_equal(bits(a), bits(b))


def sample(dtype, shape, rng):
    if np.dtype(dtype).kind == "f":
        with np.errstate(over="ignore"):  # some values overflow to inf in float32
            a = (rng.standard_normal(shape) * 10.0 ** rng.integers(-40, 40, shape)).astype(dtype)
        flat = a.reshape(-1)
        flat[:6] = [np.nan, -np.inf, np.inf, -0.0, 3.4028235e38, 1e-45][: flat.size]
        return a
    if dtype == bool:
        return rng.integers(0, 2, shape).astype(bool)
    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    a.reshape(-1)[:2] = [info.min, info.max][: a.size]
    return a


DTYPES = [np.float64, np.float32, np.int64, np.uint64, np.int32, np.uint32, np.int16,
          np.uint16, np.int8, np.uint8, bool]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(7,), (5, 9), (1, 1)])
def test_agrees_with_the_sequence_path(dtype, shape):
    rng = np.random.default_rng(hash((np.dtype(dtype).str, shape)) & 0xFFFF)
    a = sample(dtype, shape, rng)
    t = from_list(a)
    assert t.dims == list(shape)
    as_numpy_items = from_list([list(row) for row in a] if a.ndim == 2 else list(a))
    assert same(t, as_numpy_items)
    assert same(t, from_list(a.tolist()))


def test_int64_rounds_through_double_like_python():
    # 2**53 + 1 rounds to 2**53 as a double, then 2**53 as a float: two roundings.
    values = [2**53 + 1, 2**62 + 2**38 + 1, -(2**63), 16777217, 16777219]
    assert same(from_list(np.array(values, dtype=np.int64)), from_list(values))


@pytest.mark.parametrize("make", [
    lambda a: a[:, ::2],
    lambda a: a.T,
    lambda a: a[::-1],
    lambda a: np.asfortranarray(a),
    lambda a: memoryview(np.ascontiguousarray(a)),
])
def test_strided_and_memoryview_buffers(make):
    a = np.arange(24, dtype=np.float64).reshape(4, 6) / 7
    view = make(a)
    assert same(from_list(view), from_list(np.asarray(view).tolist()))


def test_array_module_and_bytes():
    assert same(from_list(array.array("d", [0.1, 2.5, -3])), from_list([0.1, 2.5, -3]))
    assert same(from_list(array.array("q", [1, -2])), from_list([1, -2]))
    assert same(from_list(bytearray(b"ab")), from_list([97, 98]))
    flat = memoryview(np.arange(6, dtype=np.int32)).cast("B").cast("i", (2, 3))
    assert from_list(flat).dims == [2, 3]


@pytest.mark.parametrize("a, message", [
    (np.zeros((0,)), "from_list: empty list"),
    (np.zeros((0, 3)), "from_list: empty list"),
    (np.zeros((3, 0)), "from_list: empty row in 2D list"),
    (array.array("d"), "from_list: empty list"),
])
def test_empty_buffers_give_the_sequence_messages(a, message):
    with pytest.raises(RuntimeError) as info:
        from_list(a)
    assert str(info.value) == message


@pytest.mark.parametrize("a", [
    np.arange(6, dtype=np.float16).reshape(2, 3),
    np.arange(6, dtype=">f8").reshape(2, 3),
    np.arange(6, dtype=">i4"),
])
def test_half_and_big_endian_formats_agree_with_the_sequence_path(a):
    assert same(from_list(a), from_list(a.tolist()))


@pytest.mark.parametrize("a, error", [
    (np.zeros((2, 2, 2)), RuntimeError),        # rank 3: items are arrays, not numbers
    (np.array(["a", "b"]), RuntimeError),       # text items do not convert
    (np.array(5.0), TypeError),                 # 0-d: len() of unsized object
])
def test_unsupported_buffers_fail_as_sequences_do(a, error):
    with pytest.raises(error):
        from_list(a)


# ctypes exports its arrays with a NULL strides pointer (C-contiguous) whatever is asked for,
# and integer formats whose letter disagrees with the item size ("<l" for an 8-byte long).
@pytest.mark.parametrize("make", [
    lambda: (ctypes.c_float * 3)(1.5, -2.25, 3e38),
    lambda: (ctypes.c_double * 4)(0.1, -0.0, 1e300, 2.5),
    lambda: (ctypes.c_uint8 * 3)(0, 7, 255),
    lambda: (ctypes.c_int8 * 2)(-128, 127),
    lambda: (ctypes.c_long * 3)(-5, 2**40 + 1, -(2**63)),
    lambda: (ctypes.c_ulonglong * 2)(2**64 - 1, 3),
    lambda: (ctypes.c_bool * 3)(True, False, True),
    lambda: ((ctypes.c_double * 3) * 2)((1, 2, 3), (4, 5, 6.5)),
    lambda: ((ctypes.c_int16 * 1) * 3)((-1,), (2,), (300,)),
], ids=["float", "double", "uint8", "int8", "long", "ulonglong", "bool", "2d-double", "2d-int16-one-column"])
def test_ctypes_arrays_agree_with_the_sequence_path(make):
    a = make()
    nested = isinstance(a[0], ctypes.Array)
    t = from_list(a)
    assert t.dims == ([len(a), len(a[0])] if nested else [len(a)])
    assert same(t, from_list([list(row) for row in a] if nested else list(a)))


def test_ctypes_long_double_arrays_agree_with_the_sequence_path():
    values = [1.5, -2, 0.1, 1e300]
    assert same(from_list((ctypes.c_longdouble * 4)(*values)), from_list([float(v) for v in values]))


REFUSED = "from_list: buffer items of format '{}' are not single real numbers"


def structured():
    return np.array([(1.0, 2), (3.0, 4)], dtype=[("a", "<f8"), ("b", "<i4")])


# Buffers whose items are not one real number each: characters, strings, structures,
# pointers, pad bytes, complex numbers, several numbers an item.
@pytest.mark.parametrize("make, format", [
    (lambda: memoryview(b"ab").cast("c"), "c"),
    (lambda: np.array([b"1", b"2"]), "1s"),
    (lambda: np.array([b"12", b"34"]).reshape(2, 1), "2s"),
    (lambda: (ctypes.c_char * 2)(b"a", b"b"), "<c"),
    (structured, "T{"),
    (lambda: np.zeros(3, complex), "Zd"),
    (lambda: np.zeros((2, 2), np.complex64), "Zf"),
    (lambda: (ctypes.c_void_p * 2)(), "P"),
    (lambda: np.array(["a", "b"]), "1w"),
    (lambda: np.zeros(4, "V2"), "2x"),
], ids=["memoryview-c", "numpy-S1", "numpy-S2-2d", "ctypes-char", "structured", "complex128", "complex64-2d",
        "ctypes-void-p", "numpy-U1", "void"])
def test_buffers_of_items_that_are_not_numbers_are_refused(make, format):
    a = make()
    exported = memoryview(a).format
    with pytest.raises(RuntimeError) as info:
        from_list(a)
    assert str(info.value) == REFUSED.format(exported), exported
    assert format in exported


def buffer_test_module():
    return pytest.importorskip("_testbuffer")


# CPython's own exporter of any struct-module format and layout.
@pytest.mark.parametrize("format, items", [
    ("<d", [0.1, -2.5, 1e300]), (">d", [0.1, -2.5, 1e300]), ("!f", [1.5, 3e38, -0.0]), ("=i", [-7, 2**31 - 1, 0]),
    (">q", [-(2**63), 2**53 + 1, 1]), (">H", [65535, 1, 256]), ("1f", [0.25, -1, 3]), ("@e", [0.1, 65504, -0.0]),
    (">e", [0.1, -65504, 6e-8]), ("<?", [True, False, True]), ("n", [-5, 2**62, 0]), ("N", [2**64 - 1, 0, 7]),
    ("@b", [-128, 127, 0]), ("<1Q", [2**64 - 1, 2**53 + 1, 0]),
])
@pytest.mark.parametrize("flags", ["plain", "PIL"])
def test_every_format_of_one_real_number_is_read_in_every_layout(format, items, flags):
    tb = buffer_test_module()
    nd = tb.ndarray(items * 2, shape=[2, 3], format=format, flags=tb.ND_PIL if flags == "PIL" else 0)
    if flags == "PIL":
        assert memoryview(nd).suboffsets  # rows reached through pointers
    assert same(from_list(nd), from_list(nd.tolist()))
    flat = tb.ndarray(items, shape=[3], format=format, flags=tb.ND_PIL if flags == "PIL" else 0)
    assert same(from_list(flat), from_list(flat.tolist()))


@pytest.mark.parametrize("format, items", [
    ("2f", [(1.0, 2.0), (3.0, 4.0)]), ("P", [1, 2]), ("3s", [b"abc", b"def"]), ("c", [b"a", b"b"]),
    ("<2h", [(1, 2), (3, 4)]), ("fi", [(1.0, 2), (3.0, 4)]), ("10B", [tuple(range(10))] * 2), ("x?", [True, False]),
])
def test_other_formats_of_the_grammar_are_refused(format, items):
    nd = buffer_test_module().ndarray(items, shape=[2], format=format)
    with pytest.raises(RuntimeError) as info:
        from_list(nd)
    assert str(info.value) == REFUSED.format(format)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize("dtype", ["float16", ">f2", ">f8", ">f4", ">i4", ">u8", ">i2", "longdouble", "bool"])
def test_half_precision_big_endian_and_matrix_arrays_are_read(dtype):
    a = (np.arange(12).reshape(3, 4) * 7 - 30).astype(np.float64) / 3
    a = (a > 0) if dtype == "bool" else a.astype(dtype)
    expected = from_list(a.tolist())
    assert same(from_list(a), expected)
    assert same(from_list(np.matrix(a)), expected)  # its rows are matrices: only its buffer reads it
    assert same(from_list(a[:, ::2]), from_list(a[:, ::2].tolist()))


@pytest.mark.parametrize("view, expected", [
    (memoryview(bytes(range(8))).cast("B", [2, 4]), [[0, 1, 2, 3], [4, 5, 6, 7]]),
    (memoryview(np.array([1.5, -2.0], dtype=np.float32).tobytes()).cast("f"), [1.5, -2.0]),
    (memoryview(np.arange(4, dtype=np.float64).tobytes()).cast("d", [2, 2]), [[0, 1], [2, 3]]),
    (memoryview(np.arange(6, dtype=np.int16).tobytes()).cast("h", [3, 2])[::2], [[0, 1], [4, 5]]),
    (memoryview(np.array([-1, 2**40], dtype=np.int64).tobytes()).cast("q"), [-1, 2**40]),
    (memoryview(b"\x00\x02\x01").cast("?"), [0, 1, 1]),
], ids=["bytes-2d", "float", "double-2d", "int16-every-other-row", "int64", "bool"])
def test_memoryview_casts(view, expected):
    assert same(from_list(view), from_list(expected))


@pytest.mark.parametrize("a, error, message", [
    (np.float32(2.5), RuntimeError, r"from_list: expected a sequence"),
    (np.array(2.5), TypeError, r"len\(\) of unsized object"),
    # CPython 3.13 words the memoryview's refusal differently.
    (memoryview(np.array(2.5)), TypeError, r"invalid indexing of 0-dim memory|0-dim memory has no length"),
], ids=["numpy-scalar", "0-d-array", "0-d-memoryview"])
def test_zero_dimensional_buffers_fail_as_sequences_do(a, error, message):
    # A 0-d export has no shape to read: the sequence path decides, and its length query fails.
    with pytest.raises(error) as info:
        from_list(a)
    assert re.fullmatch(message, str(info.value)), str(info.value)
