"""Times the multi-core engine, sarnovix._engine.detect(threads=all), beside OpenCV on all
of its threads, and beside itself on one thread.

Rows, each side alternating with the other in rounds as in bench.py, medians and their
ratio (ours / peer):
  - the whole detector (blur, sobel, nms, hysteresis) on every core against
    cv2.GaussianBlur + cv2.Canny on uint8 with cv2's default number of threads, at
    1920x1080, 3840x2160 and 7680x4320;
  - the same on one thread (what sarnovix.edges and batch workers run) against
    cv2 on one thread, at the same sizes;
  - the same run on every core against one thread, at 7680x4320;
  - sarnovix.edges on a 3840x2160 uint8 array, one thread, against the engine's own
    call on the same array (_engine.detect with the map as bytes): what the package
    adds around the engine (--overhead runs this row alone);
  - thin edges (thin=True) against the default suppression, on one thread and on
    every core, at the largest size (--thin runs these rows alone).
The load average of the machine before and after is printed with the table: other work
on the machine takes cores from both sides, so only ratios measured in one run compare.

The machine's lines (benchmarks/machine_lines.py) are printed with the table; --simd
runs the engine's stages on the named vector target instead of the widest one.

    python benchmarks/bench_engine.py [--small] [--overhead] [--thin] [--simd NAME] [--json PATH]
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench  # noqa: E402  (machine, run_times, print_table, floor_module, choose_simd)

import numpy as np  # noqa: E402

import _sarnovix as sx  # noqa: E402
import sarnovix  # noqa: E402
from sarnovix import _engine  # noqa: E402

ROOT = HERE.parent
THREADS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)

# cv2_peer.py with OpenCV back on its default number of threads.
PEER = (f"import sys; sys.path.insert(0, {str(HERE)!r}); import cv2, cv2_peer; "
        "cv2.setNumThreads(-1); cv2_peer.main()")


class DefaultThreadsPeer(bench.Cv2Peer):
    def __init__(self):
        self._process = subprocess.Popen([sys.executable, "-c", PEER], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, env=os.environ.copy())


def edges(image, threads, thin=False):
    return lambda: _engine.detect(image, 1, 20.0, 40.0, "edges", threads, thin=thin)


def thin_rows(image, size, pixels, settings, judge):
    """Thin edges against the default suppression, on one thread and on every core."""
    rows = []
    for threads in (1, THREADS):
        default = edges(image, threads)
        rows.append(measure(f"engine edges thin, {bench_threads(threads)}", size, pixels, edges(image, threads, True),
                            f"the default suppression, {bench_threads(threads)}",
                            lambda reps, warmup, default=default: bench.run_times(default, reps, warmup),
                            1.15 if judge else None, settings))
    return rows


def bench_threads(n):
    return "1 thread" if n == 1 else f"{n} threads"


def overhead_row(path, size, pixels, settings):
    """sarnovix.edges of a uint8 array against the engine's own call on it."""
    array = np.asarray(sx.imread(path)).astype(np.uint8)
    engine_call = lambda: _engine.detect(array, 1, 20.0, 40.0, "edges", 1, as_bytes=True)  # noqa: E731
    return measure("sarnovix.edges uint8, 1 thread", size, pixels, lambda: sarnovix.edges(array),
                   "the engine's own call on the array, 1 thread",
                   lambda reps, warmup: bench.run_times(engine_call, reps, warmup), 1.05, settings)


def measure(name, size, pixels, ours, peer_name, peer, target, settings):
    once = bench.run_times(ours, 1, 1)[0]
    reps = max(settings["min_reps"], min(settings["max_reps"], math.ceil(settings["budget"] / max(once, 1e-9))))
    per_round = max(1, math.ceil(reps / settings["rounds"]))
    ours_times, peer_times = [], []
    for _ in range(settings["rounds"]):
        ours_times += bench.run_times(ours, per_round, settings["warmup"])
        peer_times += peer(per_round, settings["warmup"])
    ratio = statistics.median(ours_times) / statistics.median(peer_times)
    return {"name": name, "size": size, "ours_s": statistics.median(ours_times), "peer": peer_name,
            "peer_s": statistics.median(peer_times), "ratio": ratio, "target": target,
            "met": None if target is None else ratio <= target, "reps": len(ours_times),
            "mpix_per_s": pixels / statistics.median(ours_times) / 1e6}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="small images, few repetitions")
    parser.add_argument("--json", default=str(ROOT / "build" / "benchmarks-engine.json"))
    parser.add_argument("--source", default=str(ROOT / "data" / "coins.png"))
    parser.add_argument("--overhead", action="store_true",
                        help="only sarnovix.edges against the engine's own call (at 3840x2160; with --small, 320x180)")
    parser.add_argument("--thin", action="store_true",
                        help="only thin edges against the default suppression (at 7680x4320; with --small, 320x180)")
    parser.add_argument("--simd", help="run the engine's stages on this vector target (avx512, avx2, scalar)")
    args = parser.parse_args(argv)
    started = bench.machine_lines.commit()
    if args.simd:
        bench.choose_simd(bench.floor_module(), args.simd)
    if args.small:
        settings = dict(sizes=[[64, 36], [160, 90], [320, 180]], min_reps=2, max_reps=3, rounds=1, warmup=1,
                        budget=0.01)
    else:
        settings = dict(sizes=[[1920, 1080], [3840, 2160], [7680, 4320]], min_reps=15, max_reps=100, rounds=3,
                        warmup=2, budget=1.5)
    if args.overhead and not args.small:
        settings["sizes"] = [[3840, 2160]]
    if args.thin:
        settings["sizes"] = settings["sizes"][-1:]
    judge = not args.small
    load_before = os.getloadavg()
    peer = DefaultThreadsPeer()
    results = []
    try:
        with tempfile.TemporaryDirectory(prefix="sarnovix-bench-engine-") as tmp:
            paths = peer.ask(op="prepare", source=args.source, dir=tmp, sizes=settings["sizes"])["paths"]
            for path, (width, height) in zip(paths, settings["sizes"]):
                image = sx.imread(path)
                size = f"{width}x{height}"

                peer_threads = {}

                def canny(threads, path=path, peer_threads=peer_threads):
                    # threads 0: OpenCV's default number (the peer's own default is 1).
                    def run(reps, warmup):
                        answer = peer.ask(op="time", job="canny", image=path, reps=reps, warmup=warmup,
                                          threads=threads)
                        peer_threads[threads] = answer["threads"]
                        return answer["times"]
                    return run

                pixels = width * height
                if args.thin:
                    results += thin_rows(image, size, pixels, settings, judge)
                    continue
                if width == 3840 or (args.overhead and path == paths[-1]):
                    results.append(overhead_row(path, size, pixels, settings))
                if args.overhead:
                    continue
                name, ours = f"engine edges, {THREADS} threads", edges(image, THREADS)
                results.append(measure(name, size, pixels, ours, "cv2.GaussianBlur + cv2.Canny uint8, default threads",
                                       canny(0), 0.8 if judge and width >= 3840 else None, settings))
                results[-1]["peer_threads"] = peer_threads[0]
                one_target = {3840: 0.8, 7680: 1.0}.get(width) if judge else None
                results.append(measure("engine edges, 1 thread", size, pixels, edges(image, 1),
                                       "cv2.GaussianBlur + cv2.Canny uint8, 1 thread", canny(1), one_target,
                                       settings))
                results[-1]["peer_threads"] = peer_threads[1]
                if path == paths[-1]:
                    one = edges(image, 1)
                    results.append(measure(name, size, pixels, ours, "the same on 1 thread",
                                           lambda reps, warmup, one=one: bench.run_times(one, reps, warmup),
                                           1 / 6 if judge else None, settings))
                    results += thin_rows(image, size, pixels, settings, judge)
    finally:
        peer.close()
    load_after = os.getloadavg()

    info = bench.machine(args.small, started)
    bench.print_table(info, results)
    print(f"{THREADS} usable threads; load average (1, 5, 15 min): before {load_before[0]:.1f} "
          f"{load_before[1]:.1f} {load_before[2]:.1f}, after {load_after[0]:.1f} {load_after[1]:.1f} "
          f"{load_after[2]:.1f}")
    out = Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"machine": info, "threads": THREADS, "small": args.small,
                               "load_before": load_before, "load_after": load_after, "rows": results},
                              indent=2) + "\n")
    print(f"written: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
