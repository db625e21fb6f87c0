#!/usr/bin/env bash
# Builds everything and runs every test: the native build, the same tests under
# the address and undefined-behaviour sanitizers, a minute each of fuzzing song
# images and MIDI files, the stress test of control calls under the thread
# sanitizer, the 32-bit Windows build with its tests under Wine, and the
# end-to-end tests with real sound stacks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

scripts/setup.sh

echo "== native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs")

echo "== fuzzing song images and MIDI files (60 s each)"
tests/fuzz/run.sh build-fuzz 60

echo "== control calls beside rendering, thread sanitizer"
tests/stress/run_tsan.sh build-tsan

echo "== 32-bit Windows build"
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BENCH=OFF >/dev/null
cmake --build build-win32 -j"$jobs"
ls -l build-win32/shell/marigold.exe

# A Wine prefix of our own, so nothing depends on the user's; its sound goes
# through ALSA (the end-to-end tests capture it there).
export WINEPREFIX="$root/build-win32/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix (the first start takes a while)"
  DISPLAY= wineboot --init >/dev/null 2>&1
  wineserver -w
fi
DISPLAY= wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null 2>&1
wineserver -w

echo "== Windows tests under Wine"
DISPLAY= wine build-win32/tests/tarn_tests.exe

echo "== end-to-end tests"
tests/e2e/run.sh build build-win32

# ---- the WebAssembly build: tarn.js under Node.js and the page in headless Chromium
echo "== web tests"
tests/web/run.sh build
