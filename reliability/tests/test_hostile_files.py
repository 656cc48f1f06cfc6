"""Hostile image files read in child processes: no descriptor or heap kept by
failing reads, bombs refused with a small peak, DICOM files made by pydicom."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _sarnovix as sx
import child_runner
import hostile_files as hf
from image_io.tests import png_files

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(script, folder, timeout=120):
    """Runs `script` in a fresh interpreter (with this folder on its path) and
    returns the JSON it prints last."""
    path = [HERE] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), folder],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(path)},
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def write_failing_files(folder):
    whole = png_files.gray_png([[v % 256 for v in range(64)]] * 64)
    files = {
        "short.hdr": hf.truncated_hdr(),
        "short.dcm": hf.dicom_8bit(300, 300, b"\x07\x09"),
        "half.png": whole[:len(whole) // 2],
        "bomb.j2k": hf.j2k_bomb(32768, 32768, 3),
        "bomb.bmp": hf.rle8_bmp_bomb(32768, 32768),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    os.mkfifo(os.path.join(folder, "fifo.png"))
    return sorted(files) + ["fifo.png", "missing.png"]


@pytest.mark.skipif(child_runner.sanitized(), reason="heap figures are AddressSanitizer's own there")
def test_failing_reads_keep_no_descriptor_and_no_heap(tmp_path):
    names = write_failing_files(str(tmp_path))
    result = run_child("""
        import ctypes, json, os, resource, sys
        import _sarnovix as sx

        class Mallinfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                        "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = Mallinfo2
        def heap():
            info = libc.mallinfo2()
            return info.uordblks + info.hblkhd

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
        folder = sys.argv[1]
        paths = [os.path.join(folder, n) for n in %r]
        def read_all(times):
            messages = set()
            for _ in range(times):
                for p in paths:
                    try:
                        sx.imread(p)
                        messages.add("returned")
                    except RuntimeError as e:
                        messages.add(str(e).split(" pixels")[0])
            return messages
        read_all(20)
        fds, used = len(os.listdir("/proc/self/fd")), heap()
        messages = read_all(1100)
        print(json.dumps({"fds": len(os.listdir("/proc/self/fd")) - fds, "heap": heap() - used,
                          "messages": sorted(messages)}))
    """ % (names,), str(tmp_path))
    assert result["fds"] == 0
    assert result["heap"] < 64 * 1024, f"{result['heap']} bytes of heap kept by {1100 * len(names)} reads"
    assert result["messages"] == ["read_gray: No image data", "read_gray: image of 32768 x 32768"]


@pytest.mark.skipif(child_runner.sanitized(), reason="AddressSanitizer reserves terabytes of address space")
def test_bombs_are_refused_quickly_with_a_small_peak(tmp_path):
    bombs = {
        "j2k-3.j2k": hf.j2k_bomb(32768, 32768, 3),
        "j2k-1.j2k": hf.j2k_bomb(32768, 32768, 1),
        "rle8.bmp": hf.rle8_bmp_bomb(32768, 32768),
        "bomb.dcm": hf.dicom_bomb(32768, 32768),
        "bit.png": hf.one_bit_png_bomb(32768, 32768),
    }
    for name, data in bombs.items():
        (tmp_path / name).write_bytes(data)
    result = run_child("""
        import json, os, resource, sys, time
        import _sarnovix as sx
        limit = 1 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        out = {}
        for name in sorted(os.listdir(sys.argv[1])):
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            start = time.process_time()  # the work done, which the machine's load leaves alone
            try:
                sx.imread(os.path.join(sys.argv[1], name))
                outcome = "returned"
            except (RuntimeError, MemoryError) as e:
                outcome = type(e).__name__ + ": " + str(e)
            out[name] = [outcome, time.process_time() - start,
                         resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak]
        print(json.dumps(out))
    """, str(tmp_path))
    assert sorted(result) == sorted(bombs)
    for name, (outcome, seconds, peak_kib) in result.items():
        assert outcome.startswith("RuntimeError: read_gray: image of 32768 x 32768 pixels exceeds the pixel budget"), \
            (name, outcome)
        assert seconds < 0.5, (name, seconds)  # processor time: far less than decoding the pixels takes
        assert peak_kib < 16 * 1024, (name, peak_kib)


def test_dicom_made_by_pydicom_reads_its_pixels(tmp_path):
    pixels = bytes(range(0, 240, 20))
    path = tmp_path / "small.dcm"
    path.write_bytes(hf.dicom_8bit(3, 4, pixels))
    t = sx.imread(str(path))
    assert t.dims == [3, 4]
    assert [t.get(i, j) for i in range(3) for j in range(4)] == [float(v) for v in pixels]


@pytest.mark.parametrize("frames, pixel_bytes", [(None, 299 * 300), (2, 300 * 300), ("1", 0)])
def test_dicom_whose_pixel_data_the_decoder_would_misread_is_refused(tmp_path, frames, pixel_bytes):
    path = tmp_path / "bad.dcm"
    path.write_bytes(hf.dicom_8bit(300, 300, bytes(pixel_bytes), frames=frames))
    with pytest.raises(RuntimeError, match=r"^read_gray: No image data$"):
        sx.imread(str(path))
