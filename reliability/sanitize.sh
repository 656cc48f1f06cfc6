#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer build (GCC, RelWithDebInfo,
# halting on the first report) of the native tests and of the module in
# build/sanitize, then every test through CTest: the native tests with leak
# detection, the Python suite with the sanitizer runtime preloaded into the
# interpreter (see reliability/sanitizer_test_environment.cmake).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_SANITIZE_BUILD:-$ROOT/build/sanitize}

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSARNOVIX_SANITIZE=ON \
  -DSARNOVIX_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" \
  -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" --parallel
ctest --test-dir "$BUILD" --output-on-failure
