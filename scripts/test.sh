#!/usr/bin/env bash
# Builds everything and runs every test (CI runs this): the native build, the same
# tests under the address and undefined-behaviour sanitizers, 45 s each of
# fuzzing song images, MIDI files, song sources and the pattern notation, the
# stress test of control calls under the
# thread sanitizer, the 32-bit Windows build, then what this machine can run of
# the Windows and 32-bit checks, the web tests, and last the install and the
# packages. Of the Windows and 32-bit checks:
# - where it runs 32-bit programs: the Windows unit tests under Wine's 32-bit
#   loader, and the end-to-end tests with the 32-bit Windows build;
# - where it cannot (scripts/probe-32bit.sh tells): the same sources built as
#   64-bit Windows programs, with their unit tests and end-to-end tests under
#   Wine's 64-bit loader, and a 32-bit Linux build whose unit tests and renders
#   run under qemu-i386's user-mode emulation.
# TARN_ASSUME_NO_32BIT=1 takes the second path on any machine.
#
# It prints each stage's name and time, a table of the stages, and one closing
# line that says which Windows and 32-bit checks ran, which did not and why.
# Stops at the first stage that fails; exits 0 only when every stage passed or
# could not run here for a stated reason.
#
# scripts/test.sh STAGE... runs only the stages named (see the list at the end),
# for a quick look at one; a stage that needs what an earlier one shares or
# builds needs that one named too. The runner and the Windows helpers are in
# scripts/lib/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
wine64_loader=/usr/lib/wine/wine64   # Debian's wine64 package
wine32_loader=/usr/lib/wine/wine     # Debian's wine32:i386 package

. scripts/lib/stages.sh
. scripts/lib/windows.sh

# ---- the stages ----
stage_setup() {
  scripts/setup.sh
}

stage_probe() {
  local reason version
  if reason=$(scripts/probe-32bit.sh); then
    # The kernel runs them; the Windows checks need Wine's 32-bit loader too.
    local status=0
    [ -x "$wine32_loader" ] && version=$("$wine32_loader" --version 2>&1) || status=$?
    if [ ! -x "$wine32_loader" ]; then
      reason="Wine's 32-bit loader $wine32_loader is not installed"
    elif [ $status -eq 0 ]; then
      echo "this machine runs 32-bit programs; Wine's 32-bit loader is $version"
      share runs_32bit 1
      return
    else
      reason="Wine's 32-bit loader does not start ($wine32_loader --version: status $status${version:+, ${version%%$'\n'*}})"
    fi
    echo "$reason: taking the path for machines without 32-bit programs"
    TARN_ASSUME_NO_32BIT=1 scripts/setup.sh
  fi
  echo "$reason"
  share runs_32bit 0
  share no_32bit_reason "$reason"
}

stage_native() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
  (cd build && ctest --output-on-failure -j"$jobs")
}

stage_sanitizers() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs")
}

stage_fuzz() {
  # Four targets: 45 s each keeps the stage, building included, near 5 minutes on two cores.
  tests/fuzz/run.sh build-fuzz 45
}

stage_tsan() {
  tests/stress/run_tsan.sh build-tsan
}

stage_windows32_build() {
  local name="32-bit Windows build" imports size
  build_warning_free "$name" build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
  windows_imports "$name" i686-w64-mingw32-objdump build-win32
  size=$(stat -c %s build-win32/shell/marigold.exe)
  echo "build-win32/shell/marigold.exe: $size bytes"
  check ran "$name" "no warnings, imports only $imports, marigold.exe $size bytes"
}

stage_wine32_tests() {
  local name="32-bit Windows unit tests under Wine"
  if [ "$runs_32bit" != 1 ]; then
    check not-run "$name" "$no_32bit_reason"
    not_run "$no_32bit_reason"
  fi
  export WINEPREFIX="$root/build-win32/wineprefix"
  wine_prefix wine
  wine_unit_tests "$name" wine build-win32
}

stage_windows64() {
  if [ "$runs_32bit" = 1 ]; then
    check not-needed "64-bit Windows build, its unit tests and end-to-end tests under Wine"
    not_run "not needed: the 32-bit Windows build runs here"
  fi
  local name="64-bit Windows build" imports
  build_warning_free "$name" build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
  windows_imports "$name" x86_64-w64-mingw32-objdump build-win64
  check ran "$name" "no warnings, imports only $imports"
  # Wine's 64-bit loader, named directly: the `wine` launcher would pick the
  # 32-bit one wherever that is installed.
  export WINEPREFIX="$root/build-win64/wineprefix" WINEARCH=win64
  wine_prefix "$wine64_loader"
  wine_unit_tests "64-bit Windows unit tests under Wine" "$wine64_loader" build-win64
}

# Renders a song with the native tarn and with the 32-bit one under emulation and
# compares the files byte for byte.  NAME SONG_FILE_OR_EMPTY RENDER_OPTIONS...
m32_render_equal() {
  local song=$2 check_name="32-bit render of the $1 equals the native one"
  shift 2
  local out
  out="$root/build-m32/render-$(basename "${song:-built-in}" .song)"
  local start secs bytes
  start=$(date +%s)
  if ! build/tools/tarn render ${song:+"$song"} "$@" -o "$out-native.wav" ||
     ! qemu-i386-static build-m32/tools/tarn render ${song:+"$song"} "$@" -o "$out-m32.wav"; then
    check failed "$check_name" "tarn render failed"
    return 1
  fi
  secs=$(($(date +%s) - start))
  bytes=$(stat -c %s "$out-native.wav")
  # Equal silence would prove nothing about the arithmetic.
  if ! build/tests/tarn_pcm_compare audible "$out-native.wav"; then
    check failed "$check_name" "the native render is silent"
    return 1
  fi
  if ! cmp "$out-native.wav" "$out-m32.wav"; then
    check failed "$check_name" "the files differ"
    return 1
  fi
  echo "$bytes bytes identical (both renders took ${secs}s)"
  check ran "$check_name" "$bytes bytes"
}

stage_m32() {
  if [ "$runs_32bit" = 1 ]; then
    check not-needed "32-bit Linux build, its unit tests and renders under qemu-i386"
    not_run "not needed: the 32-bit Windows build runs here"
  fi
  build_warning_free "32-bit Linux build" build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
  check ran "32-bit Linux build" "no warnings"
  # ctest runs every test under qemu-i386-static (the build's launcher). Some
  # versions of it round a double loaded into an x87 register to the precision
  # control, which real processors never do; the engine runs with single precision
  # control and the 32-bit calling convention returns doubles in st(0). Where this
  # emulator has that fault, the test that compares the whole engine state after a
  # reset with the state synth_init left, and the one that shows pow2's series
  # rounding differently under another MXCSR rounding mode (the emulator rounds
  # the series' double result to nearest on its way back), cannot pass under it
  # and are left out, saying so.
  local name="32-bit unit tests under qemu-i386" exclude="" excluded=""
  if ! qemu-i386-static build-m32/tests/tarn_x87_return_check; then
    exclude="SynthEvents.ResetRestoresTheInitialisedEngine|Pow2.RemembersExactResultsOnlyUnderRoundingToNearest"
    excluded="; not run: ${exclude//|/ and }, as this emulator rounds doubles in x87 registers to single precision"
    echo "not run under this emulator: ${exclude//|/, }"
  fi
  if ! (cd build-m32 && ctest --output-on-failure -j"$jobs" ${exclude:+-E "^($exclude)\$"}) | tee "$state/m32.log"; then
    check failed "$name"
    return 1
  fi
  # ctest counts a skipped test (the AVX2 paths, which 32-bit builds lack) as passed.
  local total skipped
  total=$(grep -o 'tests passed, 0 tests failed out of [0-9]*' "$state/m32.log" | grep -o '[0-9]*$')
  skipped=$(grep -c '(Skipped)$' "$state/m32.log" || true)
  check ran "$name" "$((total - skipped)) passed, $skipped skipped by the tests themselves$excluded"
  # Emulation runs over ten times slower than native: a few seconds of each song.
  m32_render_equal "built-in song" "" --format s16 --seconds 8 --seed 1
  m32_render_equal "speech demo song" tests/fixtures/speech_demo.song --format s16 --seed 1
  # The speech voice on the coefficients of the engine's initialisation: about
  # -107 dBFS, so compared as floats (16-bit samples would all be 0).
  m32_render_equal "unreleased speech wait song" tests/fixtures/speech_wait_unreleased.song --format f32 --seconds 2 --seed 1
}

stage_e2e() {
  local label dir loader
  if [ "$runs_32bit" = 1 ]; then
    label="32-bit" dir=build-win32 loader=wine
  else
    label="64-bit" dir=build-win64 loader=$wine64_loader
    check not-run "32-bit Windows end-to-end tests under Wine" "$no_32bit_reason"
  fi
  local status=0
  tests/e2e/run.sh build "$dir" "$loader" | tee "$state/e2e.log" || status=$?
  # The Windows tests' results, as they were.
  local result name rest
  while read -r result name rest; do
    case $name in
      windows_render_identical:|windows_render_identical) name="$label Windows tarn.exe render equals the native one" ;;
      windows_box_and_sound:|windows_box_and_sound) name="$label Windows marigold.exe under Wine: box, caption, text, sound, exit 1" ;;
      *) continue ;;
    esac
    case $result in
      PASS) check ran "$name" ;;
      FAIL) check failed "$name" "$rest" ;;
      SKIP) check not-run "$name" "$rest" ;;
    esac
  done < <(grep -E '^(PASS|FAIL|SKIP) ' "$state/e2e.log")
  return $status
}

# The WebAssembly build: tarn.js under Node.js and the page in headless Chromium.
stage_web() {
  tests/web/run.sh build
}

# Installing: the native build into a temporary prefix, its Debian package, the
# zip of the 32-bit Windows build and the install of the WebAssembly build, all
# from the builds the stages before made.
stage_install() {
  tests/install/run.sh build build-win32 build-web/cmake
}

# The stages in order: NAME and title. Add a stage with a function and a line here.
stages=(
  "setup|installing what is missing"
  "probe|probe: does this machine run 32-bit programs"
  "native|native build and unit tests"
  "sanitizers|unit tests under the address and undefined-behaviour sanitizers"
  "fuzz|fuzzing song images, MIDI files, song sources and patterns (45 s each)"
  "tsan|control calls beside rendering, thread sanitizer"
  "windows32_build|32-bit Windows build"
  "wine32_tests|32-bit Windows unit tests under Wine"
  "windows64|64-bit Windows build and unit tests under Wine"
  "m32|32-bit Linux build under user-mode emulation"
  "e2e|end-to-end tests"
  "web|web tests"
  "install|install, manual pages, Debian package and Windows zip"
)

stages_known "$@" || exit 2
run_stages "$@"
stages_summary
[ -z "$failed_stage" ]
