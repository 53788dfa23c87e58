#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). The "windows" preset
# first installs the cross toolchain and builds the third-party libraries for
# it into build/windows-deps/ (once; later runs only check).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [ "$preset" = "windows" ]; then
  bash scripts/setup.sh windows
  bash scripts/windows-deps.sh build/windows-deps
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
