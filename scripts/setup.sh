#!/usr/bin/env bash
# Installs the Debian packages the bridge and its tests need. Idempotent: only
# missing packages are installed, so a second run costs a dpkg query.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  liboscpack-dev libusbmuxd-dev libplist-dev
  libjack-jackd2-dev jackd2
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  libcurl4-openssl-dev
  libx11-dev libxtst-dev xvfb x11-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  liblo-tools iproute2 util-linux procps python3
  libsystemd-dev python3-dbusmock xfce4-panel xdotool imagemagick
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; answer no up front.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
