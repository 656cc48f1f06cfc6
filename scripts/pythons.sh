#!/usr/bin/env bash
# Finds the CPythons that the scripts build and test with, and keeps virtual
# environments made from them and build directories configured for them. Sourced by setup.sh; run on its own it prints
# the interpreters it would use, the oldest first, one "VERSION PATH" a line:
#   bash scripts/pythons.sh
#
# Supported are CPython 3.9 to 3.13. Of each version, pyenv's is taken where
# pyenv has it, else pythonX.Y on PATH; an interpreter counts only if it runs
# and is the CPython it is named after (a pyenv shim of a version that is not
# installed does not run). The oldest and the newest found are used; when no
# pythonX.Y is found, python3 on PATH, if it is a supported CPython.
# Finding them takes nothing but bash itself and the interpreters it finds.

SARNOVIX_SUPPORTED_PYTHONS=(3.9 3.10 3.11 3.12 3.13)

# Prints "CPython 3.11.2 /usr": the implementation, the version and the real
# base prefix (for a virtual environment, that of the interpreter it was made
# from) of the interpreter $1. Fails when $1 does not run.
sarnovix_python_identity() {
  "$1" -c 'import os, platform, sys
print(platform.python_implementation(), platform.python_version(), os.path.realpath(sys.base_prefix))' 2>/dev/null
}

# Prints the version ("3.11.2") of the interpreter $1 when it runs and is a
# supported CPython: CPython $2 (as "3.11") when $2 is given.
sarnovix_cpython_version() {
  local identity implementation version prefix want
  identity=$(sarnovix_python_identity "$1") || return 1
  read -r implementation version prefix <<<"$identity"
  [ "$implementation" = CPython ] || return 1
  for want in "${SARNOVIX_SUPPORTED_PYTHONS[@]}"; do
    if [[ ( -z ${2:-} || $want == "$2" ) && $version == "$want".* ]]; then
      echo "$version"
      return 0
    fi
  done
  return 1
}

# Prints the path of CPython $1 ("3.11"): pyenv's, else python$1 on PATH.
sarnovix_find_python() {
  local version=$1 prefix python
  if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix "$version" 2>/dev/null) &&
    sarnovix_cpython_version "$prefix/bin/python$version" "$version" >/dev/null; then
    echo "$prefix/bin/python$version"
  elif python=$(command -v "python$version") && sarnovix_cpython_version "$python" "$version" >/dev/null; then
    echo "$python"
  else
    return 1
  fi
}

# Sets OLDEST_PYTHON_EXECUTABLE and NEWEST_PYTHON_EXECUTABLE (the same one when
# only one is found), their versions OLDEST_PYTHON_VERSION and
# NEWEST_PYTHON_VERSION ("3.9.18") and OLDEST_PYTHON and NEWEST_PYTHON ("3.9").
# Fails when no supported CPython is found.
sarnovix_find_pythons() {
  local i python=
  OLDEST_PYTHON_EXECUTABLE= NEWEST_PYTHON_EXECUTABLE=
  for ((i = 0; i < ${#SARNOVIX_SUPPORTED_PYTHONS[@]}; i++)); do
    python=$(sarnovix_find_python "${SARNOVIX_SUPPORTED_PYTHONS[i]}") && break
  done
  if [ -n "$python" ]; then
    OLDEST_PYTHON_EXECUTABLE=$python
    for ((i = ${#SARNOVIX_SUPPORTED_PYTHONS[@]} - 1; i >= 0; i--)); do
      python=$(sarnovix_find_python "${SARNOVIX_SUPPORTED_PYTHONS[i]}") && break
    done
    NEWEST_PYTHON_EXECUTABLE=$python
  elif python=$(command -v python3) && sarnovix_cpython_version "$python" >/dev/null; then
    OLDEST_PYTHON_EXECUTABLE=$python NEWEST_PYTHON_EXECUTABLE=$python
  else
    return 1
  fi
  OLDEST_PYTHON_VERSION=$(sarnovix_cpython_version "$OLDEST_PYTHON_EXECUTABLE")
  NEWEST_PYTHON_VERSION=$(sarnovix_cpython_version "$NEWEST_PYTHON_EXECUTABLE")
  OLDEST_PYTHON=${OLDEST_PYTHON_VERSION%.*} NEWEST_PYTHON=${NEWEST_PYTHON_VERSION%.*}
}

# Makes $1 a virtual environment of the interpreter $2, unless it is one
# already: anew when its python no longer runs or was made from another
# interpreter (or another version of it). A directory that is not a virtual
# environment is left alone, and that fails.
sarnovix_ensure_venv() {
  local venv=$1 python=$2 want have
  want=$(sarnovix_python_identity "$python") || {
    echo "setup: $python does not run" >&2
    return 1
  }
  have=$(sarnovix_python_identity "$venv/bin/python") || have=
  [ "$have" = "$want" ] && return 0
  if [ -e "$venv" ] && [ ! -f "$venv/pyvenv.cfg" ] && [ -n "$(ls -A "$venv")" ]; then
    echo "setup: $venv is not a virtual environment: move it away, or name another place for the environment" >&2
    return 1
  fi
  if [ -n "$have" ]; then
    echo "setup: $venv was made from $have; making it anew from $python"
  elif [ -e "$venv" ]; then
    echo "setup: the python of $venv does not run; making it anew from $python"
  else
    echo "setup: creating virtual environment $venv from $python"
  fi
  "$python" -m venv --clear "$venv"
}

# Gets the CMake build directory $1 ready for the Python of the virtual
# environment $2: CMake and pybind11 keep what they found out about the
# interpreter (the module's file suffix among it) in the cache, so a directory
# configured for another interpreter, or for a virtual environment made anew
# from another one, is configured afresh (its cache is removed).
sarnovix_build_dir_for() {
  local build=$1 venv=$2 identity
  identity="$(sarnovix_python_identity "$venv/bin/python") $venv"
  if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/.sarnovix-python" 2>/dev/null)" != "$identity" ]; then
    echo "setup: $build was configured for another Python; configuring it afresh"
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  mkdir -p "$build"
  printf '%s\n' "$identity" >"$build/.sarnovix-python"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if ! sarnovix_find_pythons; then
    echo "no CPython ${SARNOVIX_SUPPORTED_PYTHONS[0]} to ${SARNOVIX_SUPPORTED_PYTHONS[-1]} found" >&2
    exit 1
  fi
  echo "$OLDEST_PYTHON_VERSION $OLDEST_PYTHON_EXECUTABLE"
  if [ "$NEWEST_PYTHON_EXECUTABLE" != "$OLDEST_PYTHON_EXECUTABLE" ]; then
    echo "$NEWEST_PYTHON_VERSION $NEWEST_PYTHON_EXECUTABLE"
  fi
fi
