#!/usr/bin/env bash
# The WebAssembly build and the browser page.
#   scripts/web.sh build         builds into build-web/: tarn.js (the tarn tool for
#                                Node.js) and site/ (the page, its engine and worker)
#   scripts/web.sh serve [PORT]  builds, then serves build-web/site on 127.0.0.1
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
  *)
    echo "usage: scripts/web.sh build | serve [PORT]" >&2
    exit 2
    ;;
esac
