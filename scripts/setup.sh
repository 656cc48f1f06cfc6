#!/usr/bin/env bash
# One-time machine and environment set-up, shared by the README commands and CI.
# Installs the Debian packages the build and tests need, finds the oldest and
# the newest supported CPython on the machine (see scripts/pythons.sh: pyenv's
# where pyenv has them, else pythonX.Y on PATH, else the system's python3),
# makes a virtual environment from the oldest (.venv, the main one) and, when
# the newest is another version, one from the newest (.venv-X.Y, after its
# version), and installs the Python packages into them. Quick when everything
# is already in place. Source it or run it.
#
# Overrides: SARNOVIX_VENV (the main environment), SARNOVIX_VENV_NEWEST (the
# newest CPython's). Sets OLDEST_PYTHON and NEWEST_PYTHON ("3.9"),
# OLDEST_PYTHON_VERSION and NEWEST_PYTHON_VERSION ("3.9.18"), VENV and
# VENV_NEWEST (the same as VENV when only one CPython was found).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${SARNOVIX_VENV:-$ROOT/.venv}
source "$ROOT/scripts/pythons.sh"

DEBIAN_PACKAGES=(
  g++ make pkg-config ninja-build ccache
  libopencv-dev libgtest-dev valgrind
  xvfb xauth xdotool x11-apps imagemagick
)

# Installs those of the given Debian packages that are not installed yet. Set-ups
# that run side by side (the CI lanes) take turns at apt through one lock.
sarnovix_install_debian_packages() {
  local pkg missing=() sudo=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    echo "setup: installing Debian packages: ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" flock /var/lock/sarnovix-apt apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive flock /var/lock/sarnovix-apt apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The Python packages that Debian's own CPython $1 needs from Debian to build
# extensions and make virtual environments (none for any other CPython).
sarnovix_debian_python_packages() {
  local implementation version prefix
  read -r implementation version prefix < <(sarnovix_python_identity "$1")
  [ "$prefix" = /usr ] || return 0
  if [ "$(realpath "$1")" = "$(realpath /usr/bin/python3 2>/dev/null)" ]; then
    echo python3-dev python3-venv
  else
    echo "python${version%.*}-dev python${version%.*}-venv"
  fi
}

if ! sarnovix_find_pythons; then
  if command -v apt-get >/dev/null 2>&1; then
    echo "setup: no CPython ${SARNOVIX_SUPPORTED_PYTHONS[0]} to ${SARNOVIX_SUPPORTED_PYTHONS[-1]} found; installing Debian's python3"
    sarnovix_install_debian_packages python3
    hash -r
  fi
  if ! sarnovix_find_pythons; then
    echo "setup: no CPython ${SARNOVIX_SUPPORTED_PYTHONS[0]} to ${SARNOVIX_SUPPORTED_PYTHONS[-1]} found (install Debian's python3, or one with pyenv: pyenv install 3.9)" >&2
    return 1 2>/dev/null || exit 1
  fi
fi
# Word splitting wanted: each prints package names separated by spaces.
# shellcheck disable=SC2046
sarnovix_install_debian_packages "${DEBIAN_PACKAGES[@]}" \
  $(sarnovix_debian_python_packages "$OLDEST_PYTHON_EXECUTABLE") \
  $(sarnovix_debian_python_packages "$NEWEST_PYTHON_EXECUTABLE")

if [ "$NEWEST_PYTHON_EXECUTABLE" != "$OLDEST_PYTHON_EXECUTABLE" ]; then
  VENV_NEWEST=${SARNOVIX_VENV_NEWEST:-$ROOT/.venv-$NEWEST_PYTHON}
else
  VENV_NEWEST=$VENV
fi

# Makes the virtual environment $1 from the interpreter $2 (when it is missing
# or was made from another one) and installs the development packages into it
# (when they changed).
make_venv() {
  local venv=$1 python=$2
  sarnovix_ensure_venv "$venv" "$python"
  local requirements="$ROOT/scripts/requirements-dev.txt" stamp="$venv/.sarnovix-requirements"
  if ! cmp -s "$requirements" "$stamp"; then
    echo "setup: installing Python packages into $venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r "$requirements"
    cp "$requirements" "$stamp"
  fi
}

make_venv "$VENV" "$OLDEST_PYTHON_EXECUTABLE"
[ "$VENV_NEWEST" = "$VENV" ] || make_venv "$VENV_NEWEST" "$NEWEST_PYTHON_EXECUTABLE"

export SARNOVIX_VENV=$VENV
# Only a second environment is passed on: a script run from here may find
# another newest CPython.
[ "$VENV_NEWEST" = "$VENV" ] || export SARNOVIX_VENV_NEWEST=$VENV_NEWEST
export PATH="$VENV/bin:$PATH"

# The trees that scripts and tests build (the test trees, the wheels that pip
# builds, the main job's) share their objects through ccache, kept in
# build/ccache: a translation unit compiled with the same flags in another tree
# is compiled once. Paths under the checkout are hashed relative to each
# tree, so trees at the same depth match. SARNOVIX_CCACHE=0 turns it off.
if [ "${SARNOVIX_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
  export CCACHE_BASEDIR=$ROOT
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
  # ccache tells compilers apart by the name they are called by, and pip's
  # builds name g++ where CMake alone finds c++: one name for both.
  export CXX=${CXX:-g++}
fi

# Configures a CMake build of the project in directory $1 with the build type $2
# against the Python and pybind11 of the environment $SARNOVIX_BUILD_VENV (the
# main one, $VENV, unless set); further arguments go to CMake.
sarnovix_configure() {
  local build=$1 build_type=$2 venv=${SARNOVIX_BUILD_VENV:-$VENV}
  shift 2
  sarnovix_build_dir_for "$build" "$venv"
  cmake -S "$ROOT" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    "$@" >/dev/null
}

# Prints the slowest Python tests of the CTest log $1, as pytest timed them.
sarnovix_slowest_tests() {
  sed -n '/slowest [0-9]* durations/,/^$/{/^[0-9.]*s /p}' "$1" | sed 's/^/  slow: /'
}
