#!/usr/bin/env bash
# Tests of the WebAssembly build: tarn.js under Node.js against the native tarn,
# and the page in headless Chromium (served on 127.0.0.1) against the same renders.
#
#   tests/web/run.sh NATIVE_BUILD_DIR
#
# Builds the web files (scripts/web.sh build) and the native tarn and test-song
# writer first. The screenshot of the playing page is kept in
# build-web/test-artifacts/. Node's test runner prints the closing counts.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(cd "$1" && pwd)
cd "$root"

scripts/web.sh build
cmake --build "$native" -j"${TARN_JOBS:-2}" --target tarn tarn_test_songs tarn_render_edit

# playwright-core only drives the machine's Chromium: no browser is downloaded.
if [ ! -d tests/web/node_modules/playwright-core ] || [ tests/web/package-lock.json -nt tests/web/node_modules ]; then
  (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

export TARN_NATIVE="$native/tools/tarn"
export TARN_TEST_SONGS="$native/tests/tarn_test_songs"
export TARN_RENDER_EDIT="$native/tests/tarn_render_edit"
export TARN_WEB="$root/build-web"
export TARN_SOURCE="$root"
mkdir -p "$root/build-web/test-artifacts"
exec node --test --test-concurrency=1 tests/web/
