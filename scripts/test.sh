#!/usr/bin/env bash
# Builds the module and the native tests from scratch in build/tests and runs
# every test (GoogleTest and pytest) through CTest.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_TEST_BUILD:-$ROOT/build/tests}

sarnovix_configure "$BUILD" Release -DSARNOVIX_BUILD_TESTS=ON "$@"
cmake --build "$BUILD" --parallel
ctest --test-dir "$BUILD" --output-on-failure
