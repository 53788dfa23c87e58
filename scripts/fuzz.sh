#!/usr/bin/env bash
# Builds the fuzz targets and runs each one from its seed corpus. Anything
# found, a hang of more than 10 s on one input included, fails the run.
#
#   fuzz.sh [SECONDS]      each target for SECONDS (default 30), as CI runs it
#   fuzz.sh [--runs N] [--time SECONDS] [--logs DIR] [--parallel K] [--only NAME]...
#                          a long run off CI: each target until N executions
#                          or SECONDS have gone (whichever comes first; at
#                          least one of the two), K targets at a time (default 1)
#
# --logs keeps, per target, DIR/<target>.log, the grown corpus in
# DIR/<target>.corpus/ (a later run with the same DIR goes on from it) and
# whatever was found as DIR/<target>-crash-*, -timeout-*, -oom-*, -leak-*.
# Without it all of that is thrown away at the end, except the tail of a
# failing log.
# Each target's line reports the executions done and what was found.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
}

seconds="" runs="" logs="" parallel=1 only=()
if [ $# -le 1 ] && [[ "${1:-30}" =~ ^[0-9]+$ ]]; then
  seconds="${1:-30}"
else
  while [ $# -gt 0 ]; do
    case "$1" in
      --runs) runs="${2:-}"; shift 2 ;;
      --time) seconds="${2:-}"; shift 2 ;;
      --logs) logs="${2:-}"; shift 2 ;;
      --parallel) parallel="${2:-}"; shift 2 ;;
      --only) only+=("${2:-}"); shift 2 ;;
      *) usage ;;
    esac
  done
  [ -n "$runs$seconds" ] || usage
  for number in "$runs" "$seconds" "$parallel"; do
    [ -z "$number" ] || [[ "$number" =~ ^[0-9]+$ ]] || usage
  done
  [ "$parallel" -ge 1 ] || usage
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QUORVANE_JOBS:-$(nproc)}" --target quorvane_fuzz_targets

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ -n "$logs" ]; then
  mkdir -p "$logs"
  out="$(cd "$logs" && pwd)"
else
  out="$work"
fi

limits=(-timeout=10 -max_len=70000 -rss_limit_mb=2048 -print_final_stats=1)
[ -z "$seconds" ] || limits+=(-max_total_time="$seconds")
[ -z "$runs" ] || limits+=(-runs="$runs")

# One target; its verdict and counts go to $work/<name>.result.
fuzz_one() {
  local target="$1" name corpus log status=0
  name="$(basename "$target")"
  corpus="$out/$name.corpus"
  log="$out/$name.log"
  mkdir -p "$corpus"
  "$target" "${limits[@]}" -artifact_prefix="$out/$name-" "$corpus" "tests/fuzz/corpus/${name#fuzz_}" \
    >"$log" 2>&1 || status=$?
  local executed found
  executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  # Without the final statistics (a run cut short), the last progress line.
  [ -n "$executed" ] || executed="$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')" || true
  found="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tr '\n' ' ')"
  if [ "$status" -eq 0 ] && [ -z "$found" ]; then
    echo "$name: ${executed:-?} executions, nothing found" >"$work/$name.result"
  else
    echo "$name: ${executed:-?} executions, FOUND (exit $status): ${found:-see the log}" >"$work/$name.result"
    {
      tail -40 "$log"
      [ -z "$logs" ] || echo "(whole log: $log)"
    } >"$work/$name.tail"
  fi
}

targets=()
for target in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$name"; then continue; fi
  targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz target to run" >&2; exit 1; }

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $(basename "$target")${seconds:+ for ${seconds}s}${runs:+ for $runs executions}"
  fuzz_one "$target" &
  running=$((running + 1))
done
wait || true

status=0
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  if [ -f "$work/$name.tail" ]; then
    cat "$work/$name.tail"
    status=1
  fi
done
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  cat "$work/$name.result" 2>/dev/null || { echo "$name: did not report"; status=1; }
done
exit $status
