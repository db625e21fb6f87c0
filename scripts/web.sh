#!/usr/bin/env bash
# The WebAssembly build and the browser page.
#   scripts/web.sh build         builds into build-web/: tarn.js (the tarn tool for
#                                Node.js) and site/ (the page, its engine and worker)
#   scripts/web.sh serve [PORT]  builds, then serves build-web/site on 127.0.0.1
#   scripts/web.sh bench         builds, then times tarn.js under Node.js against the
#                                native tarn (build/) on the same songs: realtime factors
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build-web"

build() {
  scripts/setup.sh web
  # Debian's emscripten runs its optimizer under Node.js with modules from here.
  export NODE_PATH=/usr/share/nodejs
  emcmake cmake -S . -B "$out/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF -DTARN_BENCH=OFF >/dev/null
  cmake --build "$out/cmake" -j"${TARN_JOBS:-2}" --target tarn tarn_engine tarn_tool_worker
  cp "$out/cmake/tools/tarn.js" "$out/tarn.js"
  rm -rf "$out/site"
  mkdir -p "$out/site"
  cp web/index.html web/style.css web/*.js "$out/site/"
  cp "$out/cmake/web/tarn-engine.wasm" "$out/cmake/web/tarn-tool.js" "$out/site/"
  echo "web: $out/tarn.js and $out/site/ ($(stat -c %s "$out/site/tarn-engine.wasm") bytes of engine)"
}

# Seconds of song per second of rendering, best of three runs of the whole command
# (start-up included), for the native tarn and for tarn.js on each song.
bench() {
  cmake --build build -j"${TARN_JOBS:-2}" --target tarn tarn_test_songs >/dev/null
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  build/tests/tarn_test_songs "$work"
  local song label tool best start end t frames
  for song in "" "$work/busy.song"; do
    label=${song:+$(basename "$song")}
    for tool in native node; do
      best=""
      for _ in 1 2 3; do
        start=$(date +%s.%N)
        if [ $tool = native ]; then
          build/tools/tarn render $song -o "$work/out.wav" --format f32 --seed 1
        else
          node "$out/tarn.js" render $song -o "$work/out.wav" --format f32 --seed 1
        fi
        end=$(date +%s.%N)
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
      done
      frames=$(( ($(stat -c %s "$work/out.wav") - 58) / 8 ))
      awk -v song="${label:-embedded song}" -v tool=$tool -v f="$frames" -v t="$best" \
        'BEGIN { printf "%-14s %-6s %7.2f s of song in %6.3f s: %6.1fx realtime\n", song, tool, f / 44100, t, f / 44100 / t }'
    done
  done
}

case "${1:-}" in
  build)
    build
    ;;
  serve)
    build
    port=${2:-8015}
    echo "web: serving the page at http://127.0.0.1:$port/ (Ctrl-C ends)"
    exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$out/site"
    ;;
  bench)
    build
    bench
    ;;
  *)
    echo "usage: scripts/web.sh build | serve [PORT] | bench" >&2
    exit 2
    ;;
esac
