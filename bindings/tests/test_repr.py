"""repr, str and print of tensors from Python."""
import math

import pytest

from _sarnovix import Tensor, scalar


def filled(*dims, values):
    t = Tensor(*dims)
    flat = iter(values)

    def walk(prefix, rest):
        if not rest:
            t.set(*prefix, next(flat))
            return
        for i in range(rest[0]):
            walk(prefix + (i,), rest[1:])

    walk((), dims)
    return t


@pytest.mark.parametrize("t, text", [
    (filled(3, values=[1, 2.5, -3]), "tensor(1D)<f>:\n 1.000000 2.500000 -3.000000"),
    (filled(2, 3, values=range(1, 7)),
     "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"),
    (filled(2, 2, 2, values=range(8)),
     "tensor(3D)<f>:\n 0.000000 1.000000\n 2.000000 3.000000\n\n 4.000000 5.000000\n 6.000000 7.000000"),
    (scalar(7), "tensor(0D)<f>:\n 7.000000"),
    (filled(1, 1, values=[0.1]), "tensor(2D)<f>:\n 0.100000"),
    (filled(4, values=[math.inf, -math.inf, 1e10, -1e-7]),
     "tensor(1D)<f>:\n inf -inf 10000000000.000000 -0.000000"),
    (scalar(3.4028234663852886e38), "tensor(0D)<f>:\n 340282346638528859811704183484516925440.000000"),
])
def test_repr(t, text):
    assert repr(t) == text
    assert str(t) == text


def test_repr_matches_percent_f_of_the_float_value():
    import random

    rng = random.Random(7)
    t = Tensor(1000)
    expected = []
    for i in range(1000):
        t.set(i, rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-12, 6))
        expected.append("%f" % t.get(i))
    assert repr(t).split("\n", 1)[1].split() == expected
