#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer build (GCC, -O1 with line
# tables, halting on the first report) of the native tests and of the module in
# build/sanitize, then every test through CTest: the native tests with leak
# detection, the Python suite with the sanitizer runtime preloaded into the
# interpreter (see reliability/sanitizer_test_environment.cmake).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_SANITIZE_BUILD:-$ROOT/build/sanitize}

# -O1 -g1: the sanitizers' recommended optimisation, and line tables for their
# reports; GCC compiles the instrumented code in less than half the time of
# -O2 -g.
sarnovix_configure "$BUILD" RelWithDebInfo -DSARNOVIX_BUILD_TESTS=ON -DSARNOVIX_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
cmake --build "$BUILD" --parallel
ctest --test-dir "$BUILD" --output-on-failure
sarnovix_slowest_tests "$BUILD/Testing/Temporary/LastTest.log"
