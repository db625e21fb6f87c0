#!/usr/bin/env bash
# End-to-end tests of the player with real sound stacks: a private PulseAudio
# server paced by the system clock, an ALSA configuration whose default device
# records what is played into a file on its way to that server, and Xvfb for the
# Windows build's title box under Wine.
#
#   tests/e2e/run.sh NATIVE_BUILD_DIR [WINDOWS_BUILD_DIR [WINE_LOADER]]
#
# With a Windows build directory (32-bit or 64-bit), its wineprefix folder must
# exist (scripts/test.sh makes it). WINE_LOADER runs the Windows programs: `wine`
# unless given; a 64-bit build names Wine's 64-bit loader (/usr/lib/wine/wine64),
# as the `wine` launcher picks the 32-bit one wherever that is installed.
# Prints one line per test and a closing "e2e: N passed, N failed, N skipped";
# exits non-zero when a test failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(cd "$1" && pwd)
windows=""
[ $# -ge 2 ] && windows=$(cd "$2" && pwd)
wine_loader=${3:-wine}

work="$native/e2e"
rm -rf "$work"
mkdir -p "$work/pulse"
passed=0
failed=0
skipped=0
pids=()

log() { echo "  $*"; }
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
skip() { echo "SKIP $1: $2"; skipped=$((skipped + 1)); }

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  if [ -n "$windows" ]; then WINEPREFIX="$windows/wineprefix" wineserver -k 2>/dev/null; fi
  wait 2>/dev/null
}
trap cleanup EXIT

seconds_of_play=6     # how long marigold plays before the title box is dismissed
render_seconds=10     # the offline render covers all of that
seed=1

# ---- the sound server ----
export PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse"
socket="$work/pulse/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false \
  --disallow-exit=yes --disallow-module-loading=yes --log-target=file:"$work/pulse/log" \
  -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
  -L "module-pipe-sink file=$work/pulse/sink.fifo use_system_clock_for_timing=yes" \
  >"$work/pulse/out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
if [ ! -S "$socket" ]; then
  echo "e2e: the sound server did not start:"; cat "$work/pulse/out" "$work/pulse/log" 2>/dev/null
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi

# An ALSA configuration whose default device writes a WAV file of what is played
# and passes it on to the private server.
capture_config() {  # FILE CAPTURE
  cat >"$1" <<CONF
pcm.!default {
  type file
  slave.pcm "server"
  file "$2"
  format "wav"
}
pcm.server {
  type pulse
  server "unix:$socket"
}
CONF
}
# ... and one with no device at all.
: >"$work/no_device.conf"

# ---- the offline render ----
render="$work/render.wav"
render_ok=0
render_missing=0
if "$native/tools/tarn" render --format s16 --seconds "$render_seconds" --seed "$seed" -o "$render" \
     >"$work/render.log" 2>&1; then
  render_ok=1
elif grep -q "unknown command" "$work/render.log"; then
  render_missing=1
  log "the tool has no render command yet: the sound comparisons are skipped"
else
  log "tarn render failed: $(head -3 "$work/render.log")"
fi
render_audible=0
if [ $render_ok -eq 1 ] && "$native/tests/tarn_pcm_compare" audible "$render" >/dev/null; then render_audible=1; fi

expect_title() {  # OUTPUT_FILE: the caption and the text, exactly
  grep -qxF "powered by Tarn/rj" "$1" && grep -qxF " M a r i g o l d /  KVZ " "$1"
}

# ---- Linux: plays the render, exits 1 ----
t=linux_plays_the_song
capture_config "$work/linux.conf" "$work/linux.wav"
(sleep "$seconds_of_play"; echo) | ALSA_CONFIG_PATH="$work/linux.conf" timeout 60 \
  "$native/shell/marigold" >"$work/linux.out" 2>&1
rc=$?
if [ $rc -ne 1 ]; then
  fail $t "exit status $rc, not 1"
elif ! expect_title "$work/linux.out"; then
  fail $t "the caption and the title were not shown: $(cat "$work/linux.out")"
elif [ ! -s "$work/linux.wav" ]; then
  fail $t "nothing reached the sound device"
elif [ $render_missing -eq 1 ]; then
  skip $t "no offline render to compare with (tarn render is not in yet); exit status and title checked"
elif [ $render_ok -eq 0 ]; then
  fail $t "no offline render to compare with"
elif [ $render_audible -eq 0 ]; then
  skip $t "the offline render is silent (the engine is not in yet); exit status and title checked"
else
  # At least the audio up to a second before the box was dismissed is identical.
  min_frames=$(( (seconds_of_play - 1) * 44100 - 16384 ))
  if "$native/tests/tarn_pcm_compare" exact "$work/linux.wav" "$render" $min_frames >"$work/linux.cmp" 2>&1; then
    pass $t
  else
    fail $t "$(cat "$work/linux.cmp")"
  fi
  sed 's/^/  /' "$work/linux.cmp"
fi

# ---- Linux without a sound device: the box still comes, exit 1 at once ----
t=linux_without_sound_device
start=$(date +%s%N)
echo | ALSA_CONFIG_PATH="$work/no_device.conf" timeout 30 "$native/shell/marigold" >"$work/nodev.out" 2>&1
rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
if [ $rc -ne 1 ]; then
  fail $t "exit status $rc, not 1"
elif ! expect_title "$work/nodev.out"; then
  fail $t "the caption and the title were not shown"
else
  log "ended $ms ms after the box was dismissed"
  pass $t
fi

if [ -z "$windows" ]; then
  echo "e2e: $passed passed, $failed failed, $skipped skipped"
  [ $failed -eq 0 ]
  exit
fi

# ---- Windows under Wine ----
export WINEPREFIX="$windows/wineprefix" WINEDEBUG=-all

# tarn.exe renders the same bytes as the native tool.
t=windows_render_identical
if [ $render_missing -eq 1 ]; then
  skip $t "tarn render is not in yet"
elif [ $render_ok -eq 0 ]; then
  fail $t "no native render to compare with"
elif ! "$wine_loader" "$windows/tools/tarn.exe" render --format s16 --seconds "$render_seconds" --seed "$seed" \
       -o "$work/render_win.wav" >"$work/render_win.log" 2>&1; then
  fail $t "tarn.exe render failed: $(head -3 "$work/render_win.log")"
elif ! cmp "$render" "$work/render_win.wav" >"$work/render_cmp.log" 2>&1; then
  fail $t "$(cat "$work/render_cmp.log")"
elif [ $render_audible -eq 0 ]; then
  skip $t "identical, but silent (the engine is not in yet)"
else
  log "$(stat -c %s "$render") bytes identical"
  pass $t
fi

# marigold.exe shows the box, plays the song and exits 1 when the box is dismissed.
t=windows_box_and_sound
# Wine's desktop process of an earlier program without a display would own the box.
wineserver -w
display=""
for d in $(seq 90 120); do
  if [ ! -e "/tmp/.X$d-lock" ] && [ ! -e "/tmp/.X11-unix/X$d" ]; then display=":$d"; break; fi
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
capture_config "$work/wine.conf" "$work/wine.wav"
DISPLAY="$display" ALSA_CONFIG_PATH="$work/wine.conf" WINEDEBUG=-all,trace+msgbox \
  timeout 120 "$wine_loader" "$windows/shell/marigold.exe" >"$work/wine.out" 2>&1 &
wine_pid=$!
window=""
for _ in $(seq 600); do
  window=$(DISPLAY="$display" xdotool search --name "^powered by Tarn/rj$" 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  kill $wine_pid 2>/dev/null
  wait $wine_pid
  fail $t "no window with the caption appeared"
else
  sleep "$seconds_of_play"
  DISPLAY="$display" xdotool windowfocus "$window" key Return >/dev/null 2>&1
  wait $wine_pid
  rc=$?
  if [ $rc -ne 1 ]; then
    fail $t "exit status $rc, not 1"
  elif ! grep -qF 'MSGBOX_OnInit L" M a r i g o l d /  KVZ "' "$work/wine.out"; then
    fail $t "the box did not show the title: $(grep -i msgbox "$work/wine.out" | head -3)"
  elif [ ! -s "$work/wine.wav" ]; then
    fail $t "nothing reached the sound device"
  elif [ $render_ok -eq 0 ] || [ $render_audible -eq 0 ]; then
    skip $t "no audible offline render to compare with; box, caption, title and exit status checked"
  elif "$native/tests/tarn_pcm_compare" correlate "$work/wine.wav" "$render" 0.9 float >"$work/wine.cmp" 2>&1; then
    pass $t
    sed 's/^/  /' "$work/wine.cmp"
  else
    fail $t "$(cat "$work/wine.cmp")"
  fi
fi

echo "e2e: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
