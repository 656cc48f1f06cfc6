"""The spread of single-thread run times of sarnovix.edges on an 8-bit image,
run by run, alternated with OpenCV's GaussianBlur + Canny on one thread, with
each run's page faults and thread processor time (a run whose processor time
is its wall time was not held up by the scheduler; one with page faults got
fresh memory).

    python benchmarks/edges_spread.py [--runs 15] [--size 7680x4320] [--threads 1] [--pause SECONDS]

--pause waits that long after each pair of runs, as a benchmark alternating
with another program, or a user, does between images.
"""
import argparse
import resource
import statistics
import time

import cv2
import numpy as np

import sarnovix


def summary(name, values, digits=1):
    return (f"{name}: median {statistics.median(values):.{digits}f} min {min(values):.{digits}f}"
            f" max {max(values):.{digits}f}"
            f" (max/min {max(values) / min(values):.2f})")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--size", default="7680x4320")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--pause", type=float, default=0.0)
    args = parser.parse_args(argv)
    cols, rows = (int(n) for n in args.size.split("x"))
    noise = np.random.default_rng(1).integers(0, 256, (rows, cols), dtype=np.uint8)
    image = np.ascontiguousarray(cv2.GaussianBlur(noise, (0, 0), 3))
    cv2.setNumThreads(1 if args.threads == 1 else -1)
    sarnovix.edges(image, threads=args.threads)  # the first call's fresh memory is not what is measured
    ours, cpu, faults, peer = [], [], [], []
    for _ in range(args.runs):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        cpu_start, start = time.thread_time(), time.perf_counter()
        result = sarnovix.edges(image, threads=args.threads)
        ours.append((time.perf_counter() - start) * 1e3)
        cpu.append((time.thread_time() - cpu_start) * 1e3)
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
        del result
        start = time.perf_counter()
        cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), 20, 40)
        peer.append((time.perf_counter() - start) * 1e3)
        time.sleep(args.pause)
    print(f"{cols} x {rows}, threads={args.threads}, pause {args.pause} s, {args.runs} alternated runs")
    print("sarnovix.edges ms:", " ".join(f"{t:.0f}" for t in ours))
    print("its thread's processor ms:", " ".join(f"{t:.0f}" for t in cpu))
    print("its page faults:", " ".join(str(f) for f in faults))
    print(summary("sarnovix.edges ms", ours))
    print(summary("cv2 ms", peer))
    print(summary("ratio per pair", [a / b for a, b in zip(ours, peer)], 3))


if __name__ == "__main__":
    main()
