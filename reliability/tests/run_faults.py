"""Runs that meet a fault: the command line and sarnovix.batch on real files, with
real worker processes, real signals, links and FIFOs at output paths, a full
disk and file names that are not UTF-8. Rows for child_runner.py (see
test_run_faults.py), in the form of the hostile-input table.

Each scenario builds its files in a folder of its own, runs `python -m
sarnovix` as a process of its own session (so that every process it starts
can be found, and killed should the row fail), injects its fault once the run
is at work, and returns OK or a sentence saying what went wrong. Every command
runs under an address-space limit (not under AddressSanitizer, which reserves
terabytes), and a command that has not ended within HANG_SECONDS is killed and
fails its row.
"""
import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _sarnovix as sx
import child_runner
from hostile_cases import Case, Files, rows  # noqa: F401 (Files: the child runner's scratch folders)
from sarnovix import _codecs

OK = "as expected"
HANG_SECONDS = 90  # a command still running after this long hangs, on any machine
COMMAND_ADDRESS_SPACE = 4 << 30
ROOT = Path(__file__).resolve().parents[2]
COINS = ROOT / "data" / "coins.png"
FILES_IN_A_RUN = 16


def as_expected(result):
    return result == OK


# --- processes --------------------------------------------------------------------------------------

def _limits():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a worker that aborts leaves no core file
    if not child_runner.sanitized():
        resource.setrlimit(resource.RLIMIT_AS, (COMMAND_ADDRESS_SPACE, COMMAND_ADDRESS_SPACE))


def start(*args, script=None, cwd=None, file_size_limit=None):
    """`python -m sarnovix ARGS` (or python SCRIPT ARGS) in a session of its own; arguments may be bytes.
    With file_size_limit, no file it writes may grow beyond that many bytes."""
    command = [sys.executable, *([script] if script else ["-m", "sarnovix"]), *args]
    if script is None:  # no progress lines: the rows read standard error whole, and a slow build is slow
        command += ["--progress-interval", "1e9"]

    def limits():
        _limits()
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, cwd=cwd, preexec_fn=limits)


def _live_processes(field, value):
    """Processes that have not exited whose /proc/<pid>/stat field `field` (after
    the command name: 1 the parent, 2 the process group) is `value`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = Path("/proc", entry, "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[field]) == value and fields[0] not in "ZX":
                found.append(int(entry))
    return found


def live_in_group(group):
    """Processes of a process group that have not exited."""
    return _live_processes(2, group)


def children(pid):
    return _live_processes(1, pid)


def first_map_written(out):
    """Whether a map is in the folder `out`: a name not hidden, as the writer's
    temporary files and the planner's probe of the folder are."""
    return out.exists() and any(not p.name.startswith(".") for p in out.iterdir())


def wait_for(condition, seconds=HANG_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Orphans(Exception):
    """Processes of the command's session were still running after it ended."""


def finish(proc):
    """(exit status, stdout, stderr as bytes), or None when it hung (it is killed then).
    Raises Orphans when a process it started outlives it. No process of its session
    outlives this."""
    try:
        out, err = proc.communicate(timeout=HANG_SECONDS)
        if not wait_for(lambda: not live_in_group(proc.pid), 30):
            raise Orphans(f"processes {live_in_group(proc.pid)} outlived the command")
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        return None
    finally:
        if live_in_group(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
        if proc.returncode is None:
            proc.kill()
            proc.communicate()


# --- files ------------------------------------------------------------------------------------------

_BIG_PNG = None


def big_png():
    """A PNG of coins tiled 8 x 8 (2424 x 3072): some tenths of a second of work each."""
    global _BIG_PNG
    if _BIG_PNG is None:
        tile = np.tile(np.asarray(sx.imread(str(COINS))).astype(np.uint8), (8, 8))
        _BIG_PNG = _codecs.encode(tile.tobytes(), tile.shape[0], tile.shape[1], ".png")
    return _BIG_PNG


def scratch(files, name):
    folder = Path(files.folder) / name
    if folder.exists():
        shutil.rmtree(folder)
    (folder / "in").mkdir(parents=True)
    return folder


def many_inputs(folder, count=FILES_IN_A_RUN):
    for i in range(count):
        (folder / "in" / f"p{i:02}.png").write_bytes(big_png())
    return [folder / "in" / f"p{i:02}.png" for i in range(count)]


def decodes(path, shape=(2418, 3066)):
    try:
        return tuple(sx.imread(os.fsencode(path)).dims) == shape
    except RuntimeError:
        return False


def leftovers(folder):
    """Temporary files (.*.part) left in a folder."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith(".") and p.name.endswith(".part"))


def text(data):
    return data.decode(errors="replace")


# --- scenarios --------------------------------------------------------------------------------------

def run_under_way(files, name, count=FILES_IN_A_RUN, options=()):
    """A folder run of `count` inputs on two workers, once its first map is
    written (or it has ended). Gives the inputs, the output folder and the process."""
    folder = scratch(files, name)
    inputs = many_inputs(folder, count)
    out = folder / "out"
    proc = start(folder / "in", "-d", out, "-j", "2", *options)
    wait_for(lambda: first_map_written(out) or proc.poll() is not None)
    return inputs, out, proc


# A stopped worker is killed after this long on one file: far more than a file takes
# here, sanitizer builds included.
STOPPED_WORKER_SECONDS = 30


def dead_worker(files, signo):
    """A worker is killed with `signo` once the run has written its first file (SIGABRT
    as a library's failed assertion aborts the process it runs in); or stopped with
    SIGSTOP, when the run kills it once it has had the file for --file-timeout."""
    stopped = signo == signal.SIGSTOP
    inputs, out, proc = run_under_way(files, f"dead-{signo}",
                                      options=("--file-timeout", str(STOPPED_WORKER_SECONDS)) if stopped else ())
    workers = children(proc.pid)
    if proc.poll() is not None or not workers:
        finish(proc)
        return "the run ended before a worker could be killed"
    os.kill(workers[0], signo)
    done = finish(proc)
    if done is None:
        return f"the run did not end within {HANG_SECONDS} s after a worker was killed"
    code, stdout, stderr = done
    lines = text(stderr).splitlines()
    reason = (f"no result after {STOPPED_WORKER_SECONDS} s: its worker was stopped" if stopped
              else f"worker died: signal {signo} ({signal.Signals(signo).name})")
    if code != 1 or len(lines) != 1 or not lines[0].endswith(reason):
        return f"exit status {code}, standard error {lines!r}; expected one line ending {reason!r}"
    lost = Path(lines[0].split(": ")[2]).name
    written = sorted(p.name for p in out.iterdir())
    wanted = sorted(p.name for p in inputs if p.name != lost)
    # The lost one too, should the worker have died between its rename and its answer.
    if [name for name in written if name != lost] != wanted:
        return f"written {written}, expected every file but the lost one {lost}"
    if not all(decodes(out / name) for name in written):
        return "an output does not decode"
    if not text(stdout).startswith(f"{len(inputs)} files, 1 failed, "):
        return f"summary {text(stdout)!r}"
    return OK


def stopped_by_signal(files, signo):
    """The command gets `signo` (from outside, as `kill PID` sends it) mid-run."""
    _, out, proc = run_under_way(files, f"stopped-{signo}")
    if proc.poll() is not None:
        finish(proc)
        return "the run ended before the signal"
    os.kill(proc.pid, signo)
    done = finish(proc)
    if done is None:
        return f"the run did not end within {HANG_SECONDS} s after the signal"
    code, _, stderr = done
    if code != 128 + signo:
        return f"exit status {code}, expected {128 + signo}; standard error {text(stderr)[-500:]!r}"
    said = "sarnovix: interrupted" if signo == signal.SIGINT else f"sarnovix: stopped by {signal.Signals(signo).name}"
    if text(stderr).splitlines() != [said]:
        return f"standard error {text(stderr)[-500:]!r}"
    written = sorted(out.iterdir())
    if leftovers(out) or not all(decodes(p) for p in written):
        return f"partial files left: {leftovers(out)}"
    return OK


def killed_outright(files):
    """The command itself is killed (SIGKILL) mid-run: its workers die with it at once."""
    _, out, proc = run_under_way(files, "killed")
    if proc.poll() is not None:
        finish(proc)
        return "the run ended before the signal"
    os.kill(proc.pid, signal.SIGKILL)
    try:
        finish(proc)
    except Orphans as e:
        return str(e)
    return OK


def stopped_in_a_single_image(files, signo):
    """`signo` while one large image is in the engine: no file, nothing half written."""
    folder = scratch(files, f"single-{signo}")
    tile = np.tile(np.asarray(sx.imread(str(COINS))).astype(np.uint8), (16, 16))
    image = folder / "in" / "huge.png"
    image.write_bytes(_codecs.encode(tile.tobytes(), tile.shape[0], tile.shape[1], ".png"))
    proc = start(image, "-o", folder / "huge-edges.png", "--threads", "2", "--blur", "30")
    proc.stdout.readline()  # "image ..." once the image has been read
    os.kill(proc.pid, signo)
    done = finish(proc)
    if done is None:
        return f"the command did not end within {HANG_SECONDS} s after the signal"
    code, _, stderr = done
    if code != 128 + signo or text(stderr).splitlines() != [f"sarnovix: stopped by {signal.Signals(signo).name}"]:
        return f"exit status {code}, standard error {text(stderr)[-500:]!r}"
    if sorted(p.name for p in folder.iterdir()) != ["in"]:
        return f"files left: {sorted(p.name for p in folder.iterdir())}"
    return OK


def special_output(files, kind, option):
    """A FIFO or a device at the output path: refused in one line, nothing read."""
    folder = scratch(files, f"special-{kind}{option}")
    image = folder / "in" / "coins.png"
    image.write_bytes(COINS.read_bytes())
    out = folder / "out"
    out.mkdir()
    target = out / "coins.png"
    if kind == "fifo":
        os.mkfifo(target)
    else:
        try:  # a device node named as an image
            os.mknod(target, stat.S_IFCHR | 0o666, os.makedev(1, 7))  # /dev/full's
        except PermissionError:
            target = Path("/dev/full")
    (folder / "in" / "other.png").write_bytes(COINS.read_bytes())  # a folder of two: a batch run
    proc = start(image, "-o", target) if option == "-o" else start(folder / "in", "-d", out)
    done = finish(proc)
    if done is None:
        return f"the command did not end within {HANG_SECONDS} s"
    code, stdout, stderr = done
    lines = text(stderr).splitlines()
    reason = "it is a FIFO (named pipe)" if kind == "fifo" else "it is a device"
    if code != 1 or len(lines) != 1 or not lines[0].endswith(reason) or stdout:
        return f"exit status {code}, standard error {lines!r}, standard output {text(stdout)!r}"
    return OK


def planted_at_free_outputs(inputs, out, plant):
    """plant(path) at the output path of each input not yet written there;
    gives the names planted."""
    planted = []
    for p in inputs:
        try:
            plant(out / p.name)
            planted.append(p.name)
        except FileExistsError:
            pass
    return planted


def fifo_swapped_in(files):
    """FIFOs appear at the outputs not yet written, mid-run: each such file fails in one
    line and is left as it is; the run ends."""
    inputs, out, proc = run_under_way(files, "fifo-swapped", 8)
    fifos = planted_at_free_outputs(inputs, out, os.mkfifo)
    done = finish(proc)
    if done is None:
        return f"the run did not end within {HANG_SECONDS} s"
    code, _, stderr = done
    lines = text(stderr).splitlines()
    refused = sorted(Path(line.split("'")[1]).name for line in lines if line.endswith("it is a FIFO (named pipe)"))
    # A worker that looked at the path before the FIFO came replaces it with the map.
    replaced = sorted(name for name in fifos if not stat.S_ISFIFO(os.lstat(out / name).st_mode))
    if not refused:
        return f"no FIFO was refused (made {fifos}, replaced {replaced})"
    if code != 1 or len(lines) != len(refused) or refused != sorted(set(fifos) - set(replaced)):
        return f"exit status {code}, FIFOs {fifos}, replaced {replaced}, standard error {lines!r}"
    if not all(decodes(out / name) for name in replaced):
        return "a FIFO was replaced by something else than its map"
    return OK if not leftovers(out) else f"partial files left: {leftovers(out)}"


def links_at_outputs(files):
    """Symbolic links at outputs not yet written, made mid-run and pointing at an input,
    and a dangling one made before: each is replaced by its map, nothing is written
    through it."""
    folder = scratch(files, "links")
    inputs = many_inputs(folder)
    victim = inputs[0]
    out = folder / "out"
    out.mkdir()
    dangling = out / f"{inputs[-1].stem}.png"
    dangling.symlink_to(folder / "nowhere.png")
    proc = start(folder / "in", "-d", out, "-j", "2")
    wait_for(lambda: any(p.is_file() and not p.is_symlink() for p in out.iterdir()) or proc.poll() is not None)
    linked = planted_at_free_outputs(inputs, out, lambda path: path.symlink_to(victim))
    done = finish(proc)
    if done is None:
        return f"the run did not end within {HANG_SECONDS} s"
    code, _, stderr = done
    if victim.read_bytes() != big_png():
        return f"the input {victim.name} was overwritten through a link"
    if (folder / "nowhere.png").exists():
        return "the dangling link was followed"
    if code != 0:
        return f"exit status {code}, standard error {text(stderr)[-500:]!r}"
    if not linked:
        return "every output was written before a link could be made"
    bad = [p.name for p in out.iterdir() if p.is_symlink() or not decodes(p)]
    return f"not replaced by their maps: {bad}" if bad else OK


def full_disk(files):
    """The output folder is a 256 KiB tmpfs, full once an earlier map is in it: the
    new map cannot be written, the earlier one stays as it was, and no partial file is
    left. The scenario runs in a mount namespace of its own (unshare); where no such
    namespace can be made, the command's file size limit (RLIMIT_FSIZE) stands in for
    the full disk."""
    folder = scratch(files, "full-disk")
    (folder / "in" / "coins.png").write_bytes(COINS.read_bytes())
    command = ["unshare", "--user", "--map-root-user", "--mount", sys.executable, os.path.abspath(__file__),
               "full-disk", str(folder)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=HANG_SECONDS * 2)
    except subprocess.TimeoutExpired:
        return "the scenario did not end"
    except FileNotFoundError:
        done = None
    if done is None or done.returncode == 125 or "unshare failed" in done.stderr:
        return _failed_write(folder, folder / "out", "File too large", file_size_limit=4096)
    lines = done.stdout.strip().splitlines()
    return lines[-1] if lines else f"the scenario failed: {done.stderr[-1000:]}"


def _full_disk_in_namespace(folder):
    disk = Path(folder) / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "sarnovix-full", str(disk)], check=True)

    def fill():
        filler = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, bytes(4096)):
                pass
        except OSError:  # the disk is full
            pass
        finally:
            os.close(filler)
    return _failed_write(folder, disk, "No space left on device", before_second=fill)


def _failed_write(folder, disk, reason, *, before_second=lambda: None, file_size_limit=None):
    """A map written into `disk`, then a second one that cannot be written there."""
    disk.mkdir(exist_ok=True)
    out = disk / "coins.png"
    first = finish(start(Path(folder) / "in" / "coins.png", "-o", out, "-q"))
    if first is None or first[0] != 0:
        return f"the first map was not written: {first}"
    earlier = out.read_bytes()
    before = sorted(p.name for p in disk.iterdir())
    before_second()
    limited = dict(file_size_limit=file_size_limit) if file_size_limit else {}
    second = finish(start(Path(folder) / "in" / "coins.png", "-o", out, "--stage", "sobel", "-q", **limited))
    if second is None:
        return f"the command did not end within {HANG_SECONDS} s"
    code, _, stderr = second
    refusal = f"sarnovix: error: cannot write {str(out)!r}: {reason}"
    if code != 1 or text(stderr).splitlines() != [refusal]:
        return f"exit status {code}, standard error {text(stderr)[-500:]!r}"
    if out.read_bytes() != earlier:
        return "the earlier map was changed"
    names = sorted(p.name for p in disk.iterdir())
    return OK if names == sorted(set(before) | {"filler"} if file_size_limit is None else before) \
        else f"files on the disk: {names}"


NO_GUARD_SCRIPT = """
import json, os, sys, threading
import numpy as np
import sarnovix
from sarnovix import batch

# Forks made while this process runs more than one thread (native threads counted).
forks = []
os.register_at_fork(before=lambda: forks.append(len(os.listdir("/proc/self/task"))))
sarnovix.edges(np.zeros((256, 256), np.uint8), threads=4)  # the engine keeps its threads
results = {}
def work(name, **kwargs):
    results[name] = [r.ok for r in batch.edges(sys.argv[1], output_dir=sys.argv[2] + "-" + name, **kwargs)]
work("main-thread", jobs=2)
thread = threading.Thread(target=work, args=("other-thread",), kwargs={"jobs": 2})
thread.start()
thread.join()
print(json.dumps({"results": results, "threaded_forks": [n for n in forks if n > 1]}))
"""


def script_without_main_guard(files):
    """A script with no `if __name__ == "__main__"` guard calls batch.edges on the main
    thread once the engine has run on threads, and from a thread."""
    folder = scratch(files, "no-guard")
    many_inputs(folder, 4)
    script = folder / "script.py"
    script.write_text(NO_GUARD_SCRIPT)
    done = finish(start(folder / "in", folder / "out", script=str(script), cwd=str(folder)))
    if done is None:
        return f"the script did not end within {HANG_SECONDS} s"
    code, stdout, stderr = done
    try:
        report = json.loads(text(stdout).strip().splitlines()[-1])
    except (ValueError, IndexError):
        return f"exit status {code}, standard error {text(stderr)[-800:]!r}"
    if report["threaded_forks"]:
        return f"forked while {report['threaded_forks']} threads ran"
    if report["results"] != {"main-thread": [True] * 4, "other-thread": [True] * 4} or code != 0 or stderr:
        return f"exit status {code}, results {report['results']}, standard error {text(stderr)[-800:]!r}"
    return OK


def capped_to_cores(files):
    """--jobs and --threads far above the usable cores: capped, each said once."""
    folder = scratch(files, "caps")
    (folder / "in" / "a.png").write_bytes(COINS.read_bytes())
    (folder / "in" / "b.png").write_bytes(COINS.read_bytes())
    cores = len(os.sched_getaffinity(0))
    cores_text = f"{cores} usable core{'s' if cores > 1 else ''}"
    notes = [f"sarnovix: note: --{option} 999 is more than the {cores_text}; using {cores}"
             for option in ("jobs", "threads")]
    many = finish(start(folder / "in", "--jobs", "999", "--threads", "999"))
    one = finish(start(folder / "in" / "a.png", "--threads", "999"))
    if many is None or one is None:
        return "a command did not end"
    if many[0] != 0 or text(many[2]).splitlines() != notes:
        return f"many files: exit status {many[0]}, standard error {text(many[2])!r}"
    if one[0] != 0 or text(one[2]).splitlines() != notes[1:]:
        return f"one file: exit status {one[0]}, standard error {text(one[2])!r}"
    if f"(every stage, {cores} thread" not in text(one[1]):
        return f"one file: {text(one[1])!r}"
    return OK


def names_not_utf8(files):
    """Inputs and outputs whose names are not UTF-8, one file and a folder."""
    folder = scratch(files, "names")
    name = os.fsencode(folder / "in") + b"/caf\xe9.png"
    with open(name, "wb") as f:
        f.write(COINS.read_bytes())
    out = os.fsencode(folder) + b"/edges-\xff.png"
    one = finish(start(name, "-o", out))
    if one is None or one[0] != 0 or b"wrote " + out not in one[1] or one[2]:
        return f"one file: {one}"
    many = finish(start(os.fsencode(folder / "in"), "-d", os.fsencode(folder) + b"/out-\xfe", "-q"))
    if many is None or many[0] != 0 or many[2]:
        return f"a folder: {many}"
    written = os.listdir(os.fsencode(folder) + b"/out-\xfe")
    if written != [b"caf\xe9.png"] or not decodes(os.fsencode(folder) + b"/out-\xfe/caf\xe9.png", (297, 378)):
        return f"a folder wrote {written}"
    if not decodes(out, (297, 378)):
        return "the one file's map does not decode"
    return OK


def array_edges_of_path(kind):
    """sarnovix.edges of a path given as bytes (not UTF-8) or as a path object."""
    def call(sx_module, files):
        import sarnovix

        folder = Path(files.folder) / "paths"
        folder.mkdir(exist_ok=True)
        name = os.fsencode(folder) + b"/caf\xe9.png"
        with open(name, "wb") as f:
            f.write(COINS.read_bytes())
        path = name if kind == "bytes" else Path(os.fsdecode(name))
        return sarnovix.edges, (path,)
    return call


SLOW = dict(seconds=HANG_SECONDS, rss_mb=64)
CASES = []
CASES += rows(
    "python -m sarnovix",
    *[(f"worker-killed-{signal.Signals(s).name}", lambda sx, f, s=s: (dead_worker, (f, s)), dict(check=as_expected))
      for s in (signal.SIGKILL, signal.SIGTERM, signal.SIGABRT)],
    ("worker-stopped-SIGSTOP", lambda sx, f: (dead_worker, (f, signal.SIGSTOP)), dict(check=as_expected)),
    *[(f"{signal.Signals(s).name}-mid-run", lambda sx, f, s=s: (stopped_by_signal, (f, s)), dict(check=as_expected))
      for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)],
    ("SIGKILL-mid-run-leaves-no-worker", lambda sx, f: (killed_outright, (f,)), dict(check=as_expected)),
    ("SIGTERM-in-one-image", lambda sx, f: (stopped_in_a_single_image, (f, signal.SIGTERM)), dict(check=as_expected)),
    ("fifo-at-output-file", lambda sx, f: (special_output, (f, "fifo", "-o")), dict(check=as_expected)),
    ("fifo-in-output-folder", lambda sx, f: (special_output, (f, "fifo", "-d")), dict(check=as_expected)),
    ("device-at-output-file", lambda sx, f: (special_output, (f, "device", "-o")), dict(check=as_expected)),
    ("fifos-made-mid-run", lambda sx, f: (fifo_swapped_in, (f,)), dict(check=as_expected)),
    ("links-at-outputs", lambda sx, f: (links_at_outputs, (f,)), dict(check=as_expected)),
    ("full-disk-keeps-the-earlier-file", lambda sx, f: (full_disk, (f,)), dict(check=as_expected)),
    ("jobs-and-threads-capped", lambda sx, f: (capped_to_cores, (f,)), dict(check=as_expected)),
    ("names-not-utf8", lambda sx, f: (names_not_utf8, (f,)), dict(check=as_expected)),
    **SLOW,
)
CASES += rows(
    "sarnovix.batch.edges",
    ("script-without-main-guard", lambda sx, f: (script_without_main_guard, (f,)), dict(check=as_expected)),
    **SLOW,
)
CASES += rows(
    "sarnovix.edges",
    ("path-bytes-not-utf8", array_edges_of_path("bytes"), dict(check=lambda m: m.shape == (297, 378))),
    ("path-object-not-utf8", array_edges_of_path("path"), dict(check=lambda m: m.shape == (297, 378))),
    seconds=10, rss_mb=64,
)

CASE_BY_ID = {case.id: case for case in CASES}
assert len(CASE_BY_ID) == len(CASES), "case ids must be unique"

if __name__ == "__main__" and sys.argv[1] == "full-disk":
    print(_full_disk_in_namespace(sys.argv[2]))
