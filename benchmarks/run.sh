#!/usr/bin/env bash
# The benchmark: sets up, installs the package and the benchmark's extras into the
# virtual environment, then times every stage against its peer. Arguments go to
# bench.py (for example --small, or --json PATH).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

python -m pip install -q --no-build-isolation -Cbuild-dir="$ROOT/build/wheel" "$ROOT"
python -m pip install -q numpy opencv-python-headless
cd "$ROOT"
python benchmarks/bench.py "$@"
