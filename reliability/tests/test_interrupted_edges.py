"""Ctrl-C in sarnovix.edges of a 16384 x 16384 uint8 array on 8 threads.

A real SIGINT from another process at points spread over the calling thread's
part of the call, from its start to its last moments (the array's pixels read
in place, the map handed to numpy): each must end in KeyboardInterrupt within
long_calls.PROMPT_SECONDS of the signal, the array unchanged. The child holds
the array (256 MiB), the engine's maps (about 1.3 GiB at most) and nothing else.
"""
import json
import textwrap

import pytest

import child_script
import long_calls

FRACTIONS = [0.05, 0.25, 0.5, 0.75, 0.9, 0.97]

PROGRAM = textwrap.dedent("""
    import functools, json, sys, time, zlib
    import numpy as np
    import sarnovix
    import long_calls

    image = np.random.default_rng(5).integers(0, 256, (16384, 16384), dtype=np.uint8)
    if sys.argv[2] == "Fortran order":
        image = np.asfortranarray(image)
    before = zlib.crc32(image.tobytes(order="A"))
    # Bound to its array, which the call's checker cannot digest in every layout.
    edges = functools.partial(sarnovix.edges, image, threads=8)
    sarnovix.edges(image[:2048, :2048].copy(), threads=8)  # the kept threads
    started = time.thread_time()
    edges()
    caller = time.thread_time() - started
    outcomes = {}
    for fraction in json.loads(sys.argv[1]):
        outcomes[fraction] = long_calls.Interrupted(edges, busy=fraction * caller, fraction=0.9)()
    outcomes["array unchanged"] = zlib.crc32(image.tobytes(order="A")) == before
    print(json.dumps(outcomes))
""")



# Read where it lies, or copied into C order first.
LAYOUTS = ["C order", "Fortran order"]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_ctrl_c_in_edges_of_a_large_array_is_prompt(layout):
    ended = child_script.run(PROGRAM, args=(json.dumps(FRACTIONS), layout), timeout=900.0)
    assert not ended.hung, "the child did not finish within 900 s"
    assert ended.returncode == 0, ended.stderr
    outcomes = json.loads(ended.stdout)
    assert outcomes == {**{str(f): long_calls.PROMPT for f in FRACTIONS}, "array unchanged": True}
