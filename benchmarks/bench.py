"""Times every stage of the extension beside the closest thing a user would pick instead.

Each row runs this module and its peer on the same input, single-threaded on both
sides, alternating between them in rounds, and reports both medians, their ratio
(ours / peer) and this module's throughput. OpenCV peers run in a child process
(benchmarks/cv2_peer.py); numpy peers and the binding's floor run here.

    python benchmarks/bench.py [--small] [--json PATH] [--only TEXT] [--simd NAME]

--simd runs every stage call on the named vector target (avx512, avx2, scalar)
instead of the widest one the processor has; the operation limits are then those
of that target's vectors. The machine's lines (benchmarks/machine_lines.py) are
printed with the table.

The whole detector's rows (sizes up to 7680x4320, a loop over photographs of mixed
sizes, the first call against warm calls, the time per pixel up to 16384x16384,
and each stage against the copy limit) come from benchmarks/pipeline_rows.py.

The reference extension bench_floor is imported from the path, or else built with
CMake into build/benchmarks-X.Y, one folder per Python version.
"""
import argparse
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One thread everywhere: numpy's BLAS would otherwise keep spinning threads.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402

import _sarnovix as sx  # noqa: E402
import machine_lines  # noqa: E402
import pipeline_rows  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
PEER_SCRIPT = Path(__file__).resolve().with_name("cv2_peer.py")
CPU_FLAGS = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512bw", "avx512dq", "avx512vl")


def vector_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return []
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "flags":
            present = set(value.split())
            return [flag for flag in CPU_FLAGS if flag in present]
    return []


def machine(quick=False, measured_commit=None):
    """The machine's lines (benchmarks/machine_lines.py) and the processor's vector flags."""
    return dict(machine_lines.describe(quick, measured_commit), flags=vector_flags())


def choose_simd(floor, name):
    """Runs every later stage call of this process on the vector target `name`."""
    chosen = floor.select_simd(name)
    # The engine reports the target of the core library it shares with _sarnovix.
    seen = machine_lines.vector_path()
    if seen not in (chosen, "unknown"):
        raise RuntimeError(f"--simd {name}: the stage calls still run on {seen} "
                           "(bench_floor was linked with another copy of the core library)")
    return chosen


def floor_module():
    """bench_floor, from the path or freshly built with the module's own CMake flags."""
    try:
        import bench_floor
        return bench_floor
    except ImportError:
        pass
    # A build tree configured with -DSARNOVIX_BUILD_BENCHMARKS=ON has it beside _sarnovix.
    beside = Path(sx.__file__).resolve().parent / "benchmarks"
    if list(beside.glob("bench_floor*")):
        sys.path.insert(0, str(beside))
        import bench_floor
        return bench_floor
    # One build folder per interpreter: the suite runs on several.
    build = ROOT / "build" / f"benchmarks-{sys.version_info.major}.{sys.version_info.minor}"
    pybind11_dir = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], check=True,
                                  capture_output=True, text=True).stdout.strip()
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DSARNOVIX_BUILD_BENCHMARKS=ON",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11_dir}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "bench_floor"], check=True,
                   stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(build / "benchmarks"))
    import bench_floor
    return bench_floor


class Cv2Peer:
    """The child process that runs every OpenCV peer."""

    def __init__(self):
        self._process = subprocess.Popen([sys.executable, str(PEER_SCRIPT)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, env=os.environ.copy())

    def ask(self, **request):
        self._process.stdin.write(json.dumps(request) + "\n")
        self._process.stdin.flush()
        line = self._process.stdout.readline()
        if not line:
            raise RuntimeError(f"the cv2 peer process stopped (exit code {self._process.wait()})")
        return json.loads(line)

    def close(self):
        self._process.stdin.close()
        self._process.wait()


class QuietStdout:
    """Sends the process's own standard output (file descriptor 1) to /dev/null:
    gaussian_blur writes a line per pass through the native stream."""

    def __enter__(self):
        sys.stdout.flush()
        self._saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self._saved, 1)
        os.close(self._saved)


def run_times(fn, reps, warmup, calls=1):
    """Seconds per call of `reps` repetitions, each timing `calls` calls."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) / calls)
    return times


class Row:
    def __init__(self, name, size, elements, ours, peer_name, peer, target=None, calls=1):
        self.name, self.size, self.elements = name, size, elements
        self.ours, self.peer_name, self.peer = ours, peer_name, peer
        self.target, self.calls = target, calls
        self.local = not getattr(peer, "in_child", False)


def call_loops(t, floor_object, array, count):
    """Loops of `count` calls each, written out so that no extra frame is timed."""
    get, set_ = t.get, t.set
    floor_get, floor_set = floor_object.get, floor_object.set
    item, set_item = array.__getitem__, array.__setitem__
    where = (1, 2)

    def ours_get():
        for _ in range(count):
            get(1, 2)

    def ours_set():
        for _ in range(count):
            set_(1, 2, 0.5)

    def floor_get_loop():
        for _ in range(count):
            floor_get(1, 2)

    def floor_set_loop():
        for _ in range(count):
            floor_set(1, 2, 0.5)

    def numpy_get():
        for _ in range(count):
            item(where)

    def numpy_set():
        for _ in range(count):
            set_item(where, 0.5)

    return ours_get, ours_set, floor_get_loop, floor_set_loop, numpy_get, numpy_set


def tensor_from(array):
    if hasattr(sx, "from_list"):
        return sx.from_list(array.tolist())
    t = sx.Tensor(*array.shape)
    for (i, j), value in np.ndenumerate(array):
        t.set(i, j, float(value))
    return t


def build_rows(settings, images, peer, floor):
    rows = []
    judge = not settings["small"]
    for path in images:
        gray = sx.imread(path)
        height, width = gray.dims
        size = f"{width}x{height}"
        pixels = width * height
        with QuietStdout():
            magnitude = sx.sobel_operator(sx.gaussian_blur(gray))
        suppressed = sx.non_max_suppression(magnitude)
        magnitude_array = np.asarray(magnitude)
        suppressed_array = np.asarray(suppressed)

        def cv2_job(job, path=path):
            def run(reps, warmup):
                return peer.ask(op="time", job=job, image=path, reps=reps, warmup=warmup)["times"]
            run.in_child = True
            return run

        def numpy_copy(array):
            return lambda reps, warmup: run_times(lambda: np.copy(array), reps, warmup)

        blur_target = 0.7 if settings["simd"] == "avx512" else 0.9
        judged = judge and path == images[-1]
        rows += [
            Row("gaussian_blur(img, 1)", size, pixels, lambda g=gray: sx.gaussian_blur(g, 1),
                "cv2.filter2D 5x5 float32", cv2_job("filter2d"), blur_target if judged else None),
            Row("sobel_operator(img)", size, pixels, lambda g=gray: sx.sobel_operator(g),
                "cv2.Sobel x2 + magnitude + max + scale", cv2_job("sobel"), 0.5 if judged else None),
            Row("non_max_suppression(m)", size, pixels,
                lambda m=magnitude: sx.non_max_suppression(m), "numpy.copy(m)",
                numpy_copy(magnitude_array), 3.0 if judged else None),
            Row("double_threshold(m, 20, 40)", size, pixels,
                lambda m=magnitude: sx.double_threshold(m, 20, 40), "numpy.copy(m)",
                numpy_copy(magnitude_array), 2.0 if judged else None),
            Row("hysterisis(s, 20, 40)", size, pixels,
                lambda s=suppressed: sx.hysterisis(s, 20, 40), "numpy.copy(s)",
                numpy_copy(suppressed_array), 4.0 if judged else None),
            Row("blur+sobel+nms+hysterisis", size, pixels,
                lambda g=gray: sx.hysterisis(
                    sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(g))), 20, 40),
                "cv2.GaussianBlur + cv2.Canny uint8", cv2_job("canny"), 1.0 if judged else None),
            Row("imread(png)", size, pixels, lambda p=path: sx.imread(p),
                "cv2.imread gray .astype(float32)", cv2_job("imread"), 1.1 if judged else None),
        ]
        del magnitude, suppressed

    side = settings["list_side"]
    rng = np.random.default_rng(1)
    values = rng.uniform(-1000.0, 1000.0, size=(side, side)).astype(np.float32)
    nested = values.tolist()
    if hasattr(sx, "from_list"):
        rows.append(Row("from_list(list)", f"{side}x{side}", side * side,
                        lambda: sx.from_list(nested), "numpy.array(list, float32)",
                        lambda reps, warmup: run_times(lambda: np.array(nested, dtype=np.float32),
                                                       reps, warmup), 1.0))
        doubles = values.astype(np.float64)
        rows.append(Row("from_list(float64 array)", f"{side}x{side}", side * side,
                        lambda: sx.from_list(doubles), "numpy float64.astype(float32)",
                        lambda reps, warmup: run_times(lambda: doubles.astype(np.float32),
                                                       reps, warmup), None))
    calls = settings["calls"]
    ours_get, ours_set, floor_get, floor_set, numpy_get, numpy_set = call_loops(
        tensor_from(values), floor.Floor(), np.array(values), calls)

    def timed(run):
        return lambda reps, warmup: run_times(run, reps, warmup, calls)

    rows += [
        Row("t.get(i, j)", "1 element", 1, ours_get, "empty pybind11 method(*args)",
            timed(floor_get), 1.15, calls),
        Row("t.get(i, j)", "1 element", 1, ours_get, "numpy a[i, j]", timed(numpy_get), None, calls),
        Row("t.set(i, j, v)", "1 element", 1, ours_set, "empty pybind11 method(*args)",
            timed(floor_set), 1.15, calls),
        Row("t.set(i, j, v)", "1 element", 1, ours_set, "numpy a[i, j] = v", timed(numpy_set), None,
            calls),
    ]
    text_tensor = tensor_from(values)
    if repr(text_tensor) != floor.printf_text(np.asarray(text_tensor)):
        raise RuntimeError("repr differs from the printf rendering")
    if not judge:
        for row in rows:
            row.target = None
    rows.append(Row("repr(t)", f"{side}x{side}", side * side, lambda: repr(text_tensor),
                    "snprintf(\"%f\") loop in C",
                    lambda reps, warmup: run_times(lambda: floor.printf_text(np.asarray(text_tensor)),
                                                   reps, warmup), 0.7 if judge else None))
    return rows


def measure(row, settings):
    """Medians of both sides, taken in alternating rounds."""
    with QuietStdout():
        once = run_times(row.ours, 1, 1)[0] * row.calls
        reps = max(settings["min_reps"], min(settings["max_reps"],
                                             math.ceil(settings["budget"] / max(once, 1e-9))))
        # A peer in this process alternates with ours at every repetition; the
        # OpenCV peers, in their process, in a few rounds.
        rounds = reps if row.local else settings["rounds"]
        per_round = max(1, math.ceil(reps / rounds))
        ours, peer = [], []
        faults = 0
        for _ in range(rounds):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            ours += run_times(row.ours, per_round, settings["warmup"], row.calls)
            faults += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
            peer += row.peer(per_round, settings["warmup"])
    ours_median = statistics.median(ours)
    peer_median = statistics.median(peer)
    ratio = ours_median / peer_median
    return {
        "name": row.name,
        "size": row.size,
        "ours_s": ours_median,
        "peer": row.peer_name,
        "peer_s": peer_median,
        "ratio": ratio,
        "target": row.target,
        "met": None if row.target is None else ratio <= row.target,
        "mpix_per_s": row.elements / ours_median / 1e6,
        "reps": len(ours),
        # Page faults per repetition of ours (warm-ups included): fresh memory for each result.
        "page_faults": faults / (rounds * (per_round + settings["warmup"])),
    }


def show_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:9.3f} ms"
    return f"{seconds * 1e9:9.1f} ns"


def print_table(info, results):
    machine_lines.print_lines(info)
    print(f"flags: {' '.join(info['flags']) or '(none of the vector flags)'}")
    width = max([42] + [len(r["name"]) for r in results])
    header = (f"{'row':{width}} {'size':>16} {'ours':>12} {'peer':>12} {'ratio':>7} {'target':>7} "
              f"{'Mpx/s':>9}  peer")
    print(header)
    print("-" * len(header))
    for r in results:
        target = "" if r["target"] is None else f"<={r['target']:g}"
        mark = "" if r["met"] is None else ("" if r["met"] else "  MISSED")
        print(f"{r['name']:{width}} {r['size']:>16} {show_time(r['ours_s']):>12} "
              f"{show_time(r['peer_s']):>12} {r['ratio']:7.3f} {target:>7} "
              f"{r['mpix_per_s']:9.1f}  {r['peer']}{mark}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true",
                        help="small images and few repetitions: a quick check that every row runs")
    parser.add_argument("--json", default=str(ROOT / "build" / "benchmarks.json"),
                        help="where to write the table as JSON (default: build/benchmarks.json)")
    parser.add_argument("--source", default=str(ROOT / "data" / "coins.png"),
                        help="the photograph that is scaled to every size")
    parser.add_argument("--only", default="",
                        help="run only the rows whose name contains this text")
    parser.add_argument("--simd", help="run the stage calls on this vector target (avx512, avx2, scalar)")
    args = parser.parse_args(argv)
    started = machine_lines.commit()

    floor = floor_module()
    if args.simd:
        choose_simd(floor, args.simd)
    if args.small:
        settings = dict(sizes=[[64, 36], [160, 90]], list_side=50, calls=200, min_reps=2,
                        max_reps=3, rounds=1, warmup=1, budget=0.01)
    else:
        settings = dict(sizes=[[1920, 1080], [3840, 2160]], list_side=1000, calls=20000,
                        min_reps=15, max_reps=200, rounds=3, warmup=2, budget=1.0)
    settings["flags"] = vector_flags()
    settings["small"] = args.small
    settings["simd"] = floor.active_simd()
    settings["floor_dir"] = str(Path(floor.__file__).parent)
    settings["only"] = args.only
    settings.update(pipeline_rows.settings_for(args.small))

    peer = Cv2Peer()
    try:
        with tempfile.TemporaryDirectory(prefix="sarnovix-bench-") as tmp:
            images = peer.ask(op="prepare", source=args.source, dir=tmp,
                              sizes=settings["sizes"])["paths"]
            rows = build_rows(settings, images, peer, floor)
            finished = []
            if any(args.only in name for name in pipeline_rows.NAMES):
                more, finished = pipeline_rows.pipeline_rows(sx, sys.modules[__name__], settings, peer, tmp, floor)
                rows += more
            results = [measure(row, settings) for row in rows if args.only in row.name]
            results += [r for r in finished if args.only in r["name"]]
    finally:
        peer.close()

    info = machine(args.small, started)
    print_table(info, results)
    out = Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"machine": info, "small": args.small, "rows": results}, indent=2) + "\n")
    print(f"written: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
