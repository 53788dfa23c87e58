#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build and the tests: the peer
# measured beside the bridge (qmidinet) and perf for the scheduler trace.
# Not part of the test run.
set -euo pipefail

bash "$(dirname "$0")/setup.sh"

PACKAGES=(qmidinet linux-perf)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
