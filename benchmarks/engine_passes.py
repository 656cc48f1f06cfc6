"""Phase and thread timings of the engine's passes, and of a route that never
stores the magnitude image (prototypes in engine_passes.cpp), on each vector
target of this processor, at 3840 x 2160 and 7680 x 4320, on one thread and on
every usable core.

    python benchmarks/engine_passes.py BUILD_DIR [--reps N] [--targets avx512,avx2]

BUILD_DIR is a tree configured with -DSARNOVIX_BUILD_BENCHMARKS=ON and built
with the target bench_engine_passes. The two-pass estimate is pass 1 + pass 2 +
(the stored route's second phase - its suppression and classification alone):
the hysteresis search and the output, which both routes do alike.
"""
import argparse
import json
import os
import subprocess
import sys


def run(binary, rows, cols, threads, target, reps):
    out = subprocess.run([binary, str(rows), str(cols), str(threads), target, str(reps)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--reps", type=int, default=9)
    parser.add_argument("--targets", default="best,avx2")
    args = parser.parse_args(argv)
    binary = os.path.join(args.build, "benchmarks", "bench_engine_passes")
    cores = len(os.sched_getaffinity(0))
    print(f"usable cores {cores}; load average {os.getloadavg()[0]:.1f}")
    for target in args.targets.split(","):
        for rows, cols in [(2160, 3840), (4320, 7680)]:
            for threads in (1, cores):
                d = run(binary, rows, cols, threads, target, args.reps)
                ms = {p["phase"]: p for p in d["phases"]}
                print(f"\n{d['target']} {cols} x {rows}, {threads} thread(s), medians of {d['reps']}:")
                for p in d["phases"]:
                    print(f"  {p['phase']:58s} {p['ms']:8.1f} ms   thread busy: most {p['busiest_thread_ms']:7.1f},"
                          f" least {p['idlest_thread_ms']:7.1f}")
                names = [p["phase"] for p in d["phases"]]
                stored = ms[names[2]]["ms"]
                two_pass = ms[names[3]]["ms"] + ms[names[4]]["ms"] + ms[names[1]]["ms"] - ms[names[5]]["ms"]
                print(f"  {'=> stored route':58s} {stored:8.1f} ms")
                print(f"  {'=> two-pass route (estimate)':58s} {two_pass:8.1f} ms   ratio {two_pass / stored:.2f}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
