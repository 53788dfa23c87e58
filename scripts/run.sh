#!/usr/bin/env bash
# Sets up the machine, builds, and runs the bridge in the foreground.
# The bridge's port lives on a JACK server. When one answers (the user's own
# jackd, or PipeWire's JACK server), the bridge joins it; otherwise a private
# jackd with the dummy driver is started for this session and stopped, by its
# pid, when the bridge exits. Arguments are passed on to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
bridge=build/default/bin/quorvane-bridge

jack_answers() { JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1; }

jackd_pid=""
jackd_log=""
stop_jackd() {
  [ -n "$jackd_pid" ] || return 0
  kill -TERM "$jackd_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  rm -f "$jackd_log"
}
trap stop_jackd EXIT

if jack_answers; then
  echo "Joining the JACK server that is running (${JACK_DEFAULT_SERVER:-default})."
else
  echo "No JACK server answers: starting a private one with the dummy driver for this session."
  jackd_log=$(mktemp "${TMPDIR:-/tmp}/quorvane-jackd.XXXXXX")
  # A session of its own, so that Ctrl-C reaches only the bridge; the server
  # is stopped after the bridge has closed.
  setsid jackd --no-realtime -d dummy -r 48000 -p 256 >"$jackd_log" 2>&1 &
  jackd_pid=$!
  for _ in $(seq 200); do
    jack_answers && break
    if ! kill -0 "$jackd_pid" 2>/dev/null; then
      echo "jackd could not start:" >&2
      cat "$jackd_log" >&2
      exit 1
    fi
    sleep 0.05
  done
  jack_answers || { echo "jackd does not answer" >&2; exit 1; }
fi

set +e
"$bridge" "$@"
status=$?
set -e
exit "$status"
