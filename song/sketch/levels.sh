#!/usr/bin/env bash
# Renders each channel of the song alone (the others' notes silenced, timing kept)
# and prints its loudness per section: how loud each part is, and where.
#     song/sketch/levels.sh [TARN] [CHANNEL ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarn=${1:-$here/../../build/tools/tarn}
shift || true
channels=${*:-0 1 2 3 5 6 7 8 9 11 13}
sections="intro=1-8 build=9-16 verse=17-32 chorus=33-48 interlude=49-56 break=57-72 build2=73-80
          verse2=81-96 chorus2=97-112 chorus3=113-120 outro=121-132"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for c in $channels; do
  python3 "$here/make.py" "$tmp/solo$c.bin" --solo "$c" --quiet
  "$tarn" render "$tmp/solo$c.bin" -o "$tmp/solo$c.wav" --seed 1 --format f32 --seconds 200 >/dev/null
  echo "== channel $c"
  python3 "$here/../../scripts/song_sections.py" "$tmp/solo$c.bin" "$tmp/solo$c.wav" --origin 1 $sections
done
