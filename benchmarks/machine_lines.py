"""The lines that describe the machine under every benchmark table.

A ratio measured on one machine says little about another unless the machine is
known: its processor, the cores this process may use, the vector path the stage
kernels run on, how far copying scales from one core to all of them (memory
bandwidth, which a loaded or virtual machine often shares), how far
compute-bound work scales (the same cores, with nothing shared), the commit of
the measured code and the date. Every benchmark script prints these lines with
its table and stores the same values in its JSON file.

The two scaling figures come from worker processes started together: each one
copies a block of memory already touched (numpy.copyto, `COPY_MIB` MiB) or
hashes a small buffer that stays in its core's caches (hashlib.sha256), a fixed
amount of work; one worker alone, then one per usable core all at once. The
figures are medians of a few rounds.

    python benchmarks/machine_lines.py [--quick] [--json PATH]
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
COPY_MIB = 32

# One worker: sets up its work, says "ready", then for each line on its standard
# input does the work once and answers with the seconds it took; ends at EOF.
WORKER = r"""
import hashlib, sys, time
kind, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if kind == "copy":
    import numpy as np
    source = np.ones(size // 4, dtype=np.float32)
    target = np.zeros_like(source)
    np.copyto(target, source)
    def work():
        for _ in range(count):
            np.copyto(target, source)
else:
    block = bytes(range(256)) * (size // 256)
    def work():
        digest = hashlib.sha256()
        for _ in range(count):
            digest.update(block)
        return digest.digest()
print("ready", flush=True)
for _ in sys.stdin:
    start = time.perf_counter()
    work()
    print(time.perf_counter() - start, flush=True)
"""


def usable_cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            if key.strip() == "model name":
                return value.strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def vector_path():
    """The vector target the stage kernels of this process run on."""
    try:
        from sarnovix import _engine
    except ImportError:
        return "unknown"
    return _engine.vector_path()


def commit():
    """The checked-out commit of this tree, marked when the tree has changes not committed."""
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, timeout=30)
    try:
        head = git("rev-parse", "--short", "HEAD")
        if head.returncode != 0:
            return "unknown"
        dirty = git("status", "--porcelain", "--untracked-files=no").stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return head.stdout.strip() + (" (with uncommitted changes)" if dirty else "")


class Workers:
    """`count` worker processes of one kind, each ready to run its work on a signal."""

    def __init__(self, count, kind, size, repeats):
        self._processes = []
        try:
            for _ in range(count):
                self._processes.append(subprocess.Popen(
                    [sys.executable, "-c", WORKER, kind, str(size), str(repeats)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
            for p in self._processes:
                self._answer(p, "ready")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _answer(process, expected=None):
        line = process.stdout.readline()
        if not line or (expected is not None and line.strip() != expected):
            raise RuntimeError(f"a machine measurement worker stopped (exit code {process.poll()})")
        return line

    def run(self, count):
        """The seconds the first `count` workers each took, started together."""
        chosen = self._processes[:count]
        for p in chosen:
            p.stdin.write("go\n")
            p.stdin.flush()
        return [float(self._answer(p)) for p in chosen]

    def close(self):
        for p in self._processes:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in self._processes:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def scaling(kind, size, repeats, cores, rounds):
    """(work units per second on one worker, the same on `cores` workers at once), medians of `rounds`."""
    workers = Workers(cores, kind, size, repeats)
    try:
        one, all_ = [], []
        for _ in range(rounds):
            one.append(1 / workers.run(1)[0])
            all_.append(cores / max(workers.run(cores)))
    finally:
        workers.close()
    return statistics.median(one), statistics.median(all_)


def describe(quick=False, measured_commit=None):
    """The machine's lines as a dict (see `lines`). quick: a fraction of a second of
    measurement (small blocks, one round), for checks that the lines are there.
    measured_commit: the commit read when the measured run started (default: now),
    since the tree may move on while a long run goes."""
    cores = usable_cores()
    copy_bytes = (1 if quick else COPY_MIB) << 20
    copy_repeats, hash_repeats, rounds = (2, 20, 1) if quick else (16, 1500, 3)
    hash_bytes = 64 << 10
    copy_one, copy_all = scaling("copy", copy_bytes, copy_repeats, cores, rounds)
    hash_one, hash_all = scaling("hash", hash_bytes, hash_repeats, cores, rounds)
    now = datetime.datetime.now(datetime.timezone.utc)
    return {
        "cpu": cpu_model(),
        "python": platform.python_version(),
        "usable_cores": cores,
        "vector_path": vector_path(),
        "copy_block_mib": copy_bytes / (1 << 20),
        "copy_gb_per_s_one_core": copy_one * copy_bytes * copy_repeats / 1e9,
        "copy_gb_per_s_all_cores": copy_all * copy_bytes * copy_repeats / 1e9,
        "compute_speedup_all_cores": hash_all / hash_one,
        "commit": measured_commit or commit(),
        "date": now.strftime("%Y-%m-%d %H:%M UTC"),
    }


def lines(info):
    cores = info["usable_cores"]
    one, all_ = info["copy_gb_per_s_one_core"], info["copy_gb_per_s_all_cores"]
    return [
        f"machine: {info['cpu']}, {cores} usable cores, vector path {info['vector_path']}, "
        f"CPython {info['python']}",
        f"copy bandwidth (numpy.copyto of {info['copy_block_mib']:g} MiB into touched memory): "
        f"1 core {one:.1f} GB/s, {cores} cores {all_:.1f} GB/s ({all_ / one:.1f}x)",
        f"compute speed-up ({cores} processes hashing against 1): {info['compute_speedup_all_cores']:.1f}x",
        f"commit {info['commit']}, {info['date']}",
    ]


def print_lines(info):
    for line in lines(info):
        print(line)
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small blocks and one round")
    parser.add_argument("--json", help="also write the values as JSON to this file")
    args = parser.parse_args(argv)
    info = describe(args.quick)
    print_lines(info)
    if args.json:
        Path(args.json).write_text(json.dumps(info, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
