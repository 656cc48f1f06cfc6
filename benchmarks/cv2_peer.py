"""The OpenCV side of the benchmark, run in its own process.

The extension links Debian's OpenCV while cv2 from PyPI bundles another copy, so
cv2 is only ever imported here. The process reads one JSON request per line on
standard input and answers each with one JSON line on standard output:

  {"op": "prepare", "source": PATH, "dir": DIR, "sizes": [[W, H], ...]}
      -> {"paths": [...]}: the source read as grayscale, resized to each size
         with cv2.resize and written as PNG
  {"op": "time", "job": NAME, "image": PATH, "reps": N, "warmup": N, "threads": T}
      -> {"times": [seconds, ...], "threads": N}: one time.perf_counter() span per
         repetition, with cv2.setNumThreads(T) (1 unless given; 0 for OpenCV's
         default), and the number of threads OpenCV ran them with
  {"op": "scaled", "source": PATH, "size": [W, H], "out": PATH}
      -> {"path": PATH}: the source read as grayscale, resized to the size with
         INTER_CUBIC and saved with numpy.save (uint8)
  {"op": "canny_array", "image": PATH, "reps": N, "warmup": N, "threads": T}
      -> {"times": [...]}: the canny job on a numpy.save file
  {"op": "first_call", "image": PATH, "warm": N}
      -> {"first": seconds, "warm": [seconds, ...]}: the canny job in a fresh
         process, its first call and then N more
"""
import json
import subprocess
import sys
import time

import cv2
import numpy as np

DEFAULT_THREADS = cv2.getNumThreads()
cv2.setNumThreads(1)

# The blur weights divided by 159 in single precision, as the extension applies them.
GAUSS_5X5 = np.array(
    [[2, 4, 5, 4, 2], [4, 9, 12, 9, 4], [5, 12, 15, 12, 5], [4, 9, 12, 9, 4], [2, 4, 5, 4, 2]],
    dtype=np.float32,
) / np.float32(159.0)


def sobel_magnitude(image):
    dx = cv2.Sobel(image, cv2.CV_32F, 1, 0, ksize=3)
    dy = cv2.Sobel(image, cv2.CV_32F, 0, 1, ksize=3)
    magnitude = cv2.magnitude(dx, dy)
    return cv2.multiply(magnitude, float(np.float32(255.0) / magnitude.max()))


def canny(gray):
    return cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 1.4), 20, 40)


def read_float(path):
    return cv2.imread(path, cv2.IMREAD_GRAYSCALE).astype(np.float32)


class Images:
    def __init__(self):
        self._gray = {}

    def gray(self, path):
        if path not in self._gray:
            self._gray[path] = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        return self._gray[path]

    def job(self, name, path):
        if name == "filter2d":
            image = self.gray(path).astype(np.float32)
            return lambda: cv2.filter2D(image, -1, GAUSS_5X5)
        if name == "sobel":
            image = self.gray(path).astype(np.float32)
            return lambda: sobel_magnitude(image)
        if name == "canny":
            gray = self.gray(path)
            return lambda: canny(gray)
        if name == "imread":
            return lambda: read_float(path)
        raise ValueError(f"unknown job {name!r}")


def prepare(request):
    source = cv2.imread(request["source"], cv2.IMREAD_GRAYSCALE)
    if source is None:
        raise ValueError(f"cannot read {request['source']}")
    paths = []
    for width, height in request["sizes"]:
        path = f"{request['dir']}/coins_{width}x{height}.png"
        if not cv2.imwrite(path, cv2.resize(source, (width, height))):
            raise ValueError(f"cannot write {path}")
        paths.append(path)
    return {"paths": paths}


def scaled(request):
    source = cv2.imread(request["source"], cv2.IMREAD_GRAYSCALE)
    if source is None:
        raise ValueError(f"cannot read {request['source']}")
    width, height = request["size"]
    np.save(request["out"], cv2.resize(source, (width, height), interpolation=cv2.INTER_CUBIC))
    return {"path": request["out"]}


def set_threads(request):
    threads = request.get("threads", 1)
    cv2.setNumThreads(DEFAULT_THREADS if threads == 0 else threads)


def time_job(run, reps, warmup):
    for _ in range(warmup):
        run()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return times


FIRST_CALL = """
import sys, time, json
import cv2, numpy as np
cv2.setNumThreads(1)
gray = np.load(sys.argv[1])
def run():
    return cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 1.4), 20, 40)
start = time.perf_counter(); run(); first = time.perf_counter() - start
warm = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter(); run(); warm.append(time.perf_counter() - start)
print(json.dumps({"first": first, "warm": warm}))
"""


def main():
    images = Images()
    for line in sys.stdin:
        request = json.loads(line)
        if request["op"] == "prepare":
            answer = prepare(request)
        elif request["op"] == "time":
            run = images.job(request["job"], request["image"])
            set_threads(request)
            answer = {"times": time_job(run, request["reps"], request["warmup"]), "threads": cv2.getNumThreads()}
            cv2.setNumThreads(1)
        elif request["op"] == "scaled":
            answer = scaled(request)
        elif request["op"] == "canny_array":
            gray = np.load(request["image"])
            set_threads(request)
            answer = {"times": time_job(lambda: canny(gray), request["reps"], request["warmup"])}
            cv2.setNumThreads(1)
        elif request["op"] == "first_call":
            done = subprocess.run([sys.executable, "-c", FIRST_CALL, request["image"], str(request["warm"])],
                                  check=True, capture_output=True, text=True)
            answer = json.loads(done.stdout)
        else:
            raise ValueError(f"unknown request {request!r}")
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
