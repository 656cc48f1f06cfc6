"""The processor cores this process may run on."""
import os


def usable_cores() -> int:
    """The cores of the process's affinity mask (as taskset or a container sets it)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
