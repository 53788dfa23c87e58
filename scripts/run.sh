#!/usr/bin/env bash
# Sets up what the bridge needs, builds the bridge alone (build/run/), and
# runs it in the foreground. Arguments are passed on to the bridge; those
# that ask a running bridge something (--status, --monitor) run the bridge's
# command alone.
#
# The bridge's port lives on a JACK server. When one answers (the user's own
# jackd, or PipeWire's JACK server), the bridge joins it; where no jackd
# answers but PipeWire runs, it joins PipeWire through PipeWire's JACK
# library; otherwise a private jackd with the dummy driver is started for
# this session. That server is
# stopped, by its pid, only after the bridge has exited, whether the bridge
# was closed by Ctrl-C, SIGTERM or SIGHUP (all passed on to the bridge) or
# from another process; a maintenance run (--install, --uninstall) that
# closed it gets to finish on the server first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
if [ -f build/run/build.ninja ]; then
  echo "Building the bridge in build/run/ (only what changed since the last run)."
else
  echo "Building the bridge in build/run/ for the first time: one line per step, about 7 s on 15 cores, 30 s on 2."
fi
bash scripts/build.sh run
bridge=build/run/bin/quorvane-bridge

# Only a start and the maintenance switches need a JACK server. Questions
# to a running bridge (--status, --monitor), the usage, the version and a
# command line the bridge does not understand go to the bridge untouched:
# its answer, its exit code and its Ctrl-C are the bridge's own.
needs_jack=1
for arg in "$@"; do
  case "$arg" in
    --install | --uninstall) ;;
    *) needs_jack=0 ;;
  esac
done
[ "$needs_jack" = 1 ] || exec "$bridge" "$@"

jack_answers() { JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1; }

# PipeWire's JACK library is the one in use: under pw-jack, or where it has
# been made the system's. It cannot run a JACK server of its own.
pipewire_jack() {
  local libraries
  libraries=$(ldd "$(command -v jackd)" 2>/dev/null) || return 1
  [[ $libraries == */pipewire-0.3/jack/* ]]
}

# A bridge process of this user in this network namespace (where its
# window can be reached): the maintenance run that closed ours.
maintenance_running() {
  local here pid
  here=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -u "$(id -u)" -x quorvane-bridge); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$here" ] && return 0
  done
  return 1
}

jackd_pid=""
jackd_log=""
closed_from_outside=0
stop_jackd() {
  [ -n "$jackd_pid" ] || return 0
  if [ "$closed_from_outside" = 1 ]; then
    echo "The bridge was closed by another process; the private JACK server ends when that process is done."
    for _ in $(seq 100); do
      maintenance_running || break
      sleep 0.1
    done
  fi
  # jackd gives its shared memory back when it ends on SIGTERM.
  kill -TERM "$jackd_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  rm -f "$jackd_log"
  jackd_pid=""
}
trap stop_jackd EXIT

pipewire_answers() { command -v pw-jack >/dev/null 2>&1 && timeout 5 pw-cli info 0 >/dev/null 2>&1; }

# What the bridge will get there, and how to get less latency.
joining_pipewire() {
  local frames
  frames=$(JACK_NO_START_SERVER=1 jack_bufsize 2>/dev/null | head -n 1) || frames=""
  if [ "${frames:-0}" -gt 256 ] 2>/dev/null; then
    echo "Joining PipeWire's JACK server. Its JACK clients get $frames frames a period; for less latency:" \
      "pw-metadata -n settings 0 clock.force-quantum 256"
  else
    echo "Joining PipeWire's JACK server."
  fi
}

if jack_answers; then
  if pipewire_jack; then
    joining_pipewire
  else
    echo "Joining the JACK server that is running (${JACK_DEFAULT_SERVER:-default})."
  fi
elif ! pipewire_jack && pipewire_answers; then
  # No jackd, but PipeWire runs: its JACK library first on the library
  # path, exactly as pw-jack sets it for a command.
  LD_LIBRARY_PATH=$(pw-jack bash -c 'printf %s "$LD_LIBRARY_PATH"')
  export LD_LIBRARY_PATH
  echo "No jackd answers, PipeWire does: the bridge uses PipeWire's JACK library (as under pw-jack)."
  joining_pipewire
elif pipewire_jack; then
  echo "PipeWire is not running: this runs with PipeWire's JACK library, and PipeWire does not answer." >&2
  case "${LD_LIBRARY_PATH:-}" in
    *pipewire-0.3/jack*)
      echo "Start PipeWire (systemctl --user start pipewire wireplumber) and run this again," \
        "or run \"bash scripts/run.sh\" without pw-jack for a private jackd." >&2 ;;
    *)
      echo "PipeWire's JACK library is the system's here: start PipeWire" \
        "(systemctl --user start pipewire wireplumber) and run this again." >&2 ;;
  esac
  exit 1
else
  echo "No JACK server answers: starting a private jackd (JACK server \"${JACK_DEFAULT_SERVER:-default}\"," \
    "dummy driver, no sound card) for this session."
  jackd_log=$(mktemp "${TMPDIR:-/tmp}/quorvane-jackd.XXXXXX")
  # A session of its own, so that neither Ctrl-C nor a closed terminal
  # reaches it before the bridge has closed.
  setsid jackd --no-realtime -d dummy -r 48000 -p 256 >"$jackd_log" 2>&1 </dev/null &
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

# The bridge runs as a child that this script waits for; a signal to the
# script is passed on and the wait goes on until the bridge has closed.
bridge_pid=""
signalled=0
pass_on() {
  signalled=1
  [ -z "$bridge_pid" ] || kill -TERM "$bridge_pid" 2>/dev/null || true
}
trap pass_on INT TERM HUP

# The bridge's messages reach the terminal as they come and are kept for
# what this script reports from them; the copy ignores Ctrl-C, so that the
# bridge can still write while it closes.
messages=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bridge.XXXXXX")
bridge_log=$messages/log
trap 'stop_jackd; rm -rf "$messages"' EXIT
mkfifo "$messages/fifo"
(trap '' INT TERM HUP; exec tee -a "$bridge_log" <"$messages/fifo" >&2) &
tee_pid=$!

ports_present() {
  local ports
  ports=$(JACK_NO_START_SERVER=1 jack_lsp 2>/dev/null) || return 1
  grep -qx "Quorvane Bridge:in" <<<"$ports" && grep -qx "Quorvane Bridge:out" <<<"$ports"
}
listening() {
  local sockets
  sockets=$(ss -Hulnp "sport = :12101" 2>/dev/null) || return 1
  [[ $sockets == *"pid=$bridge_pid,"* ]]
}

# How apps reach the bridge, from its own status: this computer's addresses
# and the name it is advertised under (the DNS-SD service's answer comes a
# moment after the registration).
reach() {
  local status="" addresses dnssd
  for _ in $(seq 30); do
    status=$("$bridge" --status 2>/dev/null) || return 0
    [[ $status == *"is starting"* || $status == *"  DNS-SD: advertised"$'\n'* ]] || break
    sleep 0.1
  done
  addresses=$(sed -n 's/^  addresses: //p' <<<"$status")
  dnssd=$(sed -n 's/^  DNS-SD: //p' <<<"$status")
  [ -n "$addresses" ] && printf ' (this computer: %s; DNS-SD: %s)' "$addresses" "$dnssd"
}

# In a session of its own, so that a Ctrl-C or a closed terminal reaches it
# once, through this script: a second request would end it at once.
setsid "$bridge" "$@" 2>"$messages/fifo" &
bridge_pid=$!
[ "$signalled" = 0 ] || kill -TERM "$bridge_pid" 2>/dev/null || true
case " $* " in
  *--install* | *--uninstall*) ;;
  *)
    # Running means this bridge: its process, its ports, and its socket on
    # 12101 (another bridge's ports are there too when this one is a second).
    said=""
    deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ]; do
      [ "$signalled" = 0 ] && kill -0 "$bridge_pid" 2>/dev/null || { said=ended; break; }
      if ports_present; then
        if listening; then
          echo "Quorvane Bridge is running: JACK ports \"Quorvane Bridge:in\" and \"Quorvane Bridge:out\"," \
            "OSC on UDP port 12101$(reach). Ctrl-C stops it."
          said=running
          break
        fi
        if grep -q "cannot listen on UDP port 12101" "$bridge_log"; then
          echo "Quorvane Bridge is running without the network for now: another program holds UDP port 12101," \
            "so apps on the network cannot reach it. Its JACK ports \"Quorvane Bridge:in\" and" \
            "\"Quorvane Bridge:out\" work, and so do apps over USB; it tries the port again every 2 s." \
            "Ctrl-C stops it."
          said=running
          break
        fi
      fi
      sleep 0.05
    done
    if [ -z "$said" ]; then
      echo "Quorvane Bridge has been starting for 30 s and is not running yet: its JACK ports or its UDP" \
        "port 12101 are not there (its messages, if any, are above). Ctrl-C stops it."
    fi
    ;;
esac
asked_to_stop=0
while :; do
  signalled=0
  status=0
  wait "$bridge_pid" || status=$?
  [ "$signalled" = 1 ] || break
  asked_to_stop=1
done
trap - INT TERM HUP
[ "$asked_to_stop" = 1 ] || closed_from_outside=1
if [ "${said:-}" = ended ] && [ "$asked_to_stop" = 0 ]; then
  # Its last words, if any, are in the copy once the copy has ended; a
  # bridge that ran longer may have left programs holding its stderr.
  wait "$tee_pid" 2>/dev/null || true
  [ -s "$bridge_log" ] || echo "Quorvane Bridge ended at once with exit code $status, without a message."
fi
stop_jackd
exit "$status"
