#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit tests and the
# whole-process tests (which make their own private network namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
ctest --preset default -j "$(nproc)"
