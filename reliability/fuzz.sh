#!/usr/bin/env bash
# Builds the fuzzing configuration in build/fuzz (clang; the core, the module
# and the harnesses instrumented for coverage, with ASan and UBSan) and runs
# the fuzzers for a bounded time each:
#   fuzz_tensor_core     libFuzzer over the native core (reliability/fuzz/fuzz_tensor_core.cpp)
#   fuzz_image_bytes     libFuzzer over the file-reading path (reliability/fuzz/fuzz_image_bytes.cpp)
#   fuzz_python_api.py   atheris over the Python API (reliability/fuzz/fuzz_python_api.py)
#
#   bash reliability/fuzz.sh [SECONDS]     seconds per fuzzer, default 45
#
# The corpora grow in build/fuzz/corpus/, findings land in build/fuzz/findings/;
# a finding fails the script. Installs clang with the libFuzzer runtime and
# atheris when they are missing.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_EACH=${1:-45}
source "$ROOT/scripts/setup.sh"
BUILD=${SARNOVIX_FUZZ_BUILD:-$ROOT/build/fuzz}

fuzzer_runtime_works() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
  clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local ok=$?
  rm -rf "$probe"
  return $ok
}

# clang and the compiler-rt runtimes with libFuzzer: unversioned `clang` plus
# `libclang-rt-dev` (Debian 12: clang 14, Debian 13: clang 19); where the
# unversioned runtime package is missing, the versioned one that matches clang.
install_fuzz_toolchain() {
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" flock /var/lock/sarnovix-apt apt-get update -qq
  local packages=(clang)
  if apt-cache show libclang-rt-dev >/dev/null 2>&1; then
    packages+=(libclang-rt-dev)
  else
    local version
    version=$(apt-cache depends clang | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
    packages+=("libclang-rt-$version-dev")
  fi
  echo "fuzz: installing Debian packages: ${packages[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive flock /var/lock/sarnovix-apt apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
}

fuzzer_runtime_works || install_fuzz_toolchain
fuzzer_runtime_works || { echo "fuzz: clang cannot link a libFuzzer harness" >&2; exit 1; }
"$VENV/bin/python" -c "import atheris" 2>/dev/null || "$VENV/bin/python" -m pip install -q -r "$ROOT/reliability/requirements-fuzz.txt"

# -O1 with line tables, as in the sanitizer build; only what the fuzzers run
# (the two harnesses and the module) is built.
sarnovix_configure "$BUILD" RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSARNOVIX_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
cmake --build "$BUILD" --parallel --target fuzz_tensor_core fuzz_image_bytes _sarnovix

mkdir -p "$BUILD/corpus/tensor_core" "$BUILD/corpus/python_api" "$BUILD/findings"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

summary() {  # the last coverage line and the final statistics of a libFuzzer log
  { grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$1" | tail -n1
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$1" | tr '\n' ' '
    echo; } || true
}

# Runs the libFuzzer harness $1 on the corpus folder $2 (further arguments go
# to libFuzzer); a finding ends the script. The inputs of earlier findings, in
# reliability/fuzz/regressions/$2, are read with the corpus on every run (new
# inputs go to the corpus folder only).
run_native_fuzzer() {
  local name=$1 corpus=$2
  shift 2
  local seeds=()
  [ -d "$ROOT/reliability/fuzz/regressions/$corpus" ] && seeds=("$ROOT/reliability/fuzz/regressions/$corpus")
  echo "fuzz: $name for ${SECONDS_EACH}s"
  local status=0
  "$BUILD/reliability/fuzz/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "$@" \
    -artifact_prefix="$BUILD/findings/$corpus-" "$BUILD/corpus/$corpus" "${seeds[@]}" > "$BUILD/$name.log" 2>&1 || status=$?
  summary "$BUILD/$name.log"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$BUILD/$name.log"
    echo "fuzz: $name found a fault (exit $status); the input is in $BUILD/findings" >&2
    exit 1
  fi
}

run_native_fuzzer fuzz_tensor_core tensor_core

# The image-bytes fuzzer starts from a few small files of every format it can
# make (Pillow, pydicom and the hostile-file builders of the tests).
if [ -z "$(ls -A "$BUILD/corpus/image_bytes" 2>/dev/null)" ]; then
  mkdir -p "$BUILD/corpus/image_bytes"
  PYTHONPATH="$ROOT/reliability/tests:$ROOT" "$VENV/bin/python" - "$BUILD/corpus/image_bytes" <<'PY'
import os, sys
import hostile_files
for name, data in hostile_files.seed_images().items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY
fi

run_native_fuzzer fuzz_image_bytes image_bytes -max_len=65536

# The interpreter is not instrumented: the sanitizer runtime (with libFuzzer
# linked in, from atheris) is preloaded, and leaks at interpreter exit are
# not looked for. OpenCV's pixel limit is lowered so that a small file cannot
# claim a gigapixel image and hit the fuzzer's memory limit.
ATHERIS_DIR=$("$VENV/bin/python" -c "import atheris; print(atheris.path())")
echo "fuzz: fuzz_python_api.py for ${SECONDS_EACH}s"
status=0
env LD_PRELOAD="$ATHERIS_DIR/asan_with_fuzzer.so" \
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 \
  OPENCV_IO_MAX_IMAGE_PIXELS=4194304 \
  PYTHONPATH="$BUILD:$ROOT" \
  "$VENV/bin/python" "$ROOT/reliability/fuzz/fuzz_python_api.py" -max_total_time="$SECONDS_EACH" \
  -print_final_stats=1 -max_len=4096 -artifact_prefix="$BUILD/findings/python_api-" "$BUILD/corpus/python_api" \
  > "$BUILD/fuzz_python_api.log" 2>&1 || status=$?
summary "$BUILD/fuzz_python_api.log"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$BUILD/fuzz_python_api.log"
  echo "fuzz: fuzz_python_api.py found a fault (exit $status); the input is in $BUILD/findings" >&2
  exit 1
fi
