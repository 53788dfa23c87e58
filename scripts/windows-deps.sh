#!/usr/bin/env bash
# Builds the third-party libraries of the Windows bridge with mingw-w64 into a private prefix:
# oscpack and libplist from Debian's source packages, GoogleTest from /usr/src/googletest.
# Usage: windows-deps.sh <cache dir>; the prefix is <cache dir>/prefix. A second run with the same
# inputs (this script, the patches, the toolchain file) costs one comparison.
#
# The sources come from the Debian archive the machine already uses: a private sources list with
# deb-src lines made from the machine's own apt sources, and private lists and cache directories, so
# the machine's apt set-up is neither read for anything else nor changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="$(mkdir -p "$1" && cd "$1" && pwd)"
prefix="$cache/prefix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="${QUORVANE_JOBS:-$(nproc)}"

stamp="$cache/stamp"
inputs="$(cat "$0" "$toolchain" "$root"/cmake/patches/*.patch | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ] && [ -f "$prefix/lib/liboscpack.a" ]; then
  exit 0
fi
rm -rf "$prefix" "$cache/src" "$cache/build"
mkdir -p "$prefix/include/oscpack" "$prefix/lib" "$cache/src" "$cache/build"

# --- sources -------------------------------------------------------------------------------------
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
sources="$apt_dir/sources.list"
python3 - "$sources" <<'PY'
"""deb-src lines for every Debian archive entry of the machine's apt sources (both formats)."""
import glob, os, re, sys

lines = []
def add(uris, suites, components, signed_by):
    option = f"[signed-by={signed_by}] " if signed_by else ""
    for uri in uris:
        for suite in suites:
            lines.append(f"deb-src {option}{uri} {suite} {' '.join(components)}")

def is_debian(uri, signed_by):
    return "debian-archive-keyring" in signed_by or re.search(r"/debian(-security)?/?$", uri) is not None

for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for row in stanza.splitlines():
            if row.startswith("#") or ":" not in row:
                continue
            key, value = row.split(":", 1)
            fields[key.strip().lower()] = value.strip()
        if fields.get("enabled", "yes").lower() == "no" or "deb" not in fields.get("types", "").split():
            continue
        uris = fields.get("uris", "").split()
        signed_by = fields.get("signed-by", "")
        uris = [u for u in uris if is_debian(u, signed_by)]
        add(uris, fields.get("suites", "").split(), fields.get("components", "").split(), signed_by)

for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    if not os.path.exists(path):
        continue
    for row in open(path):
        row = row.split("#", 1)[0].strip()
        m = re.match(r"deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s*(.*)", row)
        if not m:
            continue
        options = m.group(1) or ""
        signed = re.search(r"signed-by=(\S+?)[\s\]]", options)
        signed_by = signed.group(1) if signed else ""
        if is_debian(m.group(2), signed_by):
            add([m.group(2)], [m.group(3)], m.group(4).split(), signed_by)

if not lines:
    sys.exit("no Debian archive among the machine's apt sources")
open(sys.argv[1], "w").write("\n".join(dict.fromkeys(lines)) + "\n")
PY
apt_opts=(-q -o "Dir::Etc::SourceList=$sources" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >"$cache/apt-update.log" 2>&1 || { cat "$cache/apt-update.log"; exit 1; }
(cd "$cache/src" && apt-get "${apt_opts[@]}" source oscpack libplist >"$cache/apt-source.log" 2>&1) ||
  { cat "$cache/apt-source.log"; exit 1; }
oscpack_src="$(echo "$cache"/src/oscpack-*/)"
plist_src="$(echo "$cache"/src/libplist-*/)"

# --- oscpack: a static library of its OSC and IP layers ------------------------------------------
patch -d "$oscpack_src" -p1 --quiet < "$root/cmake/patches/oscpack-win64-int64.patch"
obj="$cache/build/oscpack"
mkdir -p "$obj"
objects=()
for source in osc/OscTypes.cpp osc/OscReceivedElements.cpp osc/OscPrintReceivedElements.cpp \
  osc/OscOutboundPacketStream.cpp ip/IpEndpointName.cpp ip/win32/NetworkingUtils.cpp ip/win32/UdpSocket.cpp; do
  o="$obj/$(basename "$source" .cpp).o"
  x86_64-w64-mingw32-g++-posix -O2 -std=c++17 -w -I"$oscpack_src" -c "$oscpack_src/$source" -o "$o" &
  objects+=("$o")
done
wait
x86_64-w64-mingw32-ar rcs "$prefix/lib/liboscpack.a" "${objects[@]}"
for dir in osc ip; do
  mkdir -p "$prefix/include/oscpack/$dir"
  cp "$oscpack_src/$dir"/*.h "$prefix/include/oscpack/$dir/"
done

# --- libplist: static ----------------------------------------------------------------------------
(
  cd "$plist_src"
  NOCONFIGURE=1 ./autogen.sh >"$cache/plist-autogen.log" 2>&1
  # CC and CXX must be named: without them configure picks the machine's clang and builds Linux objects.
  ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    --prefix="$prefix" --without-cython --enable-static --disable-shared >"$cache/plist-configure.log" 2>&1
  make -j"$jobs" -C libcnary >"$cache/plist-make.log" 2>&1
  make -j"$jobs" -C src install >>"$cache/plist-make.log" 2>&1
  make -C include install >>"$cache/plist-make.log" 2>&1
) || { tail -30 "$cache"/plist-*.log; exit 1; }

# --- GoogleTest ----------------------------------------------------------------------------------
cmake -S /usr/src/googletest -B "$cache/build/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >"$cache/gtest.log" 2>&1 &&
  cmake --build "$cache/build/googletest" -j "$jobs" >>"$cache/gtest.log" 2>&1 &&
  cmake --install "$cache/build/googletest" >>"$cache/gtest.log" 2>&1 || { tail -30 "$cache/gtest.log"; exit 1; }

rm -rf "$cache/build" "$cache/src"
echo "$inputs" > "$stamp"
