#!/usr/bin/env bash
# The main job: installs the package into the project's virtual environment with
# pip and runs the edge detector on the bundled sample photograph. The edge map
# is written to build/coins-edges.png and shown in a window when there is a
# display (press any key in the window to close it).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/setup.sh"

sarnovix_build_dir_for "$ROOT/build/wheel" "$VENV"
python -m pip install -q --no-build-isolation -Cbuild-dir="$ROOT/build/wheel" "$ROOT"
mkdir -p "$ROOT/build"
OUTPUT="$ROOT/build/coins-edges.png"
cd "$ROOT"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  python -m sarnovix data/coins.png --output "$OUTPUT" --show "$@"
else
  python -m sarnovix data/coins.png --output "$OUTPUT" "$@"
  echo "No display here, so no window: open $OUTPUT to see the edge map."
fi
