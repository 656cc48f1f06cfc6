#!/usr/bin/env bash
# Valgrind memcheck over the native test binary (an uninstrumented
# RelWithDebInfo build in build/memcheck): any memory error, or any definite or
# indirect leak, fails.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_MEMCHECK_BUILD:-$ROOT/build/memcheck}

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSARNOVIX_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" \
  -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" --parallel --target sarnovix_native_tests
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  "$BUILD/sarnovix_native_tests" --gtest_brief=1
