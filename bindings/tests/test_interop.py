"""Zero-copy buffer views of tensors, pickling and deep copies."""
import concurrent.futures
import copy
import math
import pickle
import struct

import numpy as np
import pytest

from _sarnovix import Tensor, scalar


def test_view_shares_storage(t23):
    a = np.asarray(t23)
    assert a.dtype == np.float32 and a.shape == (2, 3)
    b = np.asarray(t23)
    assert a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
    t23.set(1, 2, -7.0)
    assert a[1, 2] == -7.0  # a later write through the tensor shows in the view


def test_memoryview_shape_format_and_scalar(t23):
    m = memoryview(t23)
    assert (m.format, m.shape, m.strides, m.readonly) == ("f", (2, 3), (12, 4), True)
    s = memoryview(scalar(2.5))
    assert s.shape == () and s.ndim == 0
    assert np.asarray(scalar(2.5))[()] == 2.5
    assert np.asarray(Tensor(2, 3, 4)).strides == (48, 16, 4)


def test_view_outlives_the_tensor(t23):
    a = np.asarray(t23)
    m = memoryview(t23)
    del t23
    import gc

    gc.collect()
    filler = [Tensor(2, 3) for _ in range(100)]  # reuse freed memory if it were freed
    assert a.tolist() == [[1.5, 2.5, 3.5], [4.5, 5.5, 6.5]]
    assert m.tolist() == a.tolist()
    del filler


def test_views_cannot_write(t23):
    a = np.asarray(t23)
    with pytest.raises(ValueError):
        a[0, 0] = 1.0
    with pytest.raises(TypeError):
        memoryview(t23)[0, 0] = 1.0
    with pytest.raises(ValueError):
        np.frombuffer(t23, dtype=np.float32).setflags(write=True)
    assert t23.get(0, 0) == 1.5


def bits(t):
    return np.asarray(t).view(np.uint32).tolist()


@pytest.mark.parametrize("roundtrip", [
    lambda t: pickle.loads(pickle.dumps(t)),
    lambda t: pickle.loads(pickle.dumps(t, protocol=0)),
    copy.deepcopy,
    copy.copy,
])
def test_roundtrip_keeps_shape_and_every_bit(roundtrip):
    t = Tensor(2, 2, 2)
    specials = [math.nan, -math.nan, math.inf, -math.inf, -0.0, 1e-45, 3.4e38, 0.1]
    for n, v in enumerate(specials):
        t.set(n // 4, (n // 2) % 2, n % 2, v)
    quiet_nan_with_payload = struct.unpack("<f", struct.pack("<I", 0x7FC01234))[0]
    t.set(0, 0, 0, quiet_nan_with_payload)
    for original in (t, scalar(math.nan), scalar(-3.25)):
        again = roundtrip(original)
        assert again is not original
        assert (again.rank, again.dims) == (original.rank, original.dims)
        assert bits(again) == bits(original)


@pytest.mark.parametrize("make", [
    lambda sx: sx.gaussian_blur(sx.Tensor(4, 4)),      # 0 x 0
    lambda sx: sx.sobel_operator(sx.Tensor(2, 2)),     # 0 x 0
    lambda sx: sx.sobel_operator(sx.Tensor(2, 7)),     # 0 x 5
    lambda sx: sx.sobel_operator(sx.Tensor(9, 2)),     # 7 x 0
    lambda sx: sx.non_max_suppression(sx.sobel_operator(sx.Tensor(9, 2))),
    lambda sx: sx.hysterisis(sx.gaussian_blur(sx.Tensor(4, 9)), 1, 2),  # 0 x 5
], ids=["blur-4x4", "sobel-2x2", "sobel-2x7", "sobel-9x2", "nms-7x0", "hysterisis-0x5"])
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_tensors_with_a_zero_extent_round_trip(make, protocol):
    import _sarnovix as sx

    t = make(sx)
    assert 0 in t.dims and t.length == 0
    again = pickle.loads(pickle.dumps(t, protocol=protocol))
    assert (again.rank, again.dims, again.length) == (t.rank, t.dims, 0)
    assert copy.deepcopy(t).dims == t.dims
    assert np.asarray(again).shape == tuple(t.dims)


@pytest.mark.parametrize("state", [
    ([2, 3], b"\0" * 23),
    ([2, -3], b""),
    ([0, 5], b"\0" * 4),
    ([0, -5], b""),
    ([0, 2**31], b""),
    ([65536, 0, 65536], b""),
    ([65536, 65536], b""),
    ([2**31], b""),
    ([2**64], b""),
    ([2.0], b"\0" * 8),
    ([1], "abcd"),
    ([2], "not bytes"),
    ([2], bytearray(8)),
    ((2,), b"\0" * 8),
    ("ab", b""),
    [[1], b"\0" * 4],
    ([1], b"\0" * 4, None),
    None,
], ids=["short-data", "negative-extent", "zero-extent-with-data", "zero-and-negative-extent",
        "zero-and-2^31-extent", "zero-extent-among-2^32", "beyond-2^31-elements", "extent-2^31", "extent-2^64",
        "float-extent", "str-data", "str-data-of-wrong-length", "bytearray-data", "tuple-dims", "str-dims",
        "list-state", "three-items", "none"])
def test_bad_pickled_state_is_refused(state):
    blank = Tensor.__new__(Tensor)
    with pytest.raises(RuntimeError) as info:
        blank.__setstate__(state)
    assert str(info.value) == "Tensor: invalid pickled state"
    assert repr(blank) == "tensor(null)"
    if state is None:
        return  # pickle stores no state of None, so there is nothing to load

    class Forged:
        def __reduce__(self):
            import copyreg

            return copyreg.__newobj__, (Tensor,), state

    with pytest.raises(RuntimeError) as info:
        pickle.loads(pickle.dumps(Forged(), protocol=0))
    assert str(info.value) == "Tensor: invalid pickled state"


def pickle_at_protocol_0_through_object(t):
    class Plain(Tensor):
        __reduce_ex__ = object.__reduce_ex__

    return pickle.dumps(Plain(*t.dims), 0)


@pytest.mark.parametrize("call", [
    lambda t: type(t).__mro__[1](),
    lambda t: type(t).__mro__[1].__new__(type(t).__mro__[1]),
    lambda t: type("Direct", (type(t).__mro__[1],), {})(),
    lambda t: object.__reduce_ex__(t, 1),
    lambda t: __import__("copyreg")._reduce_ex(t, 0),
    pickle_at_protocol_0_through_object,
    lambda t: __import__("copyreg")._reconstructor(type(t).__mro__[1], type(t).__mro__[1], None),
], ids=["base-called", "base-new", "subclass-of-base", "object-reduce-ex-1", "copyreg-reduce-ex-0",
        "subclass-pickled-through-object-reduce-ex", "reconstructor-of-base"])
def test_the_binding_base_type_refuses_construction(call, t23):
    # Reductions at protocols 0 and 1 construct the first non-Python base from the object.
    with pytest.raises(TypeError, match="^cannot create '(pybind11_object|Direct)' instances$"):
        call(t23)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_subclasses_pickle_at_every_protocol(protocol, t23):
    Sub = type("Sub", (Tensor,), {})
    globals()["Sub"] = Sub  # pickle finds classes by their module and name
    try:
        again = pickle.loads(pickle.dumps(Sub(2, 3), protocol))
        assert type(again) is Sub and again.dims == [2, 3]
    finally:
        del globals()["Sub"]


def double_it(t):
    out = Tensor(*t.dims)
    for i in range(t.dims[0]):
        out.set(i, t.get(i) * 2)
    return out


def test_tensors_travel_to_worker_processes():
    t = Tensor(3)
    for i in range(3):
        t.set(i, i + 0.25)
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        result = pool.submit(double_it, t).result(timeout=60)
    assert [result.get(i) for i in range(3)] == [0.5, 2.5, 4.5]
