"""Ctrl-C sent from outside a process, at a moment fixed by what the interrupted
thread is doing rather than by the clock, and timed without the machine's load.

The kernel counts, for every thread, the nanoseconds it ran on a processor and
the nanoseconds it waited, ready to run, for one
(/proc/<pid>/task/<tid>/schedstat). So another process can tell how far a call
has got (it has run for so much processor time since it started), or that it is
waiting (asleep, spending no processor time), whatever the load; and the time
from a signal to its KeyboardInterrupt, less what the thread waited for a
processor meanwhile, is the call's own latency, not the scheduler's. A call
that hands its work to threads of its own waits for theirs to stop, so the wait
taken off is the longest any thread of the process waited meanwhile.

An `Interrupter` runs in the process that sends the signal; the interrupted
thread takes its `moment()` once it has caught KeyboardInterrupt, and `latency`
compares the two. Run as a
program (`python interrupt_timing.py PID MODE AMOUNT`), this file is such a
sender for a process that cannot send to itself because its call holds the
interpreter lock; see `main`.
"""
import os
import select
import signal
import subprocess
import sys
import threading
import time


def thread_times(pid="self", tid=None):
    """(ran, waited): nanoseconds the thread ran on a processor and waited, ready,
    for one. The calling thread by default."""
    path = "/proc/thread-self/schedstat" if pid == "self" and tid is None else f"/proc/{pid}/task/{tid or pid}/schedstat"
    with open(path) as f:
        ran, waited = f.read().split()[:2]
    return int(ran), int(waited)


def process_ran(pid="self"):
    """Nanoseconds all threads of the process now running have run on a processor."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += thread_times(pid, int(tid))[0]
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile
            pass
    return total


def thread_waits(pid="self"):
    """{thread id: nanoseconds it has waited, ready, for a processor} for every
    thread of the process now running."""
    waits = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            waits[int(tid)] = thread_times(pid, int(tid))[1]
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile
            pass
    return waits


def moment():
    """(time.monotonic(), thread_waits()): now, and what each thread of this
    process has waited for a processor."""
    return time.monotonic(), thread_waits()


def latency(sent, caught):
    """Seconds from `sent` (the sender's moment just after the signal, from
    Interrupter.interrupt) to `caught` (the interrupted thread's moment() once it
    caught KeyboardInterrupt), less the longest time a thread of the process
    (the interrupted one or one whose work it waits for) waited for a processor
    in between: what the call itself took to give up."""
    waited = [caught[1][tid] - sent[1][tid] for tid in caught[1].keys() & sent[1].keys()]
    return (caught[0] - sent[0]) - max(waited, default=0) / 1e9


def moment_text(at):
    """A moment as one line of text (for a process that reports it to another)."""
    return f"{at[0]!r} " + ",".join(f"{tid}:{waited}" for tid, waited in at[1].items())


def moment_of_text(text):
    """The moment moment_text wrote."""
    seconds, _, waits = text.strip().partition(" ")
    return float(seconds), {int(tid): int(waited) for tid, waited in (item.split(":") for item in waits.split(",") if item)}


class Interrupter:
    """Watches thread `tid` of process `pid` and sends SIGINT to the process.

    `stopped` is a function of a timeout in seconds that waits up to that long and
    says whether the watched call is over, so that a call which ends first is
    never signalled."""

    POLL_SECONDS = 0.0005

    def __init__(self, pid, tid, stopped):
        self.pid, self.tid, self.stopped = pid, tid, stopped
        self._task = f"/proc/{pid}/task/{tid}"

    def times(self):
        return thread_times(self.pid, self.tid)

    def state(self):
        """The thread's scheduling state letter (R running, S asleep, D in I/O, ...)."""
        with open(self._task + "/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def wait_until_busy(self, ran_at_start, seconds, whole_process=False):
        """Waits until the thread (with `whole_process`, all the process's
        threads together: for a call that hands its work to threads of its own)
        has run `seconds` of processor time since it had run `ran_at_start`
        nanoseconds. False if the call was over first."""
        target = ran_at_start + int(seconds * 1e9)
        while (process_ran(self.pid) if whole_process else self.times()[0]) < target:
            if self.stopped(self.POLL_SECONDS):
                return False
        return True

    def wait_until_asleep(self, window=0.1, every=0.005, busy_share=0.5):
        """Waits until the thread has spent the last `window` seconds (looked at
        every `every` seconds) mostly asleep: the processor time it ran plus the
        time it waited, ready, for a processor grew by less than `busy_share` of
        the wall time. A working thread is running or ready all the time, however
        loaded the machine, while one in a wait of short slices (a window's event
        loop) sleeps most of it; counting the states seen at each look instead
        would miss the wait on a loaded machine, where the thread is often ready
        but not yet running after each slice. False if the call was over first."""
        history = []  # (wall seconds, nanoseconds run or ready)
        while True:
            if self.stopped(every):
                return False
            ran, waited = self.times()
            now = time.monotonic()
            history.append((now, ran + waited))
            while len(history) > 1 and now - history[1][0] >= window:
                history.pop(0)
            start, busy_at_start = history[0]
            if now - start >= window and (ran + waited - busy_at_start) / 1e9 < busy_share * (now - start):
                return True

    def interrupt(self):
        """Sends SIGINT; returns the moment it was sent, for `latency`."""
        os.kill(self.pid, signal.SIGINT)
        sent = time.monotonic()
        return sent, thread_waits(self.pid)


class Sender:
    """The sender program (see `main`), started from the process it will signal,
    for the thread that creates this object. `arm()` just before the call,
    `report()` once it is over: None if no signal was sent, else the moment it
    was sent, for `latency`."""

    def __init__(self, mode="busy", amount=0.02):
        self._mode = mode
        self._process = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(os.getpid()), mode, str(amount)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self._process.stdout.readline() != "ready\n":
            self.close()
            raise RuntimeError("the signal sender did not start")

    def arm(self):
        """Starts the watch: from now on, the calling thread's call is under it."""
        ran = process_ran() if self._mode == "busy-process" else thread_times()[0]
        self._process.stdin.write(f"{threading.get_native_id()} {ran}\n")
        self._process.stdin.flush()

    def report(self):
        self._process.stdin.close()
        line = self._process.stdout.readline()
        if line.strip() in ("", "none"):
            return None
        return moment_of_text(line)

    def close(self):
        self._process.kill()
        self._process.wait()
        self._process.stdin.close()
        self._process.stdout.close()


def _read_line(fd):
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode()


def main(pid, mode, amount):
    """The sender program. It prints "ready", then reads one line from standard
    input, "TID RAN" (the thread that makes the call and its processor time as it
    starts), and waits: with MODE "busy" until that thread has run AMOUNT seconds
    more, with MODE "busy-process" until the whole process has (RAN is then the
    process's), with MODE "asleep" until the thread is asleep in a wait (see
    Interrupter.wait_until_asleep). Then it sends SIGINT and
    prints the moment it was sent (moment_text of Interrupter.interrupt's). If standard input ends or
    gets more first (the call is over), it prints "none" and sends nothing."""
    print("ready", flush=True)
    line = _read_line(0)
    if line is None:
        return
    tid, ran = map(int, line.split())
    interrupter = Interrupter(pid, tid, lambda timeout: bool(select.select([0], [], [], timeout)[0]))
    if mode == "asleep":
        started = interrupter.wait_until_asleep()
    else:
        started = interrupter.wait_until_busy(ran, amount, whole_process=mode == "busy-process")
    if not started:
        print("none", flush=True)
        return
    print(moment_text(interrupter.interrupt()), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]))
