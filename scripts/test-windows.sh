#!/usr/bin/env bash
# Builds the Windows bridge and runs its tests under Wine: the unit suites and
# the replay of the fuzz corpora through the Windows build's code.
#
# Everything runs in a private network and mount namespace: Wine's sockets
# belong to the wineserver's namespace, so the wineserver is started in there,
# with a tmpfs over its socket directory so that no wineserver outside can be
# reached; only lo is up. A persistent wineserver serves the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QUORVANE_JOBS:-$(nproc)}"

bash scripts/build.sh windows

prefix="$PWD/build/windows/wineprefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY

inside() {
  set -euo pipefail
  mount -t tmpfs tmpfs "/tmp/.wine-$(id -u)"
  ip link set lo up
  # Debian's Wine keeps its server directory under $TMPDIR and names it in
  # the prefix: a fresh directory of this run's, and the prefix's old note
  # gone, so no wineserver of an earlier run or outside is reached.
  TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine-tmp.XXXXXX")
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
  rm -f "$WINEPREFIX/wineserver"
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/.quorvane-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1
    # A crashing test must end, not wait for someone to close a dialog.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    # The unit tests' hidden windows need no display: Wine's null graphics driver serves them.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    # Wine's desktop process keeps the driver it started with: start again.
    wineserver -k || true
    wineserver -w
    touch "$WINEPREFIX/.quorvane-ready"
  fi
  wineserver -p
  # The first program of a wineserver starts Wine's background services, which
  # keep its output pipes open: started here, they hold /dev/null, not the
  # pipes through which ctest reads a test's output and waits for its end.
  wine cmd /c exit </dev/null >/dev/null 2>&1
  local status=0
  # Now and then one Wine process of a unit suite ends at once, before the
  # test's first line (0.01 s, a different test each time, never twice in a
  # row): such a test runs once more, and what it printed is shown.
  ctest --preset windows -j "$1" --repeat until-pass:2 --output-on-failure || status=$?
  wineserver -k || true
  return "$status"
}

mkdir -p "/tmp/.wine-$(id -u)"
if [ "$(id -u)" -eq 0 ]; then
  unshare -n -m bash -c "$(declare -f inside); inside $jobs"
else
  unshare -rn -m bash -c "$(declare -f inside); inside $jobs"
fi
