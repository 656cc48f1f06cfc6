"""Runs rows of the hostile-input table in a child interpreter.

The parent starts a child with the ids of the rows to run; the child runs them
one after another and reports each on a pipe of its own (the module writes to
standard output itself). A row whose call crashes the child, or does not finish
in time, is reported as such, and the rows after it go to a new child. So a
crash or a hang fails one row instead of the test run.
"""
import json
import os
import resource
import select
import subprocess
import sys
import tempfile
import time

from reliability import interrupt_timing

ADDRESS_SPACE_LIMIT = 4 << 30  # bytes; for rows that must meet a failing allocation


def sanitized():
    """True when the module under test carries AddressSanitizer (the sanitizer build)."""
    return os.environ.get("SARNOVIX_SANITIZED") == "1"


def run_rows(ids, folder, *, limit_address_space=False, timeout_of=lambda row_id: 30.0, table="hostile_cases"):
    """Outcome dictionaries by row id, plus "__exit__": the exit statuses of the children
    that ran to the end (a sanitizer's leak report at exit shows there). `table` is the
    module of the rows (its CASE_BY_ID and Files)."""
    outcomes = {"__exit__": []}
    pending = list(ids)
    while pending:
        read_fd, write_fd = os.pipe()
        with tempfile.TemporaryFile() as stderr:
            child = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), folder, str(write_fd),
                 "1" if limit_address_space else "0", table, *pending],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
            os.close(write_fd)
            with os.fdopen(read_fd, "r") as reports:
                pending, completed = _collect(child, reports, pending, outcomes, timeout_of, stderr)
            if completed:
                outcomes["__exit__"].append(child.wait())
    return outcomes


def _collect(child, reports, pending, outcomes, timeout_of, stderr):
    """Reads the child's reports. Returns the rows still to run after a crash or a hang,
    and whether the child ran every row."""
    current = None
    deadline = None
    buffer = ""
    while True:
        wait = None if deadline is None else max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([reports], [], [], wait)
        if not ready:
            child.kill()
            child.wait()
            outcomes[current] = {"failure": f"did not finish within {timeout_of(current):.0f} s"}
            return pending[pending.index(current) + 1:], False
        data = os.read(reports.fileno(), 65536).decode()
        if not data:
            break
        buffer += data
        while "\n" in buffer:
            line, buffer = buffer.split("\n", 1)
            report = json.loads(line)
            if "start" in report:
                current = report["start"]
                deadline = time.monotonic() + timeout_of(current)
            else:
                outcomes[report["id"]] = report
                current = deadline = None
    code = child.wait()
    if current is None:
        return [], True
    stderr.seek(0)
    tail = stderr.read().decode(errors="replace")[-4000:]
    outcomes[current] = {"failure": f"the child died (exit status {code}) in this row:\n{tail}"}
    return pending[pending.index(current) + 1:], False


# --- the child -----------------------------------------------------------------------------------

def _resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def _render(value):
    try:
        return repr(value)
    except BaseException as error:  # an argument that cannot render is compared by its failure
        return f"<repr failed: {type(error).__name__}>"


def _run_row(sx, files, row):
    try:
        built = row.call(sx, files)
    except BaseException as error:  # a name missing from the module, say: the row fails
        return {"id": row.id, "failure": f"the call could not be built: {type(error).__name__}: {error}"}
    function, args = built[0], built[1]
    kwargs = built[2] if len(built) > 2 else {}
    inputs = list(args) + list(kwargs.values())
    before = [_render(v) for v in inputs]
    resident = _resident_mb()
    start = interrupt_timing.moment()
    report = {"id": row.id}
    try:
        value = function(*args, **kwargs)
        report["returned"] = True
    except BaseException as error:
        report["returned"] = False
        report["type"] = type(error).__name__
        report["message"] = str(error)
    # The bounds are the call's own; the check below may import what it needs.
    # The time is the call's own too: what its thread waited for a processor on a
    # loaded machine does not count.
    report["seconds"] = interrupt_timing.latency(start, interrupt_timing.moment())
    report["resident_growth_mb"] = _resident_mb() - resident
    if report["returned"]:
        try:
            report["checked"] = None if row.check is None else bool(row.check(value))
        except BaseException as error:
            report["checked"] = f"the check raised {type(error).__name__}: {error}"
        report["value"] = _render(value)[:300]
    report["inputs_unchanged"] = [_render(v) for v in inputs] == before
    return report


def _child_main(folder, fd, limit, table, ids):
    reports = os.fdopen(int(fd), "w", buffering=1)
    if limit == "1":
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    import importlib

    import _sarnovix as sx
    cases = importlib.import_module(table)

    files = cases.Files(folder)
    for row_id in ids:
        reports.write(json.dumps({"start": row_id}) + "\n")
        reports.write(json.dumps(_run_row(sx, files, cases.CASE_BY_ID[row_id])) + "\n")


if __name__ == "__main__":
    _child_main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
