"""fork() while other threads of the process run the engine.

The child has only the thread that forked: every lock that another thread might
hold at that moment (the storage pool's, the kept threads') must be free in the
child, or the child's first engine call waits for ever. Two threads run the
engine on images whose storage comes from the pool while the main thread forks
2,000 times (or for five minutes); each child runs the engine once and exits,
and no child may take longer than a generous deadline.
"""
import json
import textwrap

import child_script

# The sanitizer build's process is several times larger (its quarantine) and
# slower: there the row checks the native code of fork in fewer forks.
FORKS = 200 if child_script.child_runner.sanitized() else 2000
# On two cores shared with another suite, 2,000 forks ran for more than half an
# hour: the forks stop after this long, and a slower machine makes fewer of them
# (each still held to the deadline below).
FORKING_SECONDS = 300.0
CHILD_DEADLINE = 30.0  # seconds; a child that takes longer is counted as hung

PROGRAM = textwrap.dedent("""
    import json, os, select, sys, threading, time, warnings
    import numpy as np
    import sarnovix

    # CPython 3.12 and later warn that a fork with threads running may deadlock:
    # that is what this program tries.
    warnings.simplefilter("ignore", DeprecationWarning)
    forks, forking_seconds, deadline = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    from sarnovix import _engine
    import _sarnovix as sx

    # The smallest images whose maps come from the storage pool, so that the
    # threads spend as much of their time as they can in the pool.
    small = sx.from_list((np.arange(72 * 520) % 251).astype(np.float32).reshape(72, 520))
    pixels = (np.arange(256 * 512) % 251).astype(np.uint8).reshape(256, 512)
    reference = sarnovix.edges(pixels, threads=2)
    running = True

    def engine_loop():
        while running:
            _engine.detect(small, 1, 20.0, 40.0, "nms", 1)

    workers = [threading.Thread(target=engine_loop) for _ in range(2)]
    for worker in workers:
        worker.start()
    outcome = {"hung": 0, "failed": 0, "forks": 0}
    stop_at = time.monotonic() + forking_seconds
    while outcome["forks"] < forks and time.monotonic() < stop_at:
        outcome["forks"] += 1
        pid = os.fork()
        if pid == 0:
            try:
                same = (sarnovix.edges(pixels, threads=2) == reference).all()
            except BaseException:
                same = False
            os._exit(0 if same else 3)
        child = os.pidfd_open(pid)
        if not select.select([child], [], [], deadline)[0]:
            os.kill(pid, 9)
            outcome["hung"] += 1
        os.close(child)
        status = os.waitpid(pid, 0)[1]
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0:
            outcome["failed"] += 1
    running = False
    for worker in workers:
        worker.join()
    print(json.dumps(outcome))
""")


def test_forks_while_two_threads_run_the_engine():
    ended = child_script.run(PROGRAM, args=(str(FORKS), str(FORKING_SECONDS), str(CHILD_DEADLINE)), timeout=1800.0)
    assert not ended.hung, "the forking process did not finish within 1800 s"
    assert ended.returncode == 0, ended.stderr
    outcome = json.loads(ended.stdout)
    assert (outcome["hung"], outcome["failed"]) == (0, 0), outcome
    assert outcome["forks"] >= 1
