"""Rows for the whole detector: blur -> sobel -> non-maximum suppression -> hysterisis
against cv2.GaussianBlur + cv2.Canny on uint8, on photographs scaled with INTER_CUBIC.

  - the pipeline against cv2 with one thread and with OpenCV's default threads;
  - the first call in a fresh process against the warm calls after it (ours and cv2's);
  - a loop over photographs of mixed sizes, one call each, as a batch job makes them;
  - the time per pixel from the smallest to the largest square image;
  - every stage against its limit: a copy of the same bytes into memory that is
    already touched (numpy.copyto into an existing array), measured in the same run;
    for the two stages that compute more than they move (blur, Sobel), also their
    count of multiplications and additions at the rate this core runs them unfused
    on its widest vectors (bench_floor.mul_add_rate), measured in the same run.

Every image is made by the cv2 process (benchmarks/cv2_peer.py) and handed over as
a numpy.save file, so both sides see the same pixels.
"""
import json
import math
import os
import resource
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SOURCES = [str(ROOT / "data" / "coins.png"), str(ROOT / "data" / "chelsea.png")]
ASPECTS = [(16, 9), (4, 3), (3, 2), (1, 1), (2, 3)]

FIRST_CALL = """
import json, os, resource, sys, time
import numpy as np
import _sarnovix as sx
image, warm_calls, report, simd, floor_dir, touch = sys.argv[1:7]
if simd:
    sys.path.insert(0, floor_dir)
    import bench_floor
    bench_floor.select_simd(simd)
gray = sx.from_list(np.load(image).astype(np.float32))
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)  # gaussian_blur's line
if touch == "1":
    # Memory touched beforehand: images of the same size, made (zero-filled) and
    # released, leave their blocks in the storage pool for the calls to reuse.
    touched = [sx.Tensor(*gray.dims) for _ in range(8)]
    del touched
def run():
    return sx.hysterisis(sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(gray))), 20, 40)
def timed():
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter(); run(); seconds = time.perf_counter() - start
    return seconds, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
first, first_faults = timed()
warm = [timed() for _ in range(int(warm_calls))]
with open(report, "w") as f:
    json.dump({"first": first, "first_faults": first_faults, "warm": [w[0] for w in warm],
               "warm_faults": [w[1] for w in warm]}, f)
"""

# The names of the rows made here (a --only filter that matches none skips them).
NAMES = ("pipeline, 1 thread", "pipeline, cv2 default threads", "gaussian_blur vs copy limit",
         "sobel_operator vs copy limit", "non_max_suppression vs copy limit", "double_threshold vs copy limit",
         "hysterisis vs copy limit", "gaussian_blur vs operation limit", "sobel_operator vs operation limit",
         "first call / warm, ours", "first call / warm, ours, memory touched beforehand", "first call / warm, cv2",
         "fresh pages / touched memory, copy", "fresh huge-page-hinted pages / touched memory, copy",
         "photographs of mixed sizes, one call each", "photographs of mixed sizes, one call each, memory touched beforehand",
         "pipeline time per pixel", "time per pixel, largest / smallest")


def wanted(settings, *names):
    """Whether any of these rows passes the --only filter (the rows cost their time only when wanted)."""
    return any(settings.get("only", "") in name for name in names)


def pipeline(sx, gray):
    return sx.hysterisis(sx.non_max_suppression(sx.sobel_operator(sx.gaussian_blur(gray))), 20, 40)


def loop_sizes(count, low_pixels, high_pixels, seed=13):
    """`count` sizes with pixel counts spread evenly in logarithm from low to high
    (both included), in a shuffled order, each with one of a few aspect ratios."""
    rng = np.random.default_rng(seed)
    sizes = []
    for k in range(count):
        pixels = low_pixels * (high_pixels / low_pixels) ** (k / max(1, count - 1))
        a, b = ASPECTS[k % len(ASPECTS)]
        width = max(8, int(round(math.sqrt(pixels * a / b))))
        height = max(8, int(round(pixels / width)))
        sizes.append((width, height))
    order = rng.permutation(count)
    return [sizes[i] for i in order]


def result(name, size, ours_s, peer_name, peer_s, target, elements, reps):
    ratio = ours_s / peer_s
    return {"name": name, "size": size, "ours_s": ours_s, "peer": peer_name, "peer_s": peer_s,
            "ratio": ratio, "target": target, "met": None if target is None else ratio <= target,
            "mpix_per_s": elements / ours_s / 1e6, "reps": reps, "page_faults": None}


class Images:
    """Scaled photographs as numpy.save files in a folder of their own."""

    def __init__(self, peer, folder):
        self._peer, self._folder, self._count = peer, folder, 0

    def make(self, width, height, source=0):
        self._count += 1
        path = os.path.join(self._folder, f"photo_{self._count}_{width}x{height}.npy")
        return self._peer.ask(op="scaled", source=SOURCES[source % len(SOURCES)], size=[width, height],
                              out=path)["path"]


# Multiplications and additions per output: the 5 x 5 blur; Sobel's two 3 x 3
# correlations (every weight, zeros included), gx * gx + gy * gy, and the scaling
# (its square root not counted).
OPERATIONS = {"gaussian_blur": 50, "sobel_operator": 2 * 18 + 3 + 1}


def pipeline_rows(sx, bench, settings, peer, folder, floor):
    """Rows of Row objects (timed by bench.measure) and of finished results."""
    images = Images(peer, folder)
    judge = not settings["small"]
    rows, done = [], []

    def canny_peer(path, threads):
        def run(reps, warmup):
            return peer.ask(op="canny_array", image=path, reps=reps, warmup=warmup, threads=threads)["times"]
        run.in_child = True
        return run

    def copy_limit(nbytes):
        source = np.ones(nbytes // 4, dtype=np.float32)
        target = np.zeros_like(source)  # touched: every page is mapped before the timing
        return lambda reps, warmup: bench.run_times(lambda: np.copyto(target, source), reps, warmup)

    for width, height in settings["pipeline_sizes"]:
        size = f"{width}x{height}"
        path = images.make(width, height)
        gray = sx.from_list(np.load(path).astype(np.float32))
        pixels = width * height
        targets = {"3840x2160": 0.8, "7680x4320": 1.0} if judge else {}
        rows.append(bench.Row("pipeline, 1 thread", size, pixels, lambda g=gray: pipeline(sx, g),
                              "cv2 GaussianBlur + Canny u8, 1 thread", canny_peer(path, 1),
                              targets.get(size)))
        rows.append(bench.Row("pipeline, cv2 default threads", size, pixels, lambda g=gray: pipeline(sx, g),
                              "cv2 GaussianBlur + Canny u8, default threads", canny_peer(path, 0), None))

        # Each stage against a copy of its output's bytes, at the sizes where a
        # stage should reach its limit.
        if size in settings["limit_sizes"]:
            with bench.QuietStdout():
                blurred = sx.gaussian_blur(gray)
            magnitude = sx.sobel_operator(blurred)
            thinned = sx.non_max_suppression(magnitude)
            target = 1.3 if judge else None
            # The rate of the vectors the stage calls run on (--simd, else the widest).
            vectors, rate = floor.mul_add_rate(settings["simd"])
            for stage, run, out in [
                ("gaussian_blur", lambda g=gray: sx.gaussian_blur(g), blurred),
                ("sobel_operator", lambda b=blurred: sx.sobel_operator(b), magnitude),
            ]:
                seconds = OPERATIONS[stage] * out.length / rate
                rows.append(bench.Row(f"{stage} vs operation limit", size, out.length, run,
                                      f"{OPERATIONS[stage]} ops/px at {rate / 1e9:.1f} Gop/s ({vectors})",
                                      lambda reps, warmup, s=seconds: [s] * reps, target))
            for name, run, out in [
                ("gaussian_blur vs copy limit", lambda g=gray: sx.gaussian_blur(g), blurred),
                ("sobel_operator vs copy limit", lambda b=blurred: sx.sobel_operator(b), magnitude),
                ("non_max_suppression vs copy limit", lambda m=magnitude: sx.non_max_suppression(m), thinned),
                ("double_threshold vs copy limit", lambda m=magnitude: sx.double_threshold(m, 20, 40), magnitude),
                ("hysterisis vs copy limit", lambda t=thinned: sx.hysterisis(t, 20, 40), thinned),
            ]:
                # Blur and Sobel compute more than they move: they are judged
                # against their operation limit.
                judged = None if name.startswith(("gaussian_blur", "sobel_operator")) else target
                rows.append(bench.Row(name, size, out.length, run, "numpy.copyto into touched memory",
                                      copy_limit(out.length * 4), judged))

        # Each stage's result is fresh memory on a first call: the machine's own
        # cost of that, a copy of one image's bytes into freshly mapped pages
        # (4 KiB pages, and with the huge-page hint as the storage pool gives
        # it) against a copy into touched memory, in the same run.
        if size in settings["limit_sizes"] and wanted(settings, "fresh pages / touched memory, copy",
                                                      "fresh huge-page-hinted pages / touched memory, copy"):
            copies = floor.fresh_page_copy(pixels * 4, settings["fresh_reps"])
            for name, fresh in [("fresh pages / touched memory, copy", copies.fresh_s),
                                ("fresh huge-page-hinted pages / touched memory, copy", copies.fresh_huge_s)]:
                done.append(result(name, size, fresh, "memcpy into touched memory", copies.touched_s, None,
                                   pixels, settings["fresh_reps"]))

        # First call in a fresh process against the warm calls after it; and the
        # same with the pool holding touched blocks of the image's size first, so
        # that what fresh memory costs the first call shows apart from the rest.
        report = os.path.join(folder, "first_call.json")
        for name, touch in [("first call / warm, ours", "0"),
                            ("first call / warm, ours, memory touched beforehand", "1")]:
            if not wanted(settings, name):
                continue
            subprocess.run([sys.executable, "-c", FIRST_CALL, path, str(settings["warm_calls"]), report,
                            settings["simd"], settings["floor_dir"], touch], check=True, env=os.environ.copy())
            ours = json.loads(Path(report).read_text())
            done.append(result(name, size, ours["first"], "our warm median", float(np.median(ours["warm"])),
                               1.3 if judge and touch == "0" else None, pixels, 1))
            done[-1]["page_faults"] = {"first": ours["first_faults"], "warm": ours["warm_faults"]}
        if not wanted(settings, "first call / warm, cv2"):
            continue
        theirs = peer.ask(op="first_call", image=path, warm=settings["warm_calls"])
        done.append(result("first call / warm, cv2", size, theirs["first"], "cv2 warm median",
                           float(np.median(theirs["warm"])), None, pixels, 1))

    # One call per photograph, ours and then cv2's, as a batch over files makes
    # them; then the same photographs again, each call with the storage pool
    # holding touched blocks of the photograph's size first (made and released
    # before the timing), so that what fresh memory costs the loop shows apart.
    sizes = loop_sizes(*settings["loop"])
    low = min(w * h for w, h in sizes) / 1e6
    high = max(w * h for w, h in sizes) / 1e6
    loops = [("photographs of mixed sizes, one call each", False),
             ("photographs of mixed sizes, one call each, memory touched beforehand", True)]
    for name, touch in loops:
        if not wanted(settings, name):
            continue
        ours_total = peer_total = 0.0
        pixels_total = loop_faults = 0
        with bench.QuietStdout():
            for k, (width, height) in enumerate(sizes):
                path = images.make(width, height, source=k)
                photo = sx.from_list(np.load(path).astype(np.float32))
                if touch:
                    touched = [sx.Tensor(*photo.dims) for _ in range(8)]
                    del touched
                faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                ours_total += bench.run_times(lambda: pipeline(sx, photo), 1, 0)[0]
                loop_faults += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
                del photo
                peer_total += peer.ask(op="canny_array", image=path, reps=1, warmup=0, threads=1)["times"][0]
                pixels_total += width * height
                os.remove(path)
        done.append(result(name, f"{len(sizes)}x {low:.2g}-{high:.2g}Mpx", ours_total,
                           "cv2 GaussianBlur + Canny u8, 1 thread", peer_total,
                           1.0 if judge and not touch else None, pixels_total, len(sizes)))
        done[-1]["page_faults"] = loop_faults / len(sizes)

    # Time per pixel from the smallest square to the largest.
    if not wanted(settings, "pipeline time per pixel", "time per pixel, largest / smallest"):
        return rows, done
    per_pixel = []
    with bench.QuietStdout():
        for side in settings["per_pixel_sides"]:
            path = images.make(side, side)
            square = sx.from_list(np.load(path).astype(np.float32))
            reps = settings["per_pixel_reps"]
            ours = float(np.median(bench.run_times(lambda: pipeline(sx, square), reps, 1)))
            del square
            theirs = float(np.median(canny_peer(path, 1)(reps, 1)))
            os.remove(path)
            pixels = side * side
            per_pixel.append(ours / pixels)
            done.append(result("pipeline time per pixel", f"{side}x{side}", ours / pixels,
                               "cv2 1 thread, per pixel", theirs / pixels, None, 1, reps))
    sides = settings["per_pixel_sides"]
    done.append(result("time per pixel, largest / smallest", f"{sides[0]}..{sides[-1]}", max(per_pixel),
                       "smallest time per pixel", min(per_pixel), 1.3 if judge else None, 1, len(per_pixel)))
    return rows, done


def settings_for(small):
    if small:
        return dict(pipeline_sizes=[[64, 36], [160, 90]], limit_sizes={"160x90"}, warm_calls=2, fresh_reps=2,
                    loop=(4, 2e3, 2e4), per_pixel_sides=[32, 64], per_pixel_reps=2)
    return dict(pipeline_sizes=[[1920, 1080], [3840, 2160], [7680, 4320]],
                limit_sizes={"1920x1080", "3840x2160"}, warm_calls=5, fresh_reps=7, loop=(50, 0.3e6, 41e6),
                per_pixel_sides=[2048, 4096, 8192, 16384], per_pixel_reps=3)

