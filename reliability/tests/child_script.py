"""A Python program run in a child interpreter with time and memory bounds.

For behaviour that only a whole process shows: how it exits, what fork() leaves
in a child, what happens as a module loads. The child sees the module under test
and the source tree as this process does (PYTHONPATH), with the extra
environment given; its address space is bounded (not under AddressSanitizer,
whose shadow memory needs more than any such bound), and it is killed once it
runs past its deadline, which is generous: a hang fails the row, not a slow
machine.
"""
import os
import resource
import subprocess
import sys
from dataclasses import dataclass

import child_runner

ADDRESS_SPACE_LIMIT = child_runner.ADDRESS_SPACE_LIMIT


@dataclass
class Finished:
    returncode: int  # None when the child was killed at its deadline
    stdout: str
    stderr: str

    @property
    def hung(self):
        return self.returncode is None


def _bounded(address_space):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return limit


def run(source=None, *, module=None, args=(), env=None, timeout=60.0, address_space=ADDRESS_SPACE_LIMIT,
        executable=None):
    """Runs `source` as a program (python -c), or the module `module` (python -m),
    with the arguments `args`, and returns how it ended. In `env`, None unsets a variable."""
    environment = dict(os.environ)
    # The child imports the helpers of these tests as they do, and the tree's packages.
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    environment["PYTHONPATH"] = os.pathsep.join(
        [here, root] + ([environment["PYTHONPATH"]] if environment.get("PYTHONPATH") else []))
    environment.update(env or {})
    for name, value in list(environment.items()):
        if value is None:
            del environment[name]
    limit = None if child_runner.sanitized() or address_space is None else _bounded(address_space)
    program = ["-m", module] if module is not None else ["-c", source]
    child = subprocess.Popen([executable or sys.executable, *program, *args], env=environment,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=limit, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
        return Finished(child.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, 9)
        out, err = child.communicate()
        return Finished(None, out.decode(errors="replace"), err.decode(errors="replace"))
