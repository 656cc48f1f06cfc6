"""Memory that the engine keeps for very wide images.

The fused stages work on each band's rows in scratch memory of the thread that
runs the band. That scratch is sized in bytes, whatever the image's width (a
wide image goes through in tiles of columns), and it goes when the engine's
kept threads end, once idle. So after a run on a wide image and the pool's idle
time, the process holds about what it held before; and an image of 9 rows of
2^25 columns (0.8 GiB with its maps) runs within an address space of 2.5 GiB,
which whole-row scratch (22 rows of floats per band: 2.9 GiB) would overrun.
"""
import json
import textwrap

import child_runner
import child_script

IDLE_RESIDENT = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    import _sarnovix as sx
    from sarnovix import _engine

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def tasks():
        return len(os.listdir("/proc/self/task"))

    pixels = np.random.default_rng(2).integers(0, 256, (64, 1 << 20), dtype=np.uint8)
    before_tasks, before = tasks(), resident()
    result = _engine.detect(pixels, 1, 20.0, 40.0, "edges", 8, as_bytes=True)
    during_tasks = tasks()
    del result
    # Waits until the kept threads have ended and the pool has freed the blocks
    # that were idle long enough (a pooled allocation frees them), or a minute.
    deadline = time.monotonic() + 60
    with_resident = sys.argv[1] == "resident"
    while (tasks() > before_tasks or with_resident and resident() > before + (32 << 20)) and time.monotonic() < deadline:
        sx.Tensor(256, 256)
        time.sleep(0.05)
    print(json.dumps({"threads started": during_tasks - before_tasks, "threads left": tasks() - before_tasks,
                      "resident growth MiB": (resident() - before) / 2**20}))
""")


def test_wide_run_leaves_no_scratch_or_thread_once_idle():
    # AddressSanitizer keeps freed memory aside (its quarantine), resident.
    with_resident = not child_runner.sanitized()
    ended = child_script.run(IDLE_RESIDENT, args=("resident" if with_resident else "threads",), timeout=300.0)
    assert not ended.hung and ended.returncode == 0, ended.stderr
    report = json.loads(ended.stdout)
    assert report["threads started"] == 7
    assert report["threads left"] <= 0
    if with_resident:
        assert report["resident growth MiB"] < 32


WIDE_RUN = textwrap.dedent("""
    import sys
    import numpy as np
    from sarnovix import _engine

    pixels = np.zeros((9, 1 << 25), dtype=np.uint8)
    pixels[:, 1000:2000] = 200
    edges = np.asarray(_engine.detect(pixels, 1, 20.0, 40.0, "edges", int(sys.argv[1]), as_bytes=True))
    print(edges.shape, int(edges[1, 990:1010].max()))
""")


def test_few_rows_of_2_25_columns_run_within_2_5_gib_of_address_space():
    for threads in (1, 2):
        ended = child_script.run(WIDE_RUN, args=(str(threads),), timeout=300.0, address_space=5 << 29)
        assert not ended.hung and ended.returncode == 0, ended.stderr
        assert ended.stdout.strip() == f"(3, {(1 << 25) - 6}) 255"
