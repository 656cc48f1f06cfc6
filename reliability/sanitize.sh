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

sarnovix_configure "$BUILD" RelWithDebInfo -DSARNOVIX_BUILD_TESTS=ON -DSARNOVIX_SANITIZE=ON
cmake --build "$BUILD" --parallel
ctest --test-dir "$BUILD" --output-on-failure
