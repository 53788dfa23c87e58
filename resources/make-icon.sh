#!/usr/bin/env bash
# Draws the application icon: a blue rounded square with a white arch bridge (deck, hangers, piers) and
# three MIDI-pin dots below it. Writes resources/icon/icon-<size>.png for every size the .ico holds
# and resources/quorvane-bridge.ico (one group, six 32-bit images). Needs ImageMagick's convert.
# The 32 and 16 px images come from a plainer drawing (thicker strokes, no hangers or dots) so they stay readable.
set -euo pipefail
cd "$(dirname "$0")"

sizes=(256 128 64 48 32 16)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Masters are drawn at 1024 px (4x the 256 px design) and scaled down, which anti-aliases every edge.
background='#1d4ea8'
rim='#143a80'
draw_master() { # $1 output, $2 arch stroke, $3 deck stroke, $4 dots (1 or 0)
  local out=$1 arch=$2 deck=$3 dots=$4
  # The plain drawing has no dots, so its bridge sits lower to stay centred.
  local y=600
  [ "$dots" = 1 ] || y=660
  local top=$((y - 300)) pier=$((y + 150))
  local args=(
    -size 1024x1024 xc:none
    -fill "$rim" -draw "roundrectangle 24,24 1000,1000 196,196"
    -fill "$background" -draw "roundrectangle 48,48 976,976 176,176"
    -fill none -stroke white -strokewidth "$arch"
    -draw "path 'M 200,$y C 300,$top 724,$top 824,$y'"
    -strokewidth "$deck" -draw "line 120,$y 904,$y"
    -draw "line 232,$y 232,$pier" -draw "line 792,$y 792,$pier"
  )
  if [ "$dots" = 1 ]; then
    args+=(-strokewidth $((deck * 2 / 3)) -draw "line 400,$((top + 110)) 400,$y" -draw "line 512,$((top + 76)) 512,$y"
      -draw "line 624,$((top + 110)) 624,$y"
      -stroke none -fill white
      -draw "circle 392,856 392,900" -draw "circle 512,880 512,924" -draw "circle 632,856 632,900")
  fi
  convert "${args[@]}" "$out"
}

draw_master "$work/full.png" 96 72 1
draw_master "$work/plain.png" 150 120 0

mkdir -p icon
# No time stamps in the files, so that running the script again gives the same bytes.
png_opts=(-define png:exclude-chunks=date,time -define png:color-type=6 -depth 8 +set date:create +set date:modify)
for s in "${sizes[@]}"; do
  master="$work/full.png"
  [ "$s" -le 32 ] && master="$work/plain.png"
  convert "$master" -filter Lanczos -resize "${s}x${s}" "${png_opts[@]}" "icon/icon-$s.png"
done

inputs=()
for s in "${sizes[@]}"; do inputs+=("icon/icon-$s.png"); done
convert "${inputs[@]}" -depth 8 +set date:create +set date:modify quorvane-bridge.ico
