#!/usr/bin/env bash
# Installs the package into the project's virtual environment with pip and runs
# the main job.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

python -m pip install -q --no-build-isolation -Cbuild-dir="$ROOT/build/wheel" "$ROOT"
cd "$ROOT"
python - <<'PY'
import _sarnovix as sx

t = sx.Tensor(2, 3)
for i in range(2):
    for j in range(3):
        t.set(i, j, i * 3 + j)
print(t)
PY
