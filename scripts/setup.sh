#!/usr/bin/env bash
# Installs the Debian packages for one or more purposes:
#   bash scripts/setup.sh run    what building and running the bridge needs
#   bash scripts/setup.sh test   that, and what the tests need (the default)
#   bash scripts/setup.sh windows  the Windows cross build and its tests under Wine
#   bash scripts/setup.sh package  only what building the bridge and its .deb needs
# Idempotent: only missing packages are installed, so a second run costs a
# dpkg query.
set -euo pipefail

# Building and running the bridge.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  liboscpack-dev libusbmuxd-dev libplist-dev
  libjack-jackd2-dev jackd2
  libavahi-compat-libdnssd-dev avahi-daemon dbus
  libcurl4-openssl-dev
  libx11-dev libxtst-dev libsystemd-dev
  procps
  # run.sh sees its own bridge listening with ss
  iproute2
)

# Building the bridge and its .deb (scripts/package.sh): no server, no
# test tool. cpack asks dpkg-shlibdeps (dpkg-dev) and file for the
# dependencies.
PACKAGE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  liboscpack-dev libusbmuxd-dev libplist-dev
  libjack-jackd2-dev libavahi-compat-libdnssd-dev libcurl4-openssl-dev
  libx11-dev libxtst-dev libsystemd-dev
  dpkg-dev file
)

# The tests, benchmarks and fuzzing, and checking the package.
TEST_PACKAGES=(
  # PipeWire's JACK server, with its session manager on a private session bus
  pipewire pipewire-jack pipewire-bin wireplumber
  avahi-utils
  xvfb x11-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  liblo-tools iproute2 util-linux python3
  python3-dbusmock xfce4-panel xdotool imagemagick
  clang libclang-rt-14-dev clang-format
  file lintian
  # hardening-check on the packaged binaries; the firewall files checked by ufw and firewalld's own reader
  devscripts ufw python3-firewall
)

# The Windows build (mingw-w64), its third-party sources and tests under Wine.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix cmake ninja-build pkg-config
  wine wine64 imagemagick
  # the installer, and the tray tests' clicks on the Wine desktop
  nsis xdotool
  # oscpack and libplist from Debian's source packages; GoogleTest from its sources
  dpkg-dev patch autoconf automake libtool make googletest
  python3 util-linux iproute2
  # the whole-process tests under Wine: a display for the bridge's window, OSC peers
  xvfb liblo-tools
)

wanted=()
for purpose in "${@:-test}"; do
  case "$purpose" in
    run) wanted+=("${RUN_PACKAGES[@]}") ;;
    test) wanted+=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
    windows) wanted+=("${WINDOWS_PACKAGES[@]}") ;;
    package) wanted+=("${PACKAGE_PACKAGES[@]}") ;;
    *)
      echo "usage: bash scripts/setup.sh [run|test|windows|package]..." >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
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
