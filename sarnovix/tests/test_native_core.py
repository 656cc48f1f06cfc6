"""The native modules run on one copy of the core library, found beside the package's modules."""
import os
import pathlib
import subprocess

import _sarnovix
import sarnovix._codecs
import sarnovix._engine

MODULES = (_sarnovix, sarnovix._engine, sarnovix._codecs)


def mapped_core_libraries():
    """The real paths of every libsarnovix_core.so mapped into this process."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[5].endswith("/libsarnovix_core.so"):
                paths.add(os.path.realpath(fields[5]))
    return paths


def test_the_process_maps_one_core_library_in_the_package_folder():
    cores = mapped_core_libraries()
    assert len(cores) == 1, cores
    core = pathlib.Path(cores.pop())
    assert core.parent == pathlib.Path(sarnovix._engine.__file__).resolve().parent


def test_every_module_loads_that_core_library():
    (core,) = mapped_core_libraries()
    for module in MODULES:
        listing = subprocess.run(["ldd", module.__file__], capture_output=True, text=True, check=True).stdout
        loaded = [line.split("=>")[1].split()[0] for line in listing.splitlines()
                  if line.strip().startswith("libsarnovix_core.so =>")]
        assert [os.path.realpath(path) for path in loaded] == [core], (module.__name__, listing)
