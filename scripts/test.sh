#!/usr/bin/env bash
# Builds the module and the native tests from scratch in build/tests and runs
# every test (GoogleTest and pytest) through CTest, on the oldest supported
# CPython that setup.sh found (the main environment, .venv); then, when it
# found a newer one too, builds the same tree for the newest in
# build/tests-X.Y (after its version) and runs the Python suite there. The
# last line names the CPythons tested.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_TEST_BUILD:-$ROOT/build/tests}
BUILD_NEWEST=${SARNOVIX_TEST_BUILD_NEWEST:-$ROOT/build/tests-$NEWEST_PYTHON}
# At most 8 jobs: the machines that run this are shared.
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-8}

echo "test: CPython $OLDEST_PYTHON_VERSION, everything"
sarnovix_configure "$BUILD" Release -DSARNOVIX_BUILD_TESTS=ON "$@"
cmake --build "$BUILD" --parallel "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure
# CTest counts its two suites; each runner's own summary says what ran in them.
LOG="$BUILD/Testing/Temporary/LastTest.log"
echo "native tests: $(grep -E '^\[  PASSED  \] [0-9]+ tests?\.' "$LOG" | tail -1)"
echo "python tests: $(grep -E '^=* ?[0-9]+ (passed|failed)' "$LOG" | tail -1)"
sarnovix_slowest_tests "$LOG"
TESTED="CPython $OLDEST_PYTHON_VERSION (everything)"

if [ "$VENV_NEWEST" != "$VENV" ]; then
  echo "test: CPython $NEWEST_PYTHON_VERSION, the Python suite"
  SARNOVIX_BUILD_VENV=$VENV_NEWEST sarnovix_configure "$BUILD_NEWEST" Release -DSARNOVIX_BUILD_TESTS=ON "$@"
  # The Python suite needs the extension modules only (and the core they link).
  cmake --build "$BUILD_NEWEST" --parallel "$JOBS" --target _sarnovix _engine _codecs
  ctest --test-dir "$BUILD_NEWEST" --output-on-failure -R '^python_tests$'
  echo "python tests, CPython $NEWEST_PYTHON_VERSION: $(grep -E '^=* ?[0-9]+ (passed|failed)' "$BUILD_NEWEST/Testing/Temporary/LastTest.log" | tail -1)"
  sarnovix_slowest_tests "$BUILD_NEWEST/Testing/Temporary/LastTest.log"
  TESTED+=", $NEWEST_PYTHON_VERSION (the Python suite)"
fi
echo "tested on $TESTED"
