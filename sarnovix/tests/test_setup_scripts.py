"""The interpreters that scripts/setup.sh picks, and the virtual environments it keeps.

scripts/pythons.sh runs here in a bare environment (PATH alone, as `env -i`
leaves it) against stand-in interpreters: small shell scripts that answer the
question the script asks a Python, or fail as a pyenv shim of a version that is
not installed does.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PYTHONS_SH = ROOT / "scripts" / "pythons.sh"
BASH = shutil.which("bash") or "/bin/bash"


def stand_in(path, answer, status=0):
    """An executable at `path` that prints `answer` whatever it is asked, and exits with `status`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\necho '{answer}'\nexit {status}\n")
    path.chmod(0o755)
    return path


def cpython(directory, name, version, status=0):
    return stand_in(directory / name, f"CPython {version} /opt/cpython-{version}", status)


def fake_pyenv(directory, prefixes):
    """A `pyenv` whose `pyenv prefix X.Y` answers with prefixes[X.Y] and fails for any other version."""
    cases = "".join(f'  {version}) echo "{prefix}" ;;\n' for version, prefix in prefixes.items())
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "pyenv"
    path.write_text(f'#!/bin/sh\n[ "$1" = prefix ] || exit 1\ncase "$2" in\n{cases}'
                    f'  *) echo "pyenv: version \'$2\' not installed" >&2; exit 1 ;;\nesac\n')
    path.chmod(0o755)


def chosen(*path_dirs):
    """What `bash scripts/pythons.sh` prints with only `path_dirs` on PATH."""
    r = subprocess.run([BASH, str(PYTHONS_SH)], capture_output=True, text=True, timeout=60,
                       env={"PATH": os.pathsep.join(map(str, path_dirs))})
    return r.returncode, [line.split(" ", 1) for line in r.stdout.splitlines()], r.stderr


def test_the_oldest_and_the_newest_supported_on_path(tmp_path):
    bin_ = tmp_path / "bin"
    for version in ("3.8.18", "3.9.18", "3.11.7", "3.13.0", "3.14.0"):
        cpython(bin_, f"python{version.rsplit('.', 1)[0]}", version)
    status, lines, err = chosen(bin_)
    assert status == 0, err
    assert lines == [["3.9.18", str(bin_ / "python3.9")], ["3.13.0", str(bin_ / "python3.13")]]


def test_interpreters_that_do_not_run_or_are_not_what_they_are_named_are_passed_over(tmp_path):
    bin_ = tmp_path / "bin"
    cpython(bin_, "python3.9", "3.9.18", status=127)  # a shim of a version not installed
    stand_in(bin_ / "python3.10", "PyPy 3.10.14 /opt/pypy")
    cpython(bin_, "python3.11", "3.11.2")
    cpython(bin_, "python3.12", "3.12.1")
    cpython(bin_, "python3.13", "3.12.1")  # says it is another version
    status, lines, err = chosen(bin_)
    assert status == 0, err
    assert lines == [["3.11.2", str(bin_ / "python3.11")], ["3.12.1", str(bin_ / "python3.12")]]


def test_one_supported_interpreter_is_used_alone(tmp_path):
    bin_ = tmp_path / "bin"
    cpython(bin_, "python3.11", "3.11.2")
    cpython(bin_, "python3", "3.11.2")
    status, lines, err = chosen(bin_)
    assert status == 0, err
    assert lines == [["3.11.2", str(bin_ / "python3.11")]]


def test_python3_when_no_versioned_name_is_found(tmp_path):
    bin_ = tmp_path / "bin"
    cpython(bin_, "python3", "3.13.5")
    status, lines, err = chosen(bin_)
    assert status == 0, err
    assert lines == [["3.13.5", str(bin_ / "python3")]]


def test_no_supported_interpreter_fails_and_says_so(tmp_path):
    bin_ = tmp_path / "bin"
    cpython(bin_, "python3", "3.8.18")
    cpython(bin_, "python3.14", "3.14.0")
    status, lines, err = chosen(bin_)
    assert status != 0
    assert lines == []
    assert "no CPython 3.9 to 3.13 found" in err


def test_pyenv_first_then_path_version_by_version(tmp_path):
    bin_ = tmp_path / "bin"
    versions = tmp_path / "pyenv-versions"
    cpython(versions / "3.10.13" / "bin", "python3.10", "3.10.13")
    cpython(versions / "3.12.1" / "bin", "python3.12", "3.12.1")
    # pyenv names a prefix whose interpreter does not run: PATH's 3.9 is not it either way.
    fake_pyenv(bin_, {"3.10": versions / "3.10.13", "3.12": versions / "3.12.1", "3.9": versions / "gone"})
    cpython(bin_, "python3.9", "3.9.18")     # pyenv has no working 3.9: this one
    cpython(bin_, "python3.10", "3.10.99")   # pyenv's 3.10 comes first, but it is not the oldest
    cpython(bin_, "python3.13", "3.13.0")    # pyenv has none: this one
    status, lines, err = chosen(bin_)
    assert status == 0, err
    assert lines == [["3.9.18", str(bin_ / "python3.9")], ["3.13.0", str(bin_ / "python3.13")]]

    (bin_ / "python3.9").unlink()
    (bin_ / "python3.13").unlink()
    status, lines, err = chosen(bin_)
    assert status == 0, err
    assert lines == [["3.10.13", str(versions / "3.10.13" / "bin" / "python3.10")],
                     ["3.12.1", str(versions / "3.12.1" / "bin" / "python3.12")]]


# sarnovix_ensure_venv, with the interpreter that runs this suite.
def ensure_venv(venv, python=sys.executable):
    return subprocess.run([BASH, "-c", 'source "$1"; sarnovix_ensure_venv "$2" "$3"', "ensure", str(PYTHONS_SH), str(venv), str(python)],
                          capture_output=True, text=True, timeout=300,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})


def identity(python):
    r = subprocess.run([str(python), "-c", "import os, platform, sys; print(platform.python_version(), "
                        "os.path.realpath(sys.base_prefix))"], capture_output=True, text=True, timeout=60,
                       env={"PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    return r.stdout


makes_venvs = pytest.mark.skipif(os.environ.get("SARNOVIX_SANITIZED") == "1",
                                     reason="makes virtual environments with an uninstrumented interpreter")


@makes_venvs
def test_a_virtual_environment_whose_python_no_longer_runs_is_made_anew(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /nowhere/bin\n")
    (venv / "bin" / "python").symlink_to("/nowhere/bin/python3.9")
    r = ensure_venv(venv)
    assert r.returncode == 0, r.stderr
    assert "does not run; making it anew" in r.stdout
    assert identity(venv / "bin" / "python") == identity(sys.executable)


@makes_venvs
def test_a_virtual_environment_of_another_interpreter_is_made_anew_and_a_matching_one_kept(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /opt/cpython-3.9.18/bin\n")
    cpython(venv / "bin", "python", "3.9.18")
    r = ensure_venv(venv)
    assert r.returncode == 0, r.stderr
    assert "was made from CPython 3.9.18 /opt/cpython-3.9.18; making it anew" in r.stdout
    assert identity(venv / "bin" / "python") == identity(sys.executable)

    (venv / "kept").write_text("")
    r = ensure_venv(venv)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert (venv / "kept").exists()


def test_a_directory_that_is_not_a_virtual_environment_is_left_alone(tmp_path):
    venv = tmp_path / "venv"
    venv.mkdir()
    (venv / "notes.txt").write_text("mine")
    r = ensure_venv(venv)
    assert r.returncode != 0
    assert "is not a virtual environment" in r.stderr
    assert sorted(p.name for p in venv.iterdir()) == ["notes.txt"]


def build_dir_for(build, venv):
    return subprocess.run([BASH, "-c", 'source "$1"; sarnovix_build_dir_for "$2" "$3"', "build_dir_for",
                           str(PYTHONS_SH), str(build), str(venv)], capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin"})


def test_a_build_directory_configured_for_another_python_is_configured_afresh(tmp_path):
    venv, build = tmp_path / "venv", tmp_path / "build"
    cpython(venv / "bin", "python", "3.9.18")
    r = build_dir_for(build, venv)  # a new directory: nothing to remove
    assert r.returncode == 0 and r.stdout == "", r.stderr
    (build / "CMakeFiles").mkdir()
    for name in ("CMakeCache.txt", "CMakeFiles/kept-by-cmake", "module.so"):
        (build / name).write_text("")

    r = build_dir_for(build, venv)  # the same interpreter: the cache stays
    assert r.returncode == 0 and r.stdout == "", r.stderr
    assert (build / "CMakeCache.txt").exists() and (build / "CMakeFiles" / "kept-by-cmake").exists()

    cpython(venv / "bin", "python", "3.13.0")  # the environment made anew from another CPython
    r = build_dir_for(build, venv)
    assert r.returncode == 0, r.stderr
    assert "configured for another Python; configuring it afresh" in r.stdout
    assert not (build / "CMakeCache.txt").exists() and not (build / "CMakeFiles").exists()
    assert (build / "module.so").exists()  # the build's outputs stay: ninja rebuilds what changed

    (build / "CMakeCache.txt").write_text("")
    r = build_dir_for(build, tmp_path / "other-venv")  # another environment (its python missing here)
    assert "configuring it afresh" in r.stdout and not (build / "CMakeCache.txt").exists()


def test_the_scripts_look_for_the_versions_the_package_and_readme_support():
    listed = re.search(r"^SARNOVIX_SUPPORTED_PYTHONS=\((.*)\)$", PYTHONS_SH.read_text(), re.M).group(1).split()
    minors = [int(v.split(".")[1]) for v in listed]
    assert listed[0].startswith("3.") and minors == list(range(minors[0], minors[-1] + 1))
    oldest, newest = listed[0], listed[-1]
    requires = re.search(r'^requires-python = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert requires == f">={oldest},<3.{minors[-1] + 1}"
    readme = " ".join((ROOT / "README.md").read_text().split())  # lines joined
    assert f"It supports CPython {oldest} to {newest} on x86-64 Linux." in readme
    assert f"finds the oldest and the newest CPython from {oldest} to {newest}" in readme
    assert re.search(rf"find_package\(Python {re.escape(oldest)} ", (ROOT / "CMakeLists.txt").read_text())
