#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the house rules, the unit
# tests and the whole-process tests (which make their own private network
# namespaces), then the unit tests under AddressSanitizer+UndefinedBehavior-
# Sanitizer, the threaded suites under ThreadSanitizer, each fuzz target for
# a short, bounded time, and the Windows build's unit tests and fuzz corpora
# under Wine (scripts/test-windows.sh). Ends with one line of what ran and
# passed.
set -euo pipefail
# Counted before the cd, while $0 is still the path it was started by.
phases=$(grep -c '^ *heading "' "$0")
cd "$(dirname "$0")/.."
jobs="${QUORVANE_JOBS:-$(nproc)}"
summary=()
started=$(date +%s)
phase=0

# One line before each build and each test run, so that the long output can
# be read by phase.
heading() {
  phase=$((phase + 1))
  echo
  echo "=== test.sh [$phase/$phases, $(($(date +%s) - started)) s]: $*"
}

# Runs ctest and notes how many tests of the run passed.
run_ctest() {
  local name=$1
  shift
  local log
  log=$(mktemp)
  local status=0
  ctest "$@" -j "$jobs" 2>&1 | tee "$log" || status=$?
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  rm -f "$log"
  [ "$status" -eq 0 ] && [ -n "$total" ] || { echo "test.sh: $name failed" >&2; exit 1; }
  summary+=("$name $total")
}

echo "test.sh: $phases phases, each under a line that starts with \"=== test.sh\"."
if [ ! -f build/windows-deps/prefix/lib/liboscpack.a ]; then
  echo "test.sh: the Windows phase downloads Debian's source packages of oscpack and libplist first (about" \
    "10 MB of source package lists and 180 kB of sources), once."
fi
heading "installing what is missing (bash scripts/setup.sh test)"
bash scripts/setup.sh test

# The house rules: includes point down, only the platform layer sees the OS,
# and every C/C++ file is laid out as .clang-format has it.
heading "the house rules (scripts/check-includes.py, scripts/check-format.sh)"
python3 scripts/check-includes.py
bash scripts/check-format.sh
summary+=("include and format check")

heading "building the bridge with its tests (build/default/)"
bash scripts/build.sh default
heading "running the unit and whole-process tests (ctest --preset default)"
run_ctest "unit+e2e" --preset default

heading "building under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan/)"
bash scripts/build.sh asan
heading "running the unit tests under AddressSanitizer"
run_ctest "asan unit" --preset asan -L unit

heading "building under ThreadSanitizer (build/tsan/)"
bash scripts/build.sh tsan
heading "running the threaded tests under ThreadSanitizer"
run_ctest "tsan threaded" --preset tsan -L threaded

fuzz_seconds="${QUORVANE_FUZZ_SECONDS:-30}"
# fuzz.sh builds them too; built here first, its own build finds nothing to do.
heading "building the fuzz targets (build/fuzz/)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target quorvane_fuzz_targets
heading "running each fuzz target for ${fuzz_seconds} s (scripts/fuzz.sh)"
bash scripts/fuzz.sh "$fuzz_seconds"
summary+=("fuzz $(ls build/fuzz/tests/fuzz/ | grep -c '^fuzz_') targets x ${fuzz_seconds}s")

# The Windows bridge, cross-built (test-windows.sh then finds it built), its
# tests under Wine in a private namespace.
windows_heading="building the Windows bridge (build/windows/)"
if [ ! -f build/windows-deps/prefix/lib/liboscpack.a ]; then
  windows_heading+="; first its libraries: this downloads Debian's source packages of oscpack and libplist (about"
  windows_heading+=" 10 MB of source package lists and 180 kB of sources, from the Debian archive this machine's apt"
  windows_heading+=" uses) into build/windows-deps/"
fi
heading "$windows_heading"
bash scripts/build.sh windows
heading "running the Windows bridge's tests under Wine (scripts/test-windows.sh)"
windows_log=$(mktemp)
windows_status=0
bash scripts/test-windows.sh 2>&1 | tee "$windows_log" || windows_status=$?
windows_total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$windows_log" | tail -1)
rm -f "$windows_log"
[ "$windows_status" -eq 0 ] && [ -n "$windows_total" ] || { echo "test.sh: windows under wine failed" >&2; exit 1; }
summary+=("windows under wine $windows_total")

joined=$(printf '%s; ' "${summary[@]}")
echo "test.sh: all passed in $(($(date +%s) - started)) s: ${joined%; }"
