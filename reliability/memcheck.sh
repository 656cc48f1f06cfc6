#!/usr/bin/env bash
# Valgrind memcheck over the native test binary (an uninstrumented
# RelWithDebInfo build in build/memcheck): any memory error, or any definite or
# indirect leak, fails.
#
# SARNOVIX_MEMCHECK_TESTS names a native test binary already built (CI passes
# the test phase's Release build, whose reports name functions but not lines);
# then nothing is built.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_MEMCHECK_BUILD:-$ROOT/build/memcheck}

TESTS=${SARNOVIX_MEMCHECK_TESTS:-}
if [ -z "$TESTS" ]; then
  sarnovix_configure "$BUILD" RelWithDebInfo -DSARNOVIX_BUILD_TESTS=ON
  cmake --build "$BUILD" --parallel --target sarnovix_native_tests
  TESTS=$BUILD/sarnovix_native_tests
fi
# valgrind.supp covers OpenCV's encoders, which the tests use to write their
# sample files. The test that forks while another thread is inside the storage
# pool runs in the other builds only: valgrind checks the child for leaks as it
# exits, and the blocks that only the thread left behind pointed to count there
# as lost (exit 99 instead of 0).
valgrind --tool=memcheck --error-exitcode=99 --suppressions="$ROOT/reliability/valgrind.supp" --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  "$TESTS" --gtest_brief=1 --gtest_filter=-StoragePool.AChildForkedWhileAnotherThreadHoldsThePoolCanUseIt
