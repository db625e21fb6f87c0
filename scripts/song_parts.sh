#!/usr/bin/env bash
# How loud each part of a song is next to the whole mix, section by section: the
# song is rendered whole and once per channel alone (tarn render --solo), and each
# solo's loudness is printed in LU relative to the mix in the same bars ("-" where
# the channel is silent). A part far below the mix where it plays is masked.
#
#     scripts/song_parts.sh [--origin TICK] [SONG] NAME=FIRST-LAST ...
#
# Without SONG the built-in song is used. Needs build/tools/tarn and ffmpeg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tarn=${TARN:-$root/build/tools/tarn}
origin=0
if [ "${1:-}" = "--origin" ]; then origin=$2; shift 2; fi
song=()
if [ $# -gt 0 ] && [[ "$1" != *=* ]]; then song=("$1"); shift; fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ ${#song[@]} -eq 0 ]; then "$tarn" image -o "$tmp/song.bin" >/dev/null; song=("$tmp/song.bin"); fi

sections() {  # WAV SECTION...: one loudness per section
  local wav=$1
  shift
  python3 "$root/scripts/song_sections.py" "${song[0]}" "$wav" --origin "$origin" "$@" | awk 'NR > 1 { print $2 }'
}
"$tarn" render "${song[0]}" -o "$tmp/mix.wav" --seed 1 >/dev/null 2>&1
mapfile -t mix < <(sections "$tmp/mix.wav" "$@")
frames=$((($(stat -c %s "$tmp/mix.wav") - 44) / 4))
printf '%-10s' ""; for s in "$@"; do printf '%9s' "${s%%=*}"; done; echo
printf '%-10s' "mix"; for v in "${mix[@]}"; do printf '%9s' "$v"; done; echo
for c in $("$tarn" info "${song[0]}" | sed -n 's/^  channel *\([0-9]*\):.*/\1/p'); do
  "$tarn" render "${song[0]}" -o "$tmp/solo.wav" --seed 1 --solo "$c" --frames "$frames" >/dev/null 2>&1
  mapfile -t solo < <(sections "$tmp/solo.wav" "$@")
  printf '%-10s' "channel $c"
  for i in "${!solo[@]}"; do
    awk -v s="${solo[$i]}" -v m="${mix[$i]}" 'BEGIN { if (s == "-inf" || s < -60) printf "%9s", "-"; else printf "%9.1f", s - m }'
  done
  echo
done
