#!/usr/bin/env bash
# Builds the module and the native tests from scratch in build/tests and runs
# every test (GoogleTest and pytest) through CTest.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_TEST_BUILD:-$ROOT/build/tests}

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DSARNOVIX_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" \
  -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" \
  "$@" >/dev/null
cmake --build "$BUILD" --parallel
ctest --test-dir "$BUILD" --output-on-failure
