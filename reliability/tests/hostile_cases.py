"""The table of hostile inputs, one row per call, for every Python entry point.

Each row names the entry point it exercises, builds its call from the module
and a scratch folder, and says the one thing that must happen: the exception
type and message, or that the call returns (with a check on the result). Every
row also bounds the time and the growth of resident memory, and after a failing
call every argument must render as it did before. A row whose call cannot even
be built (a name missing from the module) fails.

An entry point that joins the module adds its rows here.
"""
import math
import os
from dataclasses import dataclass
from typing import Any, Callable, Optional

import hostile_files as hf
import hostile_inputs as h
from image_io.tests import png_files
import long_calls

INT_MAX = 2**31 - 1
CAST = "re:^Unable to cast"  # the binding library's conversion error


@dataclass(frozen=True)
class Case:
    id: str
    entry: str  # the public name of the module that the row exercises
    call: Callable[[Any, "Files"], tuple]  # (module, files) -> (function, args[, kwargs])
    raises: Optional[str] = None  # exception type name; None: the call must return
    message: Optional[str] = None  # exact text, or "re:" + a regular expression
    check: Optional[Callable[[Any], bool]] = None  # on the returned value
    seconds: float = 5.0
    rss_mb: float = 48.0
    mutates: bool = False  # a successful call is allowed to change its arguments
    # The call meets an allocation that must fail: it runs where allocations beyond 4 GiB
    # fail, and not under AddressSanitizer, which aborts on such an allocation.
    address_space_limit: bool = False


class Files:
    """Scratch files of one child run."""

    def __init__(self, folder):
        self.folder = folder

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def fifo(self):
        path = os.path.join(self.folder, "fifo.png")
        if not os.path.exists(path):
            os.mkfifo(path)
        return path

    def coins(self):
        return os.path.join(os.path.dirname(__file__), "..", "..", "data", "coins.png")


def dims_are(*dims):
    return lambda t: list(t.dims) == list(dims)


def values_are(nested):
    """The tensor holds exactly these values, in a rank-1 or rank-2 shape like theirs."""
    return lambda t: sx_values(t) == nested


def sx_values(t):
    if t.rank == 1:
        return [t.get(i) for i in range(t.dims[0])]
    return [[t.get(i, j) for j in range(t.dims[1])] for i in range(t.dims[0])]


BASE_REFUSED = "cannot create 'pybind11_object' instances"
BAD_STATE = "Tensor: invalid pickled state"


def rows(entry, *items, **common):
    """Cases of one entry point, from (id suffix, call, keyword fields) items."""
    out = []
    for suffix, call, fields in items:
        out.append(Case(id=f"{entry}-{suffix}", entry=entry.split(".")[0], call=call, **{**common, **fields}))
    return out


def E(kind, message=None, **more):
    return dict(raises=kind, message=message, **more)


OK = dict

CASES = []

# --- module functions of the core ------------------------------------------------------------
CASES += rows(
    "add_ints",
    ("float", lambda sx, f: (sx.add_ints, (2.0, 3)), E("TypeError")),
    ("beyond-32-bits", lambda sx, f: (sx.add_ints, (2**31, 0)), E("TypeError")),
    ("huge-int", lambda sx, f: (sx.add_ints, (10**100, 1)), E("TypeError")),
    ("str", lambda sx, f: (sx.add_ints, ("1", 2)), E("TypeError")),
    ("none", lambda sx, f: (sx.add_ints, (None, None)), E("TypeError")),
    ("one-arg", lambda sx, f: (sx.add_ints, (1,)), E("TypeError")),
    ("index-raises", lambda sx, f: (sx.add_ints, (h.IndexRaises(), 1)), E("TypeError")),
    ("wraps", lambda sx, f: (sx.add_ints, (INT_MAX, 1)), OK(check=lambda r: r == -(2**31))),
)
CASES += rows(
    "make_tensor",
    ("argument", lambda sx, f: (sx.make_tensor, (1,)), E("TypeError")),
    ("plain", lambda sx, f: (sx.make_tensor, ()), OK(check=lambda r: r == 2)),
)
CASES += rows(
    "scalar",
    ("nan", lambda sx, f: (sx.scalar, (math.nan,)), OK(check=lambda t: math.isnan(t.get()))),
    ("inf", lambda sx, f: (sx.scalar, (math.inf,)), OK(check=lambda t: t.get() == math.inf)),
    ("-inf", lambda sx, f: (sx.scalar, (-math.inf,)), OK(check=lambda t: t.get() == -math.inf)),
    ("beyond-float", lambda sx, f: (sx.scalar, (1e300,)), OK(check=lambda t: t.get() == math.inf)),
    ("int-beyond-double", lambda sx, f: (sx.scalar, (2**1024,)), E("TypeError")),
    ("float-raises", lambda sx, f: (sx.scalar, (h.FloatRaises(),)), E("TypeError")),
    ("float-not-float", lambda sx, f: (sx.scalar, (h.FloatNotFloat(),)), E("TypeError")),
    ("str", lambda sx, f: (sx.scalar, ("1.0",)), E("TypeError")),
    ("bytes", lambda sx, f: (sx.scalar, (b"1",)), E("TypeError")),
    ("tensor", lambda sx, f: (sx.scalar, (sx.Tensor(),)), E("TypeError")),
)

# --- Tensor constructors -----------------------------------------------------------------------
CASES += rows(
    "Tensor",
    # Shapes whose element count exceeds 32 bits fail before anything is allocated.
    ("46341x46341", lambda sx, f: (sx.Tensor, (46341, 46341)), E("MemoryError", seconds=0.5, rss_mb=8)),
    ("rank-dims-46341x46341", lambda sx, f: (sx.Tensor, (2, [46341, 46341])),
     E("MemoryError", seconds=0.5, rss_mb=8)),
    ("65536x65536", lambda sx, f: (sx.Tensor, (65536, 65536)), E("MemoryError", seconds=0.5, rss_mb=8)),
    ("65536x65537", lambda sx, f: (sx.Tensor, (65536, 65537)), E("MemoryError", seconds=0.5, rss_mb=8)),
    ("product-2^62", lambda sx, f: (sx.Tensor, (INT_MAX, INT_MAX)), E("MemoryError", seconds=0.5, rss_mb=8)),
    ("rank-4-wraps-to-1", lambda sx, f: (sx.Tensor, (65537, 65537, 65537, 65537)),
     E("MemoryError", seconds=0.5, rss_mb=8)),
    # At the limit: the count fits, the memory does not (the child may not map more than 4 GiB).
    ("at-limit-2^31-1", lambda sx, f: (sx.Tensor, (INT_MAX,)),
     E("MemoryError", seconds=2, rss_mb=64, address_space_limit=True)),
    ("at-limit-46340x46340", lambda sx, f: (sx.Tensor, (46340, 46340)),
     E("MemoryError", seconds=2, rss_mb=64, address_space_limit=True)),
    ("dim-2^31", lambda sx, f: (sx.Tensor, (2**31,)), E("RuntimeError", CAST)),
    ("dim-huge", lambda sx, f: (sx.Tensor, (3, 10**30)), E("RuntimeError", CAST)),
    ("dim-min-int", lambda sx, f: (sx.Tensor, (-(2**31),)), E("RuntimeError", "Tensor(*dims): dims must be > 0")),
    ("dim-nan", lambda sx, f: (sx.Tensor, (math.nan,)), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    ("dim-inf", lambda sx, f: (sx.Tensor, (2, math.inf)), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    ("dims-str", lambda sx, f: (sx.Tensor, (2, "34")), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    ("dims-bytes", lambda sx, f: (sx.Tensor, (2, b"\x03\x04")), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    ("dims-dict", lambda sx, f: (sx.Tensor, (2, {3: 1, 4: 2})), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    ("dims-none", lambda sx, f: (sx.Tensor, (2, None)), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    ("dims-nested", lambda sx, f: (sx.Tensor, (2, [[3], [4]])), E("RuntimeError", "Tensor(*dims): all dims must be int")),
    # Sequences that misbehave while the binding reads them: their own error, or a refusal.
    ("dims-len-raises", lambda sx, f: (sx.Tensor, (2, h.LenRaises())), E("ValueError", "length refused")),
    ("dims-item-raises", lambda sx, f: (sx.Tensor, (2, h.ItemRaises())), E("KeyError")),
    ("dims-shrinking", lambda sx, f: (sx.Tensor, (2, h.Shrinking())),
     E("RuntimeError", "Tensor(rank, dims): len(dims) must equal rank")),
    ("dims-growing", lambda sx, f: (sx.Tensor, (2, h.Growing())), OK(check=dims_are(2, 2))),
    # The binding library reserves room for the claimed length first; that allocation fails.
    ("dims-claims-2^40", lambda sx, f: (sx.Tensor, (2, h.ClaimsLength(2**40, 1))),
     E("MemoryError", seconds=1, rss_mb=8, address_space_limit=True)),
    ("dims-range-10^12", lambda sx, f: (sx.Tensor, (2, range(10**12))),
     E("MemoryError", seconds=1, rss_mb=8, address_space_limit=True)),
    ("dims-range-2^63", lambda sx, f: (sx.Tensor, (2, range(2**63))), E("OverflowError")),
    ("rank-keyword-beyond-32-bits", lambda sx, f: (sx.Tensor, (), {"rank": 2**31, "dims": [1]}), E("TypeError")),
    ("keywords-only-dims", lambda sx, f: (sx.Tensor, (), {"dims": [3]}), E("TypeError")),
    ("rank-100000", lambda sx, f: (sx.Tensor, (1,) * 100000), OK(check=lambda t: t.rank == 100000 and t.length == 1)),
    ("one-element", lambda sx, f: (sx.Tensor, (1,)), OK(check=lambda t: t.get(0) == 0.0)),
)

# --- Tensor methods and properties -------------------------------------------------------------
CASES += rows(
    "Tensor.get",
    ("index-2^31", lambda sx, f: (sx.Tensor(2, 3).get, (2**31, 0)), E("RuntimeError", CAST)),
    ("index-below-min-int", lambda sx, f: (sx.Tensor(2, 3).get, (-(2**31) - 1, 0)), E("RuntimeError", CAST)),
    ("index-min-int", lambda sx, f: (sx.Tensor(2, 3).get, (-(2**31), 0)), E("RuntimeError", "Index must be >= 0")),
    ("index-nan", lambda sx, f: (sx.Tensor(2, 3).get, (math.nan, 0)), E("RuntimeError", "All indices must be int")),
    ("one-element-out", lambda sx, f: (sx.Tensor(1).get, (1,)),
     E("RuntimeError", "Index out of bounds at axis 0: idx=1, dim=1")),
    ("one-element-in", lambda sx, f: (sx.Tensor(1, 1, 1, 1).get, (0, 0, 0, 0)), OK(check=lambda v: v == 0.0)),
    ("self-not-tensor", lambda sx, f: (sx.Tensor.get, (5, 0)), E("TypeError")),
    ("self-none", lambda sx, f: (sx.Tensor.get, (None,)), E("TypeError")),
    ("uninitialised", lambda sx, f: (h.uninitialised_tensor(sx).get, ()),
     E("RuntimeError", "Tensor: not initialised (Tensor.__init__ was not called)")),
)
CASES += rows(
    "Tensor.set",
    ("value-int-beyond-double", lambda sx, f: (sx.Tensor(2, 3).set, (0, 0, 2**1024)), E("RuntimeError", CAST)),
    ("value-float-raises", lambda sx, f: (sx.Tensor(2, 3).set, (0, 0, h.FloatRaises())), E("RuntimeError", CAST)),
    ("value-str", lambda sx, f: (sx.Tensor(2, 3).set, (1, 2, "x")), E("RuntimeError", CAST)),
    ("value-nan", lambda sx, f: (sx.Tensor(2, 3).set, (1, 2, math.nan)), OK(mutates=True)),
    ("value-inf", lambda sx, f: (sx.Tensor(2, 3).set, (1, 2, -math.inf)), OK(mutates=True)),
    ("index-beyond-with-bad-value", lambda sx, f: (sx.Tensor(2, 3).set, (2**31, 0, "x")), E("RuntimeError", CAST)),
    ("scalar-bad-value", lambda sx, f: (sx.scalar(1.5).set, (None,)), E("RuntimeError", CAST)),
    ("uninitialised", lambda sx, f: (h.uninitialised_tensor(sx).set, (1.0,)),
     E("RuntimeError", "Tensor: not initialised (Tensor.__init__ was not called)")),
    ("uninitialised-no-args", lambda sx, f: (h.uninitialised_tensor(sx).set, ()),
     E("RuntimeError", "Tensor: not initialised (Tensor.__init__ was not called)")),
)
CASES += rows(
    "Tensor.object",
    ("repr-uninitialised", lambda sx, f: (repr, (h.uninitialised_tensor(sx),)), OK(check=lambda s: s == "tensor(null)")),
    ("shape-uninitialised", lambda sx, f: (lambda t: (t.rank, t.length, t.dims), (h.uninitialised_tensor(sx),)),
     OK(check=lambda s: s == (-1, 1, []))),
    ("base-new-uninitialised", lambda sx, f: (repr, (sx.Tensor.__mro__[1].__new__(sx.Tensor),)),
     OK(check=lambda s: s == "tensor(null)")),
    ("second-init-ignored", lambda sx, f: (lambda t: (t.__init__(4), t.dims)[1], (sx.Tensor(2, 3),)),
     OK(check=lambda d: d == [2, 3])),
    ("subclass-skips-init", lambda sx, f: (type("Sub", (sx.Tensor,), {"__init__": lambda self: None}), ()),
     E("TypeError")),
    ("copy", lambda sx, f: (__import__("copy").copy, (sx.Tensor(2, 2),)), OK(check=dims_are(2, 2))),
    ("pickle", lambda sx, f: (__import__("pickle").dumps, (sx.Tensor(2, 2),)),
     OK(check=lambda b: isinstance(b, bytes))),
    ("pickle-uninitialised", lambda sx, f: (__import__("pickle").dumps, (h.uninitialised_tensor(sx),)),
     E("RuntimeError", "Tensor: not initialised (Tensor.__init__ was not called)")),
    ("buffer-uninitialised", lambda sx, f: (memoryview, (h.uninitialised_tensor(sx),)), E("BufferError")),
    ("repr-large", lambda sx, f: (repr, (sx.Tensor(300, 300),)), OK(check=lambda s: s.count("\n") == 300)),
    # The binding library's base type, and the protocol 0 and 1 reductions that construct it.
    ("base-called", lambda sx, f: (sx.Tensor.__mro__[1], ()), E("TypeError", BASE_REFUSED)),
    ("object-reduce-ex-1", lambda sx, f: (object.__reduce_ex__, (sx.Tensor(2, 2), 1)), E("TypeError", BASE_REFUSED)),
    ("copyreg-reduce-ex-0", lambda sx, f: (__import__("copyreg")._reduce_ex, (sx.Tensor(2, 2), 0)),
     E("TypeError", BASE_REFUSED)),
    ("subclass-object-reduce-ex-protocol-0", lambda sx, f: (__import__("pickle").dumps, (h.plain_reduce_subclass(sx)(2, 2), 0)),
     E("TypeError", BASE_REFUSED)),
    ("copyreg-reconstructor-of-base", lambda sx, f: (__import__("copyreg")._reconstructor,
                                                     (sx.Tensor.__mro__[1], sx.Tensor.__mro__[1], None)),
     E("TypeError", BASE_REFUSED)),
    # Pickled states: exactly (list of ints >= 0, bytes of their size).
    ("setstate-str-data", lambda sx, f: (h.uninitialised_tensor(sx).__setstate__, (([1], "abcd"),)),
     E("RuntimeError", BAD_STATE)),
    ("setstate-zero-extent", lambda sx, f: (h.uninitialised_tensor(sx).__setstate__, (([0, 5], b""),)),
     OK(mutates=True)),
    ("setstate-zero-extent-with-data", lambda sx, f: (h.uninitialised_tensor(sx).__setstate__, (([0, 5], b"\0" * 4),)),
     E("RuntimeError", BAD_STATE)),
    ("setstate-zero-extent-among-2^32", lambda sx, f: (h.uninitialised_tensor(sx).__setstate__,
                                                      (([65536, 0, 65536], b""),)),
     E("RuntimeError", BAD_STATE)),
    ("setstate-beyond-2^31-elements", lambda sx, f: (h.uninitialised_tensor(sx).__setstate__, (([65536, 65536], b""),)),
     E("RuntimeError", BAD_STATE, seconds=0.5, rss_mb=8)),
)

# --- imread ------------------------------------------------------------------------------------
CASES += rows(
    "imread",
    ("empty-str", lambda sx, f: (sx.imread, ("",)), E("RuntimeError", "imread: path is empty")),
    ("empty-bytes", lambda sx, f: (sx.imread, (b"",)), E("RuntimeError", "imread: path is empty")),
    ("nul-str", lambda sx, f: (sx.imread, (f.coins() + "\0.txt",)),
     E("RuntimeError", "imread: path contains a NUL character")),
    ("nul-bytes", lambda sx, f: (sx.imread, (b"a\0b",)), E("RuntimeError", "imread: path contains a NUL character")),
    ("missing", lambda sx, f: (sx.imread, (os.path.join(f.folder, "missing.png"),)),
     E("RuntimeError", "read_gray: No image data")),
    ("directory", lambda sx, f: (sx.imread, (f.folder,)), E("RuntimeError", "read_gray: No image data")),
    ("fifo", lambda sx, f: (sx.imread, (f.fifo(),)), E("RuntimeError", "read_gray: No image data", seconds=2)),
    ("dev-zero", lambda sx, f: (sx.imread, ("/dev/zero",)), E("RuntimeError", "read_gray: No image data")),
    ("non-utf8-bytes", lambda sx, f: (sx.imread, (b"\xff\xfe.png",)), E("RuntimeError", "read_gray: No image data")),
    ("lone-surrogate", lambda sx, f: (sx.imread, ("\udcff.png",)), E("TypeError")),
    ("very-long", lambda sx, f: (sx.imread, ("a" * 100000,)), E("RuntimeError", "read_gray: No image data")),
    ("none", lambda sx, f: (sx.imread, (None,)), E("TypeError")),
    ("path-object", lambda sx, f: (sx.imread, (__import__("pathlib").Path(f.coins()),)), E("TypeError")),
    ("empty-file", lambda sx, f: (sx.imread, (f.write("empty.png", b""),)), E("RuntimeError", "read_gray: No image data")),
    ("signature-only", lambda sx, f: (sx.imread, (f.write("sig.png", png_files.SIGNATURE),)),
     E("RuntimeError", "read_gray: No image data")),
    ("truncated", lambda sx, f: (sx.imread, (f.write("half.png", open(f.coins(), "rb").read()[:20000]),)),
     E("RuntimeError", "read_gray: No image data")),
    ("bad-crc", lambda sx, f: (sx.imread, (f.write("crc.png", png_files.bad_crc_png([[1, 2], [3, 4]])),)),
     E("RuntimeError", "read_gray: No image data")),
    ("random-bytes", lambda sx, f: (sx.imread, (f.write("noise.png", bytes(range(256)) * 64),)),
     E("RuntimeError", "read_gray: No image data")),
    ("zero-size-header", lambda sx, f: (sx.imread, (f.write("zero.png", png_files.header_only_png(0, 0)),)),
     E("RuntimeError", "read_gray: No image data")),
    # A header claiming 10^10 pixels is refused by the pixel budget, before any decoding.
    ("header-100000x100000", lambda sx, f: (sx.imread, (f.write("huge.png", png_files.short_data_png(100000, 100000)),)),
     E("RuntimeError", "re:^read_gray: image of 100000 x 100000 pixels exceeds the pixel budget of 268435456 ",
       seconds=1, rss_mb=16)),
    ("header-width-2^31-1", lambda sx, f: (sx.imread, (f.write("wide.png", png_files.short_data_png(INT_MAX, 1)),)),
     E("RuntimeError", "read_gray: image of 2147483647 x 1 pixels exceeds the limit of 1048576 pixels per side",
       seconds=1, rss_mb=16)),
    # At the pixel budget but with one row of data: refused once decoding runs out.
    ("header-16384x16384-no-data", lambda sx, f: (sx.imread, (f.write("big.png", png_files.short_data_png(16384, 16384)),)),
     E("RuntimeError", "read_gray: No image data", seconds=2, rss_mb=64)),
    ("one-pixel", lambda sx, f: (sx.imread, (f.write("one.png", png_files.gray_png([[7]])),)),
     OK(check=lambda t: t.dims == [1, 1] and t.get(0, 0) == 7.0)),
    # OpenCV 4.6 writes past the image for gray+alpha and other multi-sample PAM layouts:
    # those are refused before decoding, every time; one gray channel and RGB are read.
    ("pam-layouts-200-reads", lambda sx, f: (hf.pam_outcomes, (sx, f.folder, 200)),
     OK(check=hf.pam_outcomes_sound, seconds=60, rss_mb=64)),
)

# --- imshow: only calls that the binding layer refuses; the rest needs a display ---------------
CASES += rows(
    "imshow",
    ("none", lambda sx, f: (sx.imshow, (None,)), E("TypeError")),
    ("list", lambda sx, f: (sx.imshow, ([[1, 2], [3, 4]],)), E("TypeError")),
    ("title-int", lambda sx, f: (sx.imshow, (sx.Tensor(2, 2), 5)), E("TypeError")),
    ("delay-float", lambda sx, f: (sx.imshow, (sx.Tensor(2, 2), "t", 1.5)), E("TypeError")),
    ("delay-beyond-32-bits", lambda sx, f: (sx.imshow, (sx.Tensor(2, 2), "t", 2**31)), E("TypeError")),
    ("title-surrogate", lambda sx, f: (sx.imshow, (sx.Tensor(2, 2), "\udcff")), E("TypeError")),
)

# --- from_list ---------------------------------------------------------------------------------
CASES += rows(
    "from_list",
    ("empty", lambda sx, f: (sx.from_list, ([],)), E("RuntimeError", "from_list: empty list")),
    ("int", lambda sx, f: (sx.from_list, (5,)), E("RuntimeError", "from_list: expected a sequence")),
    ("none", lambda sx, f: (sx.from_list, (None,)), E("RuntimeError", "from_list: expected a sequence")),
    ("dict", lambda sx, f: (sx.from_list, ({1: 2},)), E("RuntimeError", "from_list: expected a sequence")),
    ("empty-rows", lambda sx, f: (sx.from_list, ([[], []],)), E("RuntimeError", "from_list: empty row in 2D list")),
    ("ragged", lambda sx, f: (sx.from_list, ([[1, 2], [3]],)), E("RuntimeError", "from_list: all rows must have same length")),
    ("row-not-sequence", lambda sx, f: (sx.from_list, ([[1, 2], 3],)), E("RuntimeError", "from_list: expected list of lists")),
    ("flat-then-nested", lambda sx, f: (sx.from_list, ([1, [2, 3]],)), E("RuntimeError", CAST)),
    ("rank-3", lambda sx, f: (sx.from_list, ([[[1]]],)), E("RuntimeError", CAST)),
    ("str", lambda sx, f: (sx.from_list, ("ab",)), E("RuntimeError", CAST)),
    ("bytes", lambda sx, f: (sx.from_list, (b"ab",)), OK(check=lambda t: t.dims == [2] and t.get(1) == 98.0)),
    ("nan-inf", lambda sx, f: (sx.from_list, ([math.nan, math.inf, -math.inf],)),
     OK(check=lambda t: math.isnan(t.get(0)) and t.get(1) == math.inf)),
    ("int-beyond-double", lambda sx, f: (sx.from_list, ([1.0, 2**1024],)), E("RuntimeError", CAST)),
    ("item-float-raises", lambda sx, f: (sx.from_list, ([[1.0, h.FloatRaises()]],)), E("RuntimeError", CAST)),
    ("len-raises", lambda sx, f: (sx.from_list, (h.LenRaises(),)), E("ValueError", "length refused")),
    ("item-raises", lambda sx, f: (sx.from_list, (h.ItemRaises(),)), E("KeyError")),
    ("row-len-raises", lambda sx, f: (sx.from_list, ([[1.0], h.LenRaises()],)), E("ValueError", "length refused")),
    ("row-shrinks-between-passes", lambda sx, f: (sx.from_list, ([h.Shrinking(1.0), h.Shrinking(1.0)],)),
     E("IndexError")),
    # Lengths beyond 32 bits must be refused, not wrapped into a small tensor.
    ("length-2^32+3", lambda sx, f: (sx.from_list, (h.ClaimsLength(2**32 + 3),)), E("MemoryError", "std::bad_array_new_length", seconds=2, rss_mb=8)),
    ("length-2^31", lambda sx, f: (sx.from_list, (h.ClaimsLength(2**31),)), E("MemoryError", "std::bad_array_new_length", seconds=2, rss_mb=8)),
    ("rows-65536-of-65537", lambda sx, f: (sx.from_list, (h.ClaimsLength(65536, h.ClaimsLength(65537)),)),
     E("MemoryError", seconds=5, rss_mb=8)),
    ("one-element", lambda sx, f: (sx.from_list, ([[0.5]],)), OK(check=dims_are(1, 1))),
    # ctypes exports C-contiguous buffers with a NULL strides pointer.
    ("ctypes-c_float", lambda sx, f: (sx.from_list, (h.ctypes_array("c_float", [1, 2, 3]),)), OK(check=values_are([1, 2, 3]))),
    ("ctypes-c_uint8", lambda sx, f: (sx.from_list, (h.ctypes_array("c_uint8", [0, 7, 255]),)), OK(check=values_are([0, 7, 255]))),
    ("ctypes-2d-c_double", lambda sx, f: (sx.from_list, (h.ctypes_array("c_double", [[1, 2, 3], [4, 5, 6.5]]),)),
     OK(check=values_are([[1, 2, 3], [4, 5, 6.5]]))),
)

# --- edge-detection stages -----------------------------------------------------------------------
STAGE_ARGUMENTS = {  # after the image
    "gaussian_blur": (),
    "sobel_operator": (),
    "non_max_suppression": (),
    "double_threshold": (10.0, 30.0),
    "hysterisis": (10.0, 30.0),
}
STAGES = {stage: lambda sx, image, s=stage: (getattr(sx, s), (image, *STAGE_ARGUMENTS[s])) for stage in STAGE_ARGUMENTS}

# Odd images and what each stage makes of them. A stage that returns gives the numpy
# model's result (edge_detection/tests/numpy_reference.py); the images hold 0, 1, 2, ...
# unless their values are given.
CONV_RANK = E("RuntimeError", "conv: must have rank 2")
NO_FIT = "conv: kernel does not fit the image"
DOES_NOT_FIT = E("RuntimeError", NO_FIT)
INDEX_RANK = E("RuntimeError", "Error: incorrect number of indexes")
MODEL = "model"


def unpickled(*dims):
    """An image of no pixels made as unpickling makes it, for dims with a zero."""
    def make(sx):
        image = h.uninitialised_tensor(sx)
        image.__setstate__((list(dims), b""))
        return image
    return make


NO_PIXELS_NEAR_INT_MAX = OK(check=dims_are(INT_MAX, 0))
ODD_IMAGES = {
    # image: (how it is made, outcome of gaussian_blur, sobel_operator, non_max_suppression, double_threshold, hysterisis)
    "scalar": (lambda sx: sx.scalar(1.0), CONV_RANK, CONV_RANK, INDEX_RANK, INDEX_RANK, INDEX_RANK),
    "uninitialised": (h.uninitialised_tensor, CONV_RANK, CONV_RANK, INDEX_RANK, INDEX_RANK, INDEX_RANK),
    "rank-1": (h.Image(9), CONV_RANK, CONV_RANK, INDEX_RANK, INDEX_RANK, INDEX_RANK),
    "rank-3": (h.Image(3, 3, 3), CONV_RANK, CONV_RANK, INDEX_RANK, INDEX_RANK, INDEX_RANK),
    "rank-3-thin": (h.Image(1, 1, 9), CONV_RANK, CONV_RANK, INDEX_RANK, INDEX_RANK, INDEX_RANK),
    "1x1": (h.Image(1, 1), DOES_NOT_FIT, DOES_NOT_FIT, MODEL, MODEL, MODEL),
    "2x2": (h.Image(2, 2), DOES_NOT_FIT, MODEL, MODEL, MODEL, MODEL),
    "3x3": (h.Image(3, 3), DOES_NOT_FIT, MODEL, MODEL, MODEL, MODEL),
    "4x4": (h.Image(4, 4), MODEL, MODEL, MODEL, MODEL, MODEL),
    "1x40": (h.Image(1, 40), DOES_NOT_FIT, DOES_NOT_FIT, MODEL, MODEL, MODEL),
    "40x1": (h.Image(40, 1), DOES_NOT_FIT, DOES_NOT_FIT, MODEL, MODEL, MODEL),
    "nan": (h.Image(8, 8, values=[math.nan] * 64), MODEL, MODEL, MODEL, MODEL, MODEL),
    "inf": (h.Image(8, 8, values=[math.inf, -math.inf] * 32), MODEL, MODEL, MODEL, MODEL, MODEL),
    "huge-values": (h.Image(8, 8, values=[3.4e38, -3.4e38] * 32), MODEL, MODEL, MODEL, MODEL, MODEL),
    "uniform": (h.Image(8, 8, values=[7.0] * 64), MODEL, MODEL, MODEL, MODEL, MODEL),
    # Bands of rows stepped past INT_MAX here, in a loop that never ended.
    "2147483647x0": (unpickled(INT_MAX, 0), DOES_NOT_FIT, DOES_NOT_FIT, NO_PIXELS_NEAR_INT_MAX,
                     NO_PIXELS_NEAR_INT_MAX, NO_PIXELS_NEAR_INT_MAX),
    "0x2147483647": (unpickled(0, INT_MAX), DOES_NOT_FIT, DOES_NOT_FIT, OK(check=dims_are(0, INT_MAX)),
                     OK(check=dims_are(0, INT_MAX)), OK(check=dims_are(0, INT_MAX))),
}

for shape, (make_image, *outcomes) in ODD_IMAGES.items():
    for (stage, make_call), outcome in zip(STAGES.items(), outcomes):
        fields = OK(check=h.matches_model(stage, make_image, STAGE_ARGUMENTS[stage])) if outcome is MODEL else outcome
        CASES.append(Case(id=f"{stage}-{shape}", entry=stage,
                          call=lambda sx, f, m=make_call, i=make_image: m(sx, i(sx)), **fields))
for stage in STAGES:
    CASES += rows(
        stage,
        ("none", lambda sx, f, s=stage: (getattr(sx, s), (None,)), E("TypeError")),
        ("list", lambda sx, f, s=stage: (getattr(sx, s), ([[1.0, 2.0], [3.0, 4.0]],)), E("TypeError")),
    )

for stage in ("gaussian_blur", "sobel_operator"):
    CASES += rows(
        stage,
        ("rank-1-refused", lambda sx, f, s=stage: (getattr(sx, s), (h.filled(sx, 9),)),
         E("RuntimeError", "conv: must have rank 2")),
        ("rank-3-refused", lambda sx, f, s=stage: (getattr(sx, s), (h.filled(sx, 5, 5, 5),)),
         E("RuntimeError", "conv: must have rank 2")),
    )

for stage in ("non_max_suppression", "double_threshold", "hysterisis"):
    CASES += rows(
        stage,
        ("rank-3-refused", lambda sx, f, s=stage: STAGES[s](sx, h.filled(sx, 4, 4, 2)),
         E("RuntimeError", "Error: incorrect number of indexes")),
    )

CASES += rows(
    "gaussian_blur",
    ("times-0", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 9, 9), 0)),
     E("RuntimeError", "gaussian_blur: times must be >= 1")),
    ("times-negative", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 9, 9), -(2**31))),
     E("RuntimeError", "gaussian_blur: times must be >= 1")),
    ("times-beyond-32-bits", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 9, 9), 2**31)), E("TypeError")),
    ("times-float", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 9, 9), 1.0)), E("TypeError")),
    # Far more passes than the image has room for: refused at once, never a long loop.
    ("times-10^9", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 9, 9), 10**9)), E("RuntimeError", NO_FIT, seconds=2)),
    ("times-max", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 9, 9), INT_MAX)), E("RuntimeError", NO_FIT, seconds=2)),
    ("5x5", lambda sx, f: (sx.gaussian_blur, (h.ramp_image(sx, 5, 5),)), OK(check=dims_are(1, 1))),
)
CASES += rows(
    "sobel_operator",
    ("3x3-gradient", lambda sx, f: (sx.sobel_operator, (h.ramp_image(sx, 3, 3),)), OK(check=dims_are(1, 1))),
    ("2-rows", lambda sx, f: (sx.sobel_operator, (h.ramp_image(sx, 2, 6),)), OK(check=dims_are(0, 4))),
)
for stage in ("double_threshold", "hysterisis"):
    CASES += rows(
        stage,
        ("nan-thresholds", lambda sx, f, s=stage: (getattr(sx, s), (h.ramp_image(sx, 6, 6), math.nan, math.nan)),
         OK(check=dims_are(6, 6))),
        ("threshold-str", lambda sx, f, s=stage: (getattr(sx, s), (h.ramp_image(sx, 6, 6), "1", 2.0)), E("TypeError")),
        ("threshold-beyond-float", lambda sx, f, s=stage: (getattr(sx, s), (h.ramp_image(sx, 6, 6), 1e300, 1e300)),
         OK(check=dims_are(6, 6))),
        ("keywords", lambda sx, f, s=stage: (getattr(sx, s), (), {"image": h.ramp_image(sx, 6, 6), "low": 1.0, "high": 2.0}),
         OK(check=dims_are(6, 6))),
    )
CASES += rows(
    "hysterisis",
    ("negative-low", lambda sx, f: (sx.hysterisis, (h.ramp_image(sx, 6, 6), -1.0, 10.0)),
     E("RuntimeError", "hysterisis: thresholds must be >= 0")),
    ("low-above-high", lambda sx, f: (sx.hysterisis, (h.ramp_image(sx, 6, 6), 20.0, 10.0)),
     E("RuntimeError", "hysterisis: low must be <= high")),
    ("-inf-high", lambda sx, f: (sx.hysterisis, (h.ramp_image(sx, 6, 6), 0.0, -math.inf)),
     E("RuntimeError", "hysterisis: thresholds must be >= 0")),
    ("all-strong-512x512", lambda sx, f: (sx.hysterisis, (h.filled(sx, 512, 512, values=[255.0] * 512 * 512), 0.0, 0.0)),
     OK(check=dims_are(512, 512), seconds=10)),
)

# --- bounded work, Ctrl-C in long calls, exceptions that are not Exceptions -----------------
# Ctrl-C rows: a real SIGINT arrives during the call, which must raise KeyboardInterrupt
# within long_calls.PROMPT_SECONDS and leave its arguments as they were.
BIG = 16384
INTERRUPTED = OK(check=long_calls.prompt, seconds=15, rss_mb=64)
I = long_calls.Interrupted
SEARCH_STARTED = 1.0  # seconds of processor time
CASES += rows(
    "gaussian_blur",
    # 2049 passes would run before the 2050th meets an image too small for the kernel.
    ("passes-cannot-fit-8192", lambda sx, f: (long_calls.Hidden(sx.gaussian_blur, sx.Tensor(8192, 8192)), (INT_MAX,)),
     E("RuntimeError", "conv: kernel does not fit the image", seconds=1, rss_mb=16)),
    ("sigint-16384", lambda sx, f: (I(sx.gaussian_blur, sx.Tensor(BIG, BIG)), ()), INTERRUPTED),
    ("times-index-system-exit", lambda sx, f: (sx.gaussian_blur, (sx.Tensor(9, 9), long_calls.IndexRaisesBase(SystemExit("bye")))),
     E("SystemExit", "bye")),
)
CASES += rows(
    "sobel_operator",
    ("sigint-16384", lambda sx, f: (I(sx.sobel_operator, sx.Tensor(BIG, BIG)), ()), INTERRUPTED),
)
CASES += rows(
    "non_max_suppression",
    ("sigint-16384", lambda sx, f: (I(sx.non_max_suppression, sx.Tensor(BIG, BIG)), ()), INTERRUPTED),
)
CASES += rows(
    "double_threshold",
    ("sigint-16384", lambda sx, f: (I(sx.double_threshold, sx.Tensor(BIG, BIG), 1.0, 2.0), ()), INTERRUPTED),
    ("threshold-float-keyboard-interrupt",
     lambda sx, f: (sx.double_threshold, (sx.Tensor(3, 3), long_calls.FloatRaisesBase(KeyboardInterrupt()), 1.0)),
     E("KeyboardInterrupt")),
)
CASES += rows(
    "hysterisis",
    # One chain through half the pixels, climbing every other column: the search
    # alone runs for tens of seconds, the thresholding before it for a fraction of
    # one, so the signal comes once the call has run for SEARCH_STARTED. The storage pool keeps the search's two bit sets
    # (32 MiB each) for the next call.
    ("sigint-during-search-16384",
     lambda sx, f: (I(sx.hysterisis, long_calls.serpentine_field(sx, BIG, 20.0, 40.0), 20.0, 40.0, busy=SEARCH_STARTED, fraction=0.6), ()),
     OK(check=long_calls.prompt, seconds=15, rss_mb=64 + 64)),
    ("threshold-float-system-exit",
     lambda sx, f: (sx.hysterisis, (sx.Tensor(3, 3), 1.0, long_calls.FloatRaisesBase(SystemExit(3)))),
     E("SystemExit", "3")),
)
CASES += rows(
    "from_list",
    ("sigint-long-list", lambda sx, f: (I(sx.from_list, [[0.5] * BIG] * BIG), ()), INTERRUPTED),
    ("sigint-python-floats", lambda sx, f: (I(sx.from_list, [long_calls.OneFloat()] * 30_000_000), ()), INTERRUPTED),
    # 2 GiB of doubles that bytes() leaves unmapped until read.
    ("sigint-buffer-16384", lambda sx, f: (I(sx.from_list, memoryview(bytes(8 * BIG * BIG)).cast("d", [BIG, BIG])), ()),
     INTERRUPTED),
    ("item-float-system-exit", lambda sx, f: (sx.from_list, ([1.0, long_calls.FloatRaisesBase(SystemExit("bye"))],)),
     E("SystemExit", "bye")),
    ("item-float-keyboard-interrupt",
     lambda sx, f: (sx.from_list, ([[1.0, long_calls.FloatRaisesBase(KeyboardInterrupt())]],)), E("KeyboardInterrupt")),
)
CASES += rows(
    "scalar",
    ("float-keyboard-interrupt", lambda sx, f: (sx.scalar, (long_calls.FloatRaisesBase(KeyboardInterrupt()),)),
     E("KeyboardInterrupt")),
)
CASES += rows(
    "add_ints",
    ("index-keyboard-interrupt", lambda sx, f: (sx.add_ints, (long_calls.IndexRaisesBase(KeyboardInterrupt()), 1)),
     E("KeyboardInterrupt")),
)
CASES += rows(
    "Tensor",
    # 2 GiB of zeros to write: about half a second.
    ("sigint-clearing-23170x23170", lambda sx, f: (I(sx.Tensor, 23170, 23170), ()), INTERRUPTED),
    ("dims-index-keyboard-interrupt", lambda sx, f: (sx.Tensor, (2, [long_calls.IndexRaisesBase(KeyboardInterrupt()), 3])),
     E("KeyboardInterrupt")),
)
CASES += rows(
    "Tensor.set",
    ("value-float-system-exit", lambda sx, f: (sx.Tensor(2, 3).set, (0, 0, long_calls.FloatRaisesBase(SystemExit("bye")))),
     E("SystemExit", "bye")),
)
CASES += rows(
    "Tensor.object",
    ("sigint-repr-large", lambda sx, f: (I(repr, sx.Tensor(4096, 8192)), ()), INTERRUPTED),
    # Pickling 2 GiB of floats, each way.
    ("sigint-getstate-23170x23170", lambda sx, f: (I(sx.Tensor(23170, 23170).__getstate__), ()), INTERRUPTED),
    ("sigint-setstate-23170x23170",
     lambda sx, f: (I(h.uninitialised_tensor(sx).__setstate__, ([23170, 23170], bytes(4 * 23170 * 23170))), ()),
     INTERRUPTED),
)
CASES += rows(
    "imshow",
    # Windows of the offscreen platform are seen by nobody: no key can end the default wait.
    ("offscreen-key-wait", lambda sx, f: (long_calls.with_environment, ("QT_QPA_PLATFORM", "offscreen", sx.imshow, sx.Tensor(4, 4))),
     E("RuntimeError", "imshow: the Qt platform (QT_QPA_PLATFORM) shows no window, so no key can end the wait; "
                       "pass delay_ms > 0", seconds=2)),
    # The first call starts the windowing, so that the signal finds the second in its wait.
    ("sigint-offscreen-long-delay",
     lambda sx, f: (I(long_calls.with_environment, "QT_QPA_PLATFORM", "offscreen",
                      lambda: (sx.imshow(sx.Tensor(4, 4), "Sigint", 1), sx.imshow(sx.Tensor(4, 4), "Sigint", 60000)),
                      asleep=True), ()),
     INTERRUPTED),
)

# --- image files that attack the decoders -------------------------------------------------------
BUDGET = "pixels exceeds the pixel budget of 268435456 (set OPENCV_IO_MAX_IMAGE_PIXELS before the module is loaded to raise it)"
CASES += rows(
    "imread",
    # Pixel data shorter than the image: refused, never padded with stale heap.
    ("dicom-8bit-300x300-2-pixel-bytes", lambda sx, f: (sx.imread, (f.write("short.dcm", hf.dicom_8bit(300, 300, b"\x07\x09")),)),
     E("RuntimeError", "read_gray: No image data")),
    # OpenCV's DICOM decoder would copy every frame into a one-frame matrix.
    ("dicom-8bit-two-frames", lambda sx, f: (sx.imread, (f.write("frames.dcm", hf.dicom_8bit(4, 4, bytes(32), frames=2)),)),
     E("RuntimeError", "read_gray: No image data")),
    # GDCM aborts the process on a meta group it takes for implicit VR.
    ("dicom-meta-group-invalid-vr", lambda sx, f: (sx.imread, (f.write("meta.dcm", hf.dicom_meta_with_invalid_vr()),)),
     E("RuntimeError", "read_gray: No image data")),
    # An element claiming 2.4 GB after the pixel data: GDCM would allocate all of it.
    ("dicom-trailing-element-claims-2.4GB",
     lambda sx, f: (sx.imread, (f.write("claims.dcm", hf.dicom_with_trailing_element_claiming(0x93000000)),)),
     E("RuntimeError", "read_gray: No image data", seconds=1, rss_mb=16)),
    # OpenCV tries its DICOM decoder on a file whose WebP header libwebp refuses.
    ("webp-header-on-dicom", lambda sx, f: (sx.imread, (f.write("hybrid.webp", hf.webp_header_before_dicom()),)),
     E("RuntimeError", "read_gray: No image data")),
    ("dicom-partial-trailing-element", lambda sx, f: (sx.imread, (f.write("tail.dcm", hf.dicom_with_partial_trailing_element()),)),
     E("RuntimeError", "read_gray: No image data")),
    ("dicom-columns-with-vr-DA", lambda sx, f: (sx.imread, (f.write("vr.dcm", hf.dicom_columns_with_vr(b"DA")),)),
     E("RuntimeError", "read_gray: No image data")),
    ("dicom-palette-without-palette", lambda sx, f: (sx.imread, (f.write("pal.dcm", hf.dicom_8bit(3, 4, bytes(12), photometric="PALETTE COLOR")),)),
     E("RuntimeError", "read_gray: No image data")),
    # The Radiance decoder raises half way and keeps its FILE open; such files never reach it.
    ("hdr-truncated-1100-reads-keep-no-descriptor",
     lambda sx, f: (hf.descriptors_kept_by_reads, (sx, f.write("short.hdr", hf.truncated_hdr()), 1100)),
     OK(check=lambda kept: kept == 0, seconds=5)),
    # What was checked is what is read: a FIFO swapped in never blocks a read.
    ("path-flips-between-png-and-fifo", lambda sx, f: (hf.reads_while_path_flips, (sx, f.folder, 3000)),
     OK(check=lambda seen: seen <= {(2, 2), "read_gray: No image data"}, seconds=5)),
    # Decompression bombs: refused from the header, before any pixel is decoded.
    ("j2k-90-bytes-32768x32768x3", lambda sx, f: (sx.imread, (f.write("bomb3.j2k", hf.j2k_bomb(32768, 32768, 3)),)),
     E("RuntimeError", "read_gray: image of 32768 x 32768 " + BUDGET, seconds=1, rss_mb=16, address_space_limit=True)),
    ("j2k-82-bytes-32768x32768x1", lambda sx, f: (sx.imread, (f.write("bomb1.j2k", hf.j2k_bomb(32768, 32768, 1)),)),
     E("RuntimeError", "read_gray: image of 32768 x 32768 " + BUDGET, seconds=1, rss_mb=16, address_space_limit=True)),
    ("bmp-rle8-1080-bytes-32768x32768", lambda sx, f: (sx.imread, (f.write("bomb.bmp", hf.rle8_bmp_bomb(32768, 32768)),)),
     E("RuntimeError", "read_gray: image of 32768 x 32768 " + BUDGET, seconds=1, rss_mb=16, address_space_limit=True)),
    ("dicom-570-bytes-32768x32768", lambda sx, f: (sx.imread, (f.write("bomb.dcm", hf.dicom_bomb(32768, 32768)),)),
     E("RuntimeError", "read_gray: image of 32768 x 32768 " + BUDGET, seconds=1, rss_mb=16, address_space_limit=True)),
    ("png-1-bit-130kb-32768x32768", lambda sx, f: (sx.imread, (f.write("bomb.png", hf.one_bit_png_bomb(32768, 32768)),)),
     E("RuntimeError", "read_gray: image of 32768 x 32768 " + BUDGET, seconds=1, rss_mb=16, address_space_limit=True)),
    # 2 MB of repeated progressive scans over 8192 x 8192 pixels: refused before decoding.
    ("jpeg-8192x8192-20000-scans", lambda sx, f: (sx.imread, (f.write("scans.jpg", hf.progressive_jpeg_many_scans(8192, 20000)),)),
     E("RuntimeError", "read_gray: No image data", seconds=1, rss_mb=16)),
)

CASE_BY_ID = {case.id: case for case in CASES}
assert len(CASE_BY_ID) == len(CASES), "case ids must be unique"
