"""atheris harness over the Python API of _sarnovix.

Each input picks one action from ACTIONS (those whose entry point the module
has) and feeds it random arguments: shapes and ints at the 32-bit edges, NaN
and infinities, random nested objects, misbehaving sequences, random file
contents. A call may return or raise one of the exceptions the API documents;
anything else, a failed check of a result, an argument changed by a failing
call, or a native crash (the module is built with ASan and UBSan) is a finding.
An entry point that joins the module adds an action here.

Run through reliability/fuzz.sh, which builds the instrumented module and
preloads the sanitizer runtime; libFuzzer flags (-max_total_time=..., a corpus
folder) pass through.
"""
import ctypes
import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import hostile_files  # noqa: E402
import hostile_inputs  # noqa: E402

EXPECTED = (RuntimeError, TypeError, MemoryError, ValueError, OverflowError, IndexError, KeyError)
INT_MAX = 2**31 - 1
MAX_ELEMENTS = 4096  # larger shapes are only made when they must be refused before allocating
EDGE_INTS = [0, 1, 2, 3, -1, INT_MAX, INT_MAX + 1, -(2**31), -(2**31) - 1, 46340, 46341, 65536, 65537, 2**63, True, False]


class Finding(AssertionError):
    pass


def expect(condition, what):
    if not condition:
        raise Finding(what)


def f32(value):
    return ctypes.c_float(value).value


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


# --- argument generators -----------------------------------------------------------------------

def an_int(data):
    if data.ConsumeBool():
        return data.PickValueInList(EDGE_INTS)
    return data.ConsumeIntInRange(-8, 8) if data.ConsumeBool() else data.ConsumeInt(8)


def a_float(data):
    if data.ConsumeIntInRange(0, 3) == 0:
        return data.PickValueInList([0.0, -0.0, math.nan, math.inf, -math.inf, 1e39, -1e39, 5e-324, 255.0, 0.1])
    return data.ConsumeRegularFloat() if data.ConsumeBool() else data.ConsumeFloat()


def an_object(data, depth=0):
    kind = data.ConsumeIntInRange(0, 13 if depth < 3 else 7)
    if kind == 0:
        return an_int(data)
    if kind == 1:
        return a_float(data)
    if kind == 2:
        return data.ConsumeUnicodeNoSurrogates(4) if data.ConsumeBool() else data.ConsumeUnicode(4)
    if kind == 3:
        return data.ConsumeBytes(data.ConsumeIntInRange(0, 6))
    if kind == 4:
        return None
    if kind == 5:
        return data.PickValueInList([hostile_inputs.FloatRaises(), hostile_inputs.IndexRaises(),
                                     hostile_inputs.FloatNotFloat(), object()])
    if kind == 6:
        return data.PickValueInList([hostile_inputs.LenRaises(), hostile_inputs.ItemRaises(),
                                     hostile_inputs.Shrinking(), hostile_inputs.Growing(),
                                     hostile_inputs.Shrinking(1.0)])
    if kind == 7:
        return range(data.ConsumeIntInRange(-2, 8))
    items = [an_object(data, depth + 1) for _ in range(data.ConsumeIntInRange(0, 5))]
    if kind <= 10:
        return items
    if kind == 11:
        return tuple(items)
    if kind == 12:
        return [[a_float(data) for _ in range(data.ConsumeIntInRange(0, 4))] for _ in range(data.ConsumeIntInRange(0, 4))]
    return {i: v for i, v in enumerate(items)}


def a_shape(data):
    rank = data.ConsumeIntInRange(1, 4)
    return [data.ConsumeIntInRange(1, 6) if data.ConsumeIntInRange(0, 5) else an_int(data) for _ in range(rank)]


def product(dims):
    total = 1
    for d in dims:
        total *= d
    return total


def allocates_too_much(args):
    """True when Tensor(*args) could build (not refuse) a tensor too large to fuzz with,
    read either as the dimensions themselves or as (rank, dims)."""
    def too_large(dims):
        if not all(type(d) in (int, bool) and 0 < d <= INT_MAX for d in dims):
            return False
        return MAX_ELEMENTS < product(dims) <= INT_MAX
    if too_large(args):
        return True
    if len(args) == 2 and isinstance(args[1], (list, tuple, range)):
        return too_large(list(args[1]))
    return False


def a_tensor(sx, data):
    kind = data.ConsumeIntInRange(0, 15)
    if kind == 0:
        t = sx.scalar(a_float(data))
    elif kind == 1:
        return hostile_inputs.uninitialised_tensor(sx)
    else:
        rank = 2 if kind > 4 else data.ConsumeIntInRange(1, 4)
        dims = [data.ConsumeIntInRange(1, 12 if rank <= 2 else 4) for _ in range(rank)]
        t = sx.Tensor(*dims)
        for _ in range(data.ConsumeIntInRange(0, 24)):
            t.set(*[data.ConsumeIntInRange(0, d - 1) for d in dims], a_float(data))
    return t


def reference_repr(t):
    """The rendering rebuilt from the shape and get(), with Python's "%f"."""
    if t.rank < 0:
        return "tensor(null)"
    dims = t.dims
    text = f"tensor({t.rank}D)<f>:\n"
    count = product(dims)
    if count <= 0:
        return text
    row = dims[-1] if dims else 1
    slice_ = row * dims[-2] if len(dims) >= 2 else 1
    for i in range(count):
        if dims and i > 0 and i % row == 0:
            text += "\n"
        if len(dims) >= 2 and i > 0 and i % slice_ == 0:
            text += "\n"
        index, rest = [], i
        for d in reversed(dims):
            index.append(rest % d)
            rest //= d
        text += " " + ("%f" % t.get(*reversed(index)))
    return text


# --- actions -----------------------------------------------------------------------------------

def fuzz_constructor(sx, data):
    form = data.ConsumeIntInRange(0, 2)
    if form == 0:
        args = [an_int(data) if data.ConsumeIntInRange(0, 3) else an_object(data) for _ in range(data.ConsumeIntInRange(0, 4))]
        if allocates_too_much(args):
            return
        try:
            t = sx.Tensor(*args)
        except EXPECTED:
            return
        if all(type(a) in (int, bool) for a in args):
            expect(t.dims == [int(a) for a in args], f"Tensor{tuple(args)} has dims {t.dims}")
    else:
        rank = an_int(data)
        dims = a_shape(data) if form == 1 else an_object(data)
        if allocates_too_much([rank, dims]):
            return
        try:
            t = sx.Tensor(rank, dims)
        except EXPECTED:
            return
    expect(t.length == (product(t.dims) if t.rank > 0 else 1), f"length {t.length} of dims {t.dims}")


def fuzz_get_set(sx, data):
    t = a_tensor(sx, data)
    before = repr(t)
    args = [an_int(data) if data.ConsumeIntInRange(0, 4) else an_object(data) for _ in range(data.ConsumeIntInRange(0, 5))]
    value = a_float(data) if data.ConsumeIntInRange(0, 3) else an_object(data)
    try:
        t.get(*args)
    except EXPECTED:
        expect(repr(t) == before, "a failing get changed the tensor")
    try:
        t.set(*args, value)
    except EXPECTED:
        expect(repr(t) == before, "a failing set changed the tensor")
        return
    if isinstance(value, float):
        expect(same_float(t.get(*args), f32(value)), f"set({value!r}) then get() gave {t.get(*args)!r}")


def fuzz_repr(sx, data):
    t = a_tensor(sx, data)
    expect(repr(t) == reference_repr(t), f"repr differs from the %f rendering for dims {t.dims}")


def fuzz_add_ints(sx, data):
    a, b = an_int(data), an_int(data)
    try:
        total = sx.add_ints(a, b)
    except TypeError:
        expect(not (-(2**31) <= a <= INT_MAX and -(2**31) <= b <= INT_MAX), f"add_ints({a}, {b}) refused")
        return
    expect(total == (a + b + 2**31) % 2**32 - 2**31, f"add_ints({a}, {b}) = {total}")


def fuzz_make_tensor(sx, data):
    args = [an_object(data) for _ in range(data.ConsumeIntInRange(0, 2))]
    try:
        expect(sx.make_tensor(*args) == 2, "make_tensor did not return 2")
    except TypeError:
        expect(bool(args), "make_tensor() refused no arguments")


def fuzz_imshow(sx, data):
    # Only calls that the binding layer refuses: a window must never open here.
    args = [an_object(data)] + [an_object(data) for _ in range(data.ConsumeIntInRange(0, 2))]
    try:
        sx.imshow(*args)
    except TypeError:
        return
    raise Finding(f"imshow accepted {args!r}")


def fuzz_scalar(sx, data):
    value = a_float(data) if data.ConsumeIntInRange(0, 3) else an_object(data)
    try:
        t = sx.scalar(value)
    except TypeError:
        return
    if isinstance(value, float):
        expect(same_float(t.get(), f32(value)), f"scalar({value!r}).get() = {t.get()!r}")


SEEDS = []
IMREAD_REFUSALS = ("read_gray: No image data", "read_gray: image of ", "mat2tensor: unsupported image format",
                   "OpenCV(")


def fuzz_imread(sx, data):
    # Bytes in, a tensor or a clean refusal out, and no descriptor kept: either
    # the fuzzer's bytes as they are, or a seed image cut short and overwritten.
    if SEEDS and data.ConsumeBool():
        contents = bytearray(data.PickValueInList(SEEDS))
        del contents[data.ConsumeIntInRange(1, len(contents)):]
        for _ in range(data.ConsumeIntInRange(0, 8)):
            contents[data.ConsumeIntInRange(0, len(contents) - 1)] = data.ConsumeIntInRange(0, 255)
        contents = bytes(contents)
    else:
        contents = data.ConsumeBytes(data.remaining_bytes())
    if not contents:
        return
    with tempfile.NamedTemporaryFile(suffix=".img") as f:
        f.write(contents)
        f.flush()
        descriptors = len(os.listdir("/proc/self/fd"))
        try:
            t = sx.imread(f.name)
        except (RuntimeError, MemoryError) as error:
            expect(isinstance(error, MemoryError) or str(error).startswith(IMREAD_REFUSALS),
                   f"imread refused with {error!r}")
            t = None
        expect(len(os.listdir("/proc/self/fd")) == descriptors, "imread left a descriptor open")
    if t is None:
        return
    expect(t.rank == 2 and t.length > 0, f"imread gave dims {t.dims}")
    values = memoryview(t).cast("B").cast("f")[:4096].tolist()
    expect(all(0 <= v <= 255 and v == int(v) for v in values), "imread gave a value outside 0..255")


def fuzz_from_list(sx, data):
    value = an_object(data)
    before = repr(value)
    try:
        t = sx.from_list(value)
    except EXPECTED:
        expect(repr(value) == before, "a failing from_list changed its argument")
        return
    expect(t.rank in (1, 2) and t.length > 0, f"from_list gave dims {t.dims}")


BUFFER_FORMATS = ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "n", "N", "f", "d", "?", "c"]
CTYPES_ITEMS = [ctypes.c_int8, ctypes.c_uint8, ctypes.c_int16, ctypes.c_uint16, ctypes.c_int32, ctypes.c_uint32,
                ctypes.c_long, ctypes.c_ulong, ctypes.c_float, ctypes.c_double, ctypes.c_bool, ctypes.c_longdouble]


def a_buffer(data):
    """An object exporting a buffer made of fuzzer bytes: a memoryview cast to a format and a
    one- or two-dimensional shape, possibly strided, or a ctypes array (which exports NULL strides)."""
    if data.ConsumeBool():
        item = data.PickValueInList(CTYPES_ITEMS)
        rows, cols = data.ConsumeIntInRange(0, 4), data.ConsumeIntInRange(0, 6)
        kind = item * cols if data.ConsumeBool() else item
        array = kind * rows
        return array.from_buffer_copy(data.ConsumeBytes(ctypes.sizeof(array)).ljust(ctypes.sizeof(array), b"\0"))
    fmt = data.PickValueInList(BUFFER_FORMATS)
    size = __import__("struct").calcsize(fmt)
    rows, cols = data.ConsumeIntInRange(1, 4), data.ConsumeIntInRange(1, 6)  # a cast takes no zero extent
    raw = data.ConsumeBytes(rows * cols * size).ljust(rows * cols * size, b"\0")
    view = memoryview(raw).cast(fmt, [rows, cols] if data.ConsumeBool() else [rows * cols])
    if data.ConsumeBool():  # strided, reversed or empty along the first axis
        view = view[data.ConsumeIntInRange(0, 2)::data.PickValueInList([1, 2, -1, -2])]
    return view


def items_of(buffer):
    """The same values as plain Python sequences, as the sequence path sees them."""
    if isinstance(buffer, memoryview):
        return buffer.tolist()
    return [list(row) if isinstance(row, ctypes.Array) else row for row in buffer]


def outcome(call):
    try:
        t = call()
    except EXPECTED + (NotImplementedError,) as error:
        return type(error).__name__, str(error)
    return t.dims, hostile_inputs.bits(t)


# Items of format "c" are one-byte strings, not numbers: the buffer path refuses them (the
# sequence path reads each as a sequence of one int).
NOT_NUMBERS = ("RuntimeError", "from_list: buffer items of format 'c' are not single real numbers")


def fuzz_from_buffer(sx, data):
    buffer = a_buffer(data)
    got = outcome(lambda: sx.from_list(buffer))
    if isinstance(buffer, memoryview) and buffer.format == "c":
        expect(got == NOT_NUMBERS, f"from_list of a 'c' buffer gave {got}")
        return
    want = outcome(lambda: sx.from_list(items_of(buffer)))
    expect(got == want, f"from_list of {buffer!r} ({getattr(buffer, 'format', type(buffer))}) gave {got}, "
                        f"its items {want}")


def stage_action(name, extra):
    def action(sx, data):
        image = a_tensor(sx, data)
        args = extra(data)
        before = repr(image)
        try:
            result = getattr(sx, name)(image, *args)
        except EXPECTED:
            expect(repr(image) == before, f"a failing {name} changed its image")
            return
        expect(repr(image) == before, f"{name} changed its image")
        expect(isinstance(result, sx.Tensor), f"{name} returned {type(result)}")
        levels = {"double_threshold": {0.0, 50.0, 255.0}, "hysterisis": {0.0, 255.0}}.get(name)
        if levels and result.rank == 2 and result.length > 0:
            rows, cols = result.dims
            expect(all(result.get(i, j) in levels for i in range(rows) for j in range(cols)),
                   f"{name} wrote a level outside {sorted(levels)}")
    return action


def thresholds(data):
    return [a_float(data) if data.ConsumeIntInRange(0, 7) else an_object(data) for _ in range(2)]


def blur_times(data):
    return [data.ConsumeIntInRange(-1, 3) if data.ConsumeIntInRange(0, 3) else an_object(data)]


ACTIONS = [
    ("Tensor", fuzz_constructor),
    ("Tensor", fuzz_get_set),
    ("Tensor", fuzz_repr),
    ("add_ints", fuzz_add_ints),
    ("make_tensor", fuzz_make_tensor),
    ("scalar", fuzz_scalar),
    ("imread", fuzz_imread),
    ("imshow", fuzz_imshow),
    ("from_list", fuzz_from_list),
    ("gaussian_blur", stage_action("gaussian_blur", blur_times)),
    ("sobel_operator", stage_action("sobel_operator", lambda data: [])),
    ("non_max_suppression", stage_action("non_max_suppression", lambda data: [])),
    ("double_threshold", stage_action("double_threshold", thresholds)),
    ("hysterisis", stage_action("hysterisis", thresholds)),
    ("from_list", fuzz_from_buffer),
]


def main():
    import atheris

    import _sarnovix as sx  # instrumented natively (-fsanitize=fuzzer-no-link)

    actions = [action for name, action in ACTIONS]
    SEEDS.extend(hostile_files.seed_images().values())
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # make_tensor and gaussian_blur write to standard output

    def test_one_input(raw):
        data = atheris.FuzzedDataProvider(raw)
        actions[data.ConsumeIntInRange(0, len(actions) - 1)](sx, data)

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
