#!/usr/bin/env bash
# Valgrind memcheck over the native test binary (an uninstrumented
# RelWithDebInfo build in build/memcheck): any memory error, or any definite or
# indirect leak, fails.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_MEMCHECK_BUILD:-$ROOT/build/memcheck}

sarnovix_configure "$BUILD" RelWithDebInfo -DSARNOVIX_BUILD_TESTS=ON
cmake --build "$BUILD" --parallel --target sarnovix_native_tests
# valgrind.supp covers OpenCV's encoders, which the tests use to write their
# sample files.
valgrind --tool=memcheck --error-exitcode=99 --suppressions="$ROOT/reliability/valgrind.supp" --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  "$BUILD/sarnovix_native_tests" --gtest_brief=1
