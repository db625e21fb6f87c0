#!/usr/bin/env bash
# Renders each channel of the song alone (the others' notes silenced, timing kept)
# and prints its loudness per section: how loud each part is, and where.
#     song/sketch/levels.sh [TARN] [CHANNEL ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarn=${1:-$here/../../build/tools/tarn}
shift || true
channels=${*:-0 1 2 3 5 6 7 8 9 11 13}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for c in $channels; do
  python3 "$here/make.py" "$tmp/solo$c.bin" --solo "$c" --quiet
  "$tarn" render "$tmp/solo$c.bin" -o "$tmp/solo$c.wav" --seed 1 --format f32 --seconds 200 >/dev/null
  echo "== channel $c"
  python3 "$here/measure.py" "$tmp/solo$c.wav" --sections
done
