"""from_list: tensors from flat and nested sequences, and the order of its checks."""
import gc
import sys

import numpy as np
import pytest

from _sarnovix import from_list

CONVERSION_ERROR = "Unable to cast"


def contents(t):
    if t.rank == 1:
        return [t.get(i) for i in range(t.dims[0])]
    return [[t.get(i, j) for j in range(t.dims[1])] for i in range(t.dims[0])]


class Number:
    """An item that converts through __float__ and counts its conversions."""
    converted = 0

    def __init__(self, value):
        self.value = value

    def __float__(self):
        Number.converted += 1
        return self.value


class Index:
    def __index__(self):
        return 9


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("data, dims, values", [
    ([1, 2, 3], [3], [1.0, 2.0, 3.0]),
    ([[1, 2], [3, 4], [5, 6]], [3, 2], [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    ([[1, 2, 3, 4]], [1, 4], [[1.0, 2.0, 3.0, 4.0]]),
    ([[1], [2], [3]], [3, 1], [[1.0], [2.0], [3.0]]),
    ((1.5, True), [2], [1.5, 1.0]),
    (range(3), [3], [0.0, 1.0, 2.0]),
    ([0.1, -2.5e-8], [2], [0.10000000149011612, float(np.float32(-2.5e-8))]),
    ([1e39, -1e39], [2], [float("inf"), float("-inf")]),
    (b"ab", [2], [97.0, 98.0]),
    (bytearray(b"\x00\xff"), [2], [0.0, 255.0]),
    (((1, 2), [3, 4]), [2, 2], [[1.0, 2.0], [3.0, 4.0]]),
    ([range(2), b"\x07\x08"], [2, 2], [[0.0, 1.0], [7.0, 8.0]]),
    (Seq(Seq(Number(0.5), Index()), (False, 2**40)), [2, 2], [[0.5, 9.0], [0.0, 1099511627776.0]]),
    (np.array([[1.5, 2], [3, 4]], dtype=np.float32), [2, 2], [[1.5, 2.0], [3.0, 4.0]]),
    (np.arange(3.0), [3], [0.0, 1.0, 2.0]),
])
def test_builds(data, dims, values):
    t = from_list(data)
    assert (t.rank, t.dims, t.length) == (len(dims), dims, int(np.prod(dims)))
    assert contents(t) == values


def test_every_element_is_written():
    # Fresh storage is not cleared, so an unwritten element would show old heap contents.
    for _ in range(20):
        junk = from_list([[12345.0] * 17] * 13)
        del junk
        t = from_list([[i * 17 + j for j in range(17)] for i in range(13)])
        assert contents(t) == [[float(i * 17 + j) for j in range(17)] for i in range(13)]


def test_keyword_and_signature():
    assert contents(from_list(data=[4])) == [4.0]
    assert from_list.__doc__ == "from_list(data: object) -> tensor::Tensor<float>\n"
    for call in (lambda: from_list(), lambda: from_list([1], [2]), lambda: from_list(values=[1])):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("data, message", [
    ([], "from_list: empty list"),
    ((), "from_list: empty list"),
    ("", "from_list: empty list"),
    (b"", "from_list: empty list"),
    (Seq(), "from_list: empty list"),
    (5, "from_list: expected a sequence"),
    (1.5, "from_list: expected a sequence"),
    (None, "from_list: expected a sequence"),
    ({1: 2}, "from_list: expected a sequence"),
    ({1, 2}, "from_list: expected a sequence"),
    (iter([1, 2]), "from_list: expected a sequence"),
    ((x for x in [1]), "from_list: expected a sequence"),
    ([[], []], "from_list: empty row in 2D list"),
    ([[], [1]], "from_list: empty row in 2D list"),
    ([[1], []], "from_list: all rows must have same length"),
    ([[1, 2], [3]], "from_list: all rows must have same length"),
    ([[1, 2], [3, 4, 5]], "from_list: all rows must have same length"),
    ([[1, 2], 3], "from_list: expected list of lists"),
    ([[1, 2], {1: 2}], "from_list: expected list of lists"),
    ([[1, 2], None], "from_list: expected list of lists"),
    # Rows are checked in order, and all of them before any item is converted.
    ([[1, 2], [3], 5], "from_list: all rows must have same length"),
    ([[1, 2], 5, [3]], "from_list: expected list of lists"),
    ([[1, "x"], [3]], "from_list: all rows must have same length"),
    ([["x", None], 7], "from_list: expected list of lists"),
    ([[Number(1.0), 2], [3, 4], [5]], "from_list: all rows must have same length"),
])
def test_structure_errors(data, message):
    Number.converted = 0
    with pytest.raises(RuntimeError) as raised:
        from_list(data)
    assert str(raised.value) == message
    assert Number.converted == 0


@pytest.mark.parametrize("data", [
    [1, [2, 3]],  # item 0 is a number: the flat path, which cannot convert a list
    [1, "x"],
    [1, None],
    [[[1]]],  # there is no rank 3: [1] is an item that does not convert
    "ab",  # a one-character string is a sequence: 2 rows of 1, and 'a' does not convert
    ["ab"],
    [[1, 2], [3, "x"]],
    [[1, 2], "ab"],  # "ab" passes as a row of two, then fails converting
    [[1], "a"],
    [2**1024],  # an int too large for a double
    (1.0, 2**1024),
    [[1.0, 2.0], (3.0, -2**1024)],
])
def test_item_conversion_errors(data):
    with pytest.raises(RuntimeError, match=CONVERSION_ERROR):
        from_list(data)


class Boom(Exception):
    pass


class Faulty:
    """A sequence of `items` whose length query or item `bad_item` raises `error`."""

    def __init__(self, items, error, bad_len=False, bad_item=None):
        self.items, self.error, self.bad_len, self.bad_item = items, error, bad_len, bad_item

    def __len__(self):
        if self.bad_len:
            raise self.error
        return len(self.items)

    def __getitem__(self, i):
        if i == self.bad_item:
            raise self.error
        return self.items[i]


@pytest.mark.parametrize("make", [
    lambda e: Faulty([1, 2], e, bad_len=True),
    lambda e: Faulty([1, 2], e, bad_item=0),
    lambda e: Faulty([1, 2, 3], e, bad_item=2),
    lambda e: [[1, 2], Faulty([3, 4], e, bad_len=True)],
    lambda e: Faulty([[1, 2], [3, 4], [5, 6]], e, bad_item=2),
    lambda e: [[1, 2], Faulty([3, 4], e, bad_item=1)],
])
def test_errors_of_the_sequence_itself_propagate_unchanged(make):
    error = Boom("from the sequence")
    with pytest.raises(Boom) as raised:
        from_list(make(error))
    assert raised.value is error


def test_length_errors_come_before_any_conversion():
    Number.converted = 0
    error = Boom()
    with pytest.raises(Boom):
        from_list([[Number(1.0)], [Number(2.0)], Faulty([3], error, bad_len=True)])
    assert Number.converted == 0


class Shrinker:
    """An item whose conversion empties `victim`."""

    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0


def test_row_that_shrinks_between_the_passes():
    second = [3.0, 4.0]
    with pytest.raises(IndexError):
        from_list([[Shrinker(second), 2.0], second])


def test_row_replaced_by_a_number_between_the_passes():
    rows = [[0.0, 2.0], [3.0, 4.0]]

    class Replacer:
        def __float__(self):
            rows[1] = 5
            return 1.0

    rows[0][0] = Replacer()
    with pytest.raises(TypeError):
        from_list(rows)


def test_flat_sequence_that_shrinks_while_filling():
    items = [1.0, 2.0]
    items.insert(0, Shrinker(items))
    with pytest.raises(IndexError):
        from_list(items)


class SelfRemover:
    """An item whose conversion takes it out of its own list, which held its only reference."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        del self.owner[:]
        return 1.0


@pytest.mark.parametrize("nested", [False, True])
def test_item_that_removes_itself_while_converting(nested):
    items = [0.0, 2.0]
    items[0] = SelfRemover(items)
    with pytest.raises(IndexError):
        from_list([items, [3.0, 4.0]] if nested else items)


def test_row_that_grows_between_the_passes_keeps_its_first_length():
    second = [3.0, 4.0]

    class Grower:
        def __float__(self):
            second.append(99.0)
            return 1.0

    assert contents(from_list([[Grower(), 2.0], second])) == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize("data", [
    range(2**31),
    range(2**32 + 1),  # must not wrap around to a length of 1
    [range(2**16)] * 2**16,
    [range(2**31)],
])
def test_too_many_elements(data):
    with pytest.raises(MemoryError):
        from_list(data)


def test_no_references_leak():
    value, row = 12345.678, [1.0, 2.0]

    def calls():
        from_list([value, value])
        from_list([row, row, [value, value]])
        for bad in ([value, "x"], [row, [value, None]], [row, [value]], [row, 7],
                    [row, Faulty([value, value], Boom(), bad_item=1)]):
            try:
                from_list(bad)
            except (RuntimeError, Boom):
                pass
            else:
                raise AssertionError(f"from_list({bad!r}) did not fail")

    calls()
    gc.collect()
    before = sys.getrefcount(value), sys.getrefcount(row)
    for _ in range(200):
        calls()
    gc.collect()
    assert (sys.getrefcount(value), sys.getrefcount(row)) == before
