#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time (seconds,
# default 30) from its seed corpus. Anything found, a hang of more than 10 s
# on one input included, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target quorvane_fuzz_targets
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for target in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="tests/fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work/$name"
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -max_len=70000 -rss_limit_mb=2048 -artifact_prefix="$work/$name-" \
      "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    tail -40 "$work/$name.log"
    status=1
  fi
done
exit $status
