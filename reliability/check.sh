#!/usr/bin/env bash
# Every reliability check, as CI runs them: the sanitizer build and its tests,
# valgrind over the native tests, and a short run of each fuzzer.
#   bash reliability/check.sh [FUZZ_SECONDS]     seconds per fuzzer, default 45
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bash "$HERE/sanitize.sh"
bash "$HERE/memcheck.sh"
bash "$HERE/fuzz.sh" "${1:-45}"
