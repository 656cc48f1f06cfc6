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
installed in this interpreter's environment.

    python benchmarks/folder_throughput.py [--images 200] [--reps 3] [--json PATH]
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

ROOT = Path(__file__).resolve().parents[1]
SIZES = [(640, 480), (800, 600), (1024, 768), (1280, 720), (1600, 1200), (1920, 1080), (2560, 1440), (3840, 2160)]
TARGETS = {"mogrify -canny": 10.0, "cv2 script": 0.8}  # ours / theirs, at least


def make_photos(folder: Path, count: int) -> int:
    import cv2

    sources = [cv2.imread(str(p), cv2.IMREAD_GRAYSCALE) for p in sorted((ROOT / "data").glob("*.png"))]
    pixels = 0
    for i in range(count):
        w, h = SIZES[i % len(SIZES)]
        image = cv2.resize(sources[i % len(sources)], (w, h), interpolation=cv2.INTER_CUBIC)
        cv2.imwrite(str(folder / f"photo-{i:04d}-{w}x{h}.png"), image)
        pixels += w * h
    return pixels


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
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--json", metavar="PATH", help="also write the table as JSON")
    parser.add_argument("--skip", metavar="TEXT", action="append", default=[],
                        help="leave out the runs whose name contains TEXT (repeatable)")
    args = parser.parse_args()
    jobs = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="sarnovix-folder-") as tmp:
        photos = Path(tmp) / "photos"
        photos.mkdir()
        pixels = make_photos(photos, args.images)
        print(f"{args.images} photographs, {pixels / 1e6:.1f} megapixels in all, {jobs} usable cores", flush=True)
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
    ours = rows[0]["images_per_s"]
    print(f"\n| run | seconds | images/s | {rows[0]['name']} vs this | target |")
    print("|---|---:|---:|---:|---:|")
    for r in rows:
        r["ours_vs_this"] = ours / r["images_per_s"]
        target = TARGETS.get(r["name"])
        r["target"] = target
        print(f"| {r['name']} | {r['seconds']:.2f} | {r['images_per_s']:.1f} | {r['ours_vs_this']:.2f}x | "
              f"{'>= %gx' % target if target else ''} |")
    if args.json:
        Path(args.json).write_text(json.dumps({"images": args.images, "jobs": jobs, "rows": rows}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
