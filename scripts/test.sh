#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the unit tests and the
# whole-process tests (which make their own private network namespaces),
# then the unit tests under AddressSanitizer+UndefinedBehaviorSanitizer, the
# threaded suites under ThreadSanitizer, and each fuzz target for a short,
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/setup.sh test

# The house rules: includes point down, and only the platform layer sees the OS.
python3 scripts/check-includes.py

bash scripts/build.sh default
ctest --preset default -j "$jobs"

bash scripts/build.sh asan
ctest --preset asan -L unit -j "$jobs"

bash scripts/build.sh tsan
ctest --preset tsan -L threaded -j "$jobs"

bash scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-30}"
