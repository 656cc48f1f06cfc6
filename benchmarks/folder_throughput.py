"""Throughput over a folder of photographs: images per second, edges written as PNG.

Makes a folder of grayscale PNG photographs of mixed sizes from data/*.png and
times, start to finish, each way of turning it into a folder of edge maps:

  sarnovix --jobs N          this package's command line on N worker processes
  ... --thin, --color --thin the same with thin edges, and reading each photograph in colour
  sarnovix --dask local      the same on a local Dask cluster of N workers
  mogrify -canny             ImageMagick over the same files
  cv2 script                 a process pool of N workers: imread, GaussianBlur, Canny, imwrite

N is the number of usable cores. Each run starts from an empty output folder;
the table shows the median of the repetitions (mogrify runs once). cv2 (opencv-python-headless)
is used here to make the photographs and by the cv2 script; sarnovix must be
installed in this interpreter's environment. With --size every image is made
in that one size instead (a folder of many small images shows what each file
costs beyond its pixels). The machine's lines (benchmarks/machine_lines.py:
processor, usable cores, vector path, copy bandwidth and compute speed-up on one
and on all cores, commit, date), measured before the runs, and the load average
before and after are printed with the tables.

A second table times a dataset-sized tree: --tree-files small PNG files (64 x 48)
in folders of 100, two levels deep, through `sarnovix --recursive`, once whole
into an empty folder and once resumed with --skip-existing after half of its
outputs were taken away (as a run stopped half way leaves them).

    python benchmarks/folder_throughput.py [--images 200] [--size WxH] [--reps 3] [--skip TEXT]
                                           [--tree-files 10000] [--json PATH]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import machine_lines  # benchmarks/machine_lines.py, beside this script

ROOT = Path(__file__).resolve().parents[1]
SIZES = [(640, 480), (800, 600), (1024, 768), (1280, 720), (1600, 1200), (1920, 1080), (2560, 1440), (3840, 2160)]
TARGETS = {"mogrify -canny": 10.0, "cv2 script": 0.8}  # ours / theirs, at least
# `--dask local` (cluster start-up included) against --jobs: their time / ours, at most,
# for photographs and for images smaller than this many pixels.
DASK_TARGET = {"photographs": 1.5, "small": 4.0}
SMALL_PIXELS = 256 * 256


def make_photos(folder: Path, count: int, size=None) -> int:
    import cv2

    sources = [cv2.imread(str(p), cv2.IMREAD_GRAYSCALE) for p in sorted((ROOT / "data").glob("*.png"))]
    pixels = 0
    for i in range(count):
        w, h = size or SIZES[i % len(SIZES)]
        image = cv2.resize(sources[i % len(sources)], (w, h), interpolation=cv2.INTER_CUBIC)
        cv2.imwrite(str(folder / f"photo-{i:04d}-{w}x{h}.png"), image)
        pixels += w * h
    return pixels


TREE_SIZE = (64, 48)
TREE_FOLDER_FILES = 100


def make_tree(top: Path, count: int) -> None:
    """`count` small PNG files, 100 to a folder, in folders two levels deep."""
    import cv2

    sources = [cv2.imread(str(p), cv2.IMREAD_GRAYSCALE) for p in sorted((ROOT / "data").glob("*.png"))]
    images = [cv2.imencode(".png", cv2.resize(s, TREE_SIZE, interpolation=cv2.INTER_AREA))[1].tobytes()
              for s in sources]
    for i in range(count):
        folder = top / f"part-{i // (TREE_FOLDER_FILES * 10):03d}" / f"batch-{i // TREE_FOLDER_FILES:04d}"
        if i % TREE_FOLDER_FILES == 0:
            folder.mkdir(parents=True)
        (folder / f"image-{i:06d}.png").write_bytes(images[i % len(images)])


def time_tree(top: Path, out: Path, count: int, jobs: int, reps: int) -> list:
    """The rows of the tree: a whole run, and a run resumed after half."""
    run = [sys.executable, "-m", "sarnovix", str(top), "--recursive", "-d", str(out), "-j", str(jobs), "-q"]
    whole, resumed = [], []
    for _ in range(reps):
        shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        done = subprocess.run(run, capture_output=True, text=True)
        whole.append(time.perf_counter() - start)
        outputs = sorted(out.rglob("*.png"))
        if done.returncode != 0 or len(outputs) != count:
            raise RuntimeError(f"the tree run failed (exit {done.returncode}, {len(outputs)} files)\n{done.stderr}")
        for path in outputs[::2]:  # every other output gone: half the work left
            path.unlink()
        start = time.perf_counter()
        done = subprocess.run([*run, "--skip-existing"], capture_output=True, text=True)
        resumed.append(time.perf_counter() - start)
        if done.returncode != 0 or len(list(out.rglob("*.png"))) != count:
            raise RuntimeError(f"the resumed tree run failed (exit {done.returncode})\n{done.stderr}")
        print(f"  tree of {count}: whole {whole[-1]:.2f} s, resumed after half {resumed[-1]:.2f} s", flush=True)
    computed = {"whole": count, "resumed": count - len(outputs[::2])}
    return [{"name": f"sarnovix -r, tree of {count} files", "files": count, "computed": computed["whole"],
             "seconds": statistics.median(whole), "runs_s": whole},
            {"name": "sarnovix -r --skip-existing, resumed after half", "files": count,
             "computed": computed["resumed"], "seconds": statistics.median(resumed), "runs_s": resumed}]


def commands(photos: Path, out: Path, jobs: int):
    python = sys.executable
    return {
        f"sarnovix --jobs {jobs}": [python, "-m", "sarnovix", str(photos), "-d", str(out), "-j", str(jobs), "-q"],
        f"sarnovix --jobs {jobs} --thin": [python, "-m", "sarnovix", str(photos), "-d", str(out), "-j", str(jobs),
                                           "--thin", "-q"],
        f"sarnovix --jobs {jobs} --color --thin": [python, "-m", "sarnovix", str(photos), "-d", str(out), "-j",
                                                   str(jobs), "--color", "--thin", "-q"],
        "sarnovix --dask local": [python, "-m", "sarnovix", str(photos), "-d", str(out), "-j", str(jobs),
                                  "--dask", "local", "-q"],
        "mogrify -canny": ["mogrify", "-path", str(out), "-format", "png", "-canny", "0x1+10%+30%",
                           *sorted(str(p) for p in photos.glob("*.png"))],
        "cv2 script": [python, str(ROOT / "benchmarks" / "cv2_folder_peer.py"), str(photos), str(out), str(jobs)],
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=200)
    parser.add_argument("--size", metavar="WxH", help="make every image this size (default: eight sizes of photograph)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--json", metavar="PATH", help="also write the table as JSON")
    parser.add_argument("--tree-files", type=int, default=10000, metavar="N",
                        help="files of the tree of small files (0: no tree table)")
    parser.add_argument("--skip", metavar="TEXT", action="append", default=[],
                        help="leave out the runs whose name contains TEXT (repeatable)")
    args = parser.parse_args()
    size = tuple(int(n) for n in args.size.lower().split("x")) if args.size else None
    jobs = len(os.sched_getaffinity(0))
    load_before = os.getloadavg()
    machine = machine_lines.describe()
    machine_lines.print_lines(machine)
    print(f"load average {load_before[0]:.1f} {load_before[1]:.1f} {load_before[2]:.1f}", flush=True)
    with tempfile.TemporaryDirectory(prefix="sarnovix-folder-") as tmp:
        photos = Path(tmp) / "photos"
        photos.mkdir()
        pixels = make_photos(photos, args.images, size)
        kind = f"images of {size[0]} x {size[1]}" if size else "photographs"
        print(f"{args.images} {kind}, {pixels / 1e6:.1f} megapixels in all, {jobs} usable cores", flush=True)
        names = [n for n in commands(photos, Path(tmp), jobs) if not any(text in n for text in args.skip)]
        times = {name: [] for name in names}
        # Repetitions go round every run in turn, so that a change in the
        # machine's load falls on all of them alike.
        for rep in range(args.reps):
            for name in names:
                if name.startswith("mogrify") and rep > 0:
                    continue  # minutes per run, and steady: one run
                out = Path(tmp) / "out"
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                start = time.perf_counter()
                done = subprocess.run(commands(photos, out, jobs)[name], capture_output=True, text=True)
                times[name].append(time.perf_counter() - start)
                written = len(list(out.glob("*.png")))
                if done.returncode != 0 or written != args.images:
                    print(f"{name}: failed (exit {done.returncode}, {written} files)\n{done.stderr}", file=sys.stderr)
                    return 1
                print(f"  {name:<24} {times[name][-1]:8.2f} s", flush=True)
        rows = []
        for name in names:
            seconds = statistics.median(times[name])
            rows.append({"name": name, "seconds": seconds, "images_per_s": args.images / seconds,
                         "runs_s": times[name]})
        tree_rows = []
        if args.tree_files > 0:
            make_tree(Path(tmp) / "tree", args.tree_files)
            try:
                tree_rows = time_tree(Path(tmp) / "tree", Path(tmp) / "tree-out", args.tree_files, jobs, args.reps)
            except RuntimeError as e:
                print(e, file=sys.stderr)
                return 1
    load_after = os.getloadavg()
    ours = rows[0]["images_per_s"]
    small = size is not None and size[0] * size[1] < SMALL_PIXELS
    print()
    machine_lines.print_lines(machine)
    print(f"\n| run | seconds | images/s | {rows[0]['name']} vs this | target |")
    print("|---|---:|---:|---:|---:|")
    for r in rows:
        r["ours_vs_this"] = ours / r["images_per_s"]
        if r["name"] == "sarnovix --dask local":
            r["target_at_most"] = DASK_TARGET["small" if small else "photographs"]
            target = f"<= {r['target_at_most']:g}x"
        else:
            r["target"] = TARGETS.get(r["name"])
            target = f">= {r['target']:g}x" if r["target"] else ""
        print(f"| {r['name']} | {r['seconds']:.2f} | {r['images_per_s']:.1f} | {r['ours_vs_this']:.2f}x | {target} |")
    if tree_rows:
        print(f"\n| run ({TREE_SIZE[0]} x {TREE_SIZE[1]} PNG files) | files | maps made | seconds | maps/s |")
        print("|---|---:|---:|---:|---:|")
        for r in tree_rows:
            r["maps_per_s"] = r["computed"] / r["seconds"]
            print(f"| {r['name']} | {r['files']} | {r['computed']} | {r['seconds']:.2f} | {r['maps_per_s']:.1f} |")
    print(f"load average (1, 5, 15 min): before {load_before[0]:.1f} {load_before[1]:.1f} {load_before[2]:.1f}, "
          f"after {load_after[0]:.1f} {load_after[1]:.1f} {load_after[2]:.1f}")
    if args.json:
        Path(args.json).write_text(json.dumps({"images": args.images, "size": size, "jobs": jobs, "machine": machine,
                                               "load_before": load_before, "load_after": load_after, "rows": rows,
                                               "tree_rows": tree_rows},
                                              indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
