#!/usr/bin/env bash
# Builds the Debian package of the bridge, light: installs only the packages
# the build needs (bash scripts/setup.sh package; through sudo when not
# root), builds the bridge and its bus library alone in the "package" preset
# (optimised, hardened, no tests) and writes
# build/package/quorvane-bridge_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package

echo "Building the bridge and its bus library in build/package/ (optimised, hardened, no tests)..."
cmake --preset package >/dev/null
cmake --build --preset package

echo "Making the package..."
rm -f build/package/quorvane-bridge_*.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd build/package && cpack -G DEB -B "$PWD") >"$log" 2>&1; then
  cat "$log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
# sudo only where it is needed: root has no use for it, and a root machine often has none.
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo "
echo "Wrote $(ls build/package/quorvane-bridge_*.deb); install it with: ${sudo}apt install ./$(ls build/package/quorvane-bridge_*.deb)"
