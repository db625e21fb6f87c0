#!/usr/bin/env bash
# Builds everything and runs every test (CI runs this): the native build, the same
# tests under the address and undefined-behaviour sanitizers, a minute each of
# fuzzing song images and MIDI files, the stress test of control calls under the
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
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
wine64_loader=/usr/lib/wine/wine64   # Debian's wine64 package
wine32_loader=/usr/lib/wine/wine     # Debian's wine32:i386 package

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
: >"$state/env"
: >"$state/checks"
: >"$state/stages"

# ---- for the stages ----
# A stage is a function stage_NAME, run in a subshell under `set -e`: any failing
# command fails it. It passes by returning 0; `not_run REASON` ends it as a stage
# that cannot run on this machine. `share NAME VALUE` hands a value to the stages
# after it.
share() { printf '%s=%q\n' "$1" "$2" >>"$state/env"; }
not_run() { printf '%s' "$*" >"$state/not_run"; return 77; }
# The Windows and 32-bit checks, for the closing line: `check ran|failed|not-run
# NAME [DETAIL OR REASON]`.
check() { printf '%s\t%s\t%s\n' "$1" "$2" "${3:-}" >>"$state/checks"; }

# Builds a cross build whose compiler warnings are errors and whose log must show
# no warning of the linker either.  CHECK_NAME DIR CMAKE_ARGS...
build_warning_free() {
  local name=$1 dir=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTARN_BENCH=OFF "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" 2>&1 | tee "$state/build.log"; then
    check failed "$name" "the build failed"
    return 1
  fi
  if grep -i 'warning:' "$state/build.log"; then
    check failed "$name" "warnings"
    return 1
  fi
}

# The DLLs a Windows build may import: Windows' own, present on every installation.
windows_dlls="kernel32.dll user32.dll dsound.dll msvcrt.dll"
# Sets `imports` to the DLLs the executables of a Windows build import; fails on
# any other.  CHECK_NAME OBJDUMP DIR
windows_imports() {
  local name=$1 objdump=$2 dir=$3 exe dll found
  imports=""
  for exe in shell/marigold.exe tools/tarn.exe tests/tarn_tests.exe; do
    found=$("$objdump" -p "$dir/$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    for dll in $found; do
      if ! grep -qiwF -- "$dll" <<<"$windows_dlls"; then
        echo "$dir/$exe imports $dll, which is not one of Windows' own DLLs"
        check failed "$name" "$exe imports $dll"
        return 1
      fi
      grep -qiwF -- "$dll" <<<"$imports" || imports="$imports${imports:+ }$dll"
    done
  done
  echo "imports: $imports"
}

# A Wine prefix of the build's own, so that nothing depends on the user's; its
# sound goes through ALSA (the end-to-end tests capture it there).  LOADER
wine_prefix() {
  local loader=$1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix $WINEPREFIX (the first start takes a while)"
    DISPLAY= "$loader" wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  DISPLAY= "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null 2>&1
  wineserver -w
}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Runs the unit tests of a Windows build under Wine.  CHECK_NAME LOADER DIR
wine_unit_tests() {
  if ! DISPLAY= "$2" "$3/tests/tarn_tests.exe" 2>&1 | tee "$state/wine_tests.log"; then
    check failed "$1"
    return 1
  fi
  check ran "$1" "$(grep -o '^\[  PASSED  \] [0-9]* tests' "$state/wine_tests.log" | grep -o '[0-9]*') passed"
}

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
  tests/fuzz/run.sh build-fuzz 60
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
  "fuzz|fuzzing song images and MIDI files (60 s each)"
  "tsan|control calls beside rendering, thread sanitizer"
  "windows32_build|32-bit Windows build"
  "wine32_tests|32-bit Windows unit tests under Wine"
  "windows64|64-bit Windows build and unit tests under Wine"
  "m32|32-bit Linux build under user-mode emulation"
  "e2e|end-to-end tests"
  "web|web tests"
  "install|install, manual pages, Debian package and Windows zip"
)

# ---- running them ----
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

failed_stage=""
total_start=$(date +%s)
for entry in "${stages[@]}"; do
  name=${entry%%|*}
  title=${entry#*|}
  if [ -n "$failed_stage" ]; then
    printf '%s\t%s\t%s\n' "$title" "not run: stage '$failed_stage' failed" "" >>"$state/stages"
    continue
  fi
  echo "== $title"
  rm -f "$state/not_run"
  start=$(date +%s)
  ( set -e; . "$state/env"; "stage_$name" )
  rc=$?
  secs=$(($(date +%s) - start))
  case $rc in
    0) result="passed" ;;
    77) result="not run: $(cat "$state/not_run")" ;;
    *) result="FAILED (status $rc)"; failed_stage=$name ;;
  esac
  . "$state/env"
  printf '%s\t%s\t%s\n' "$title" "$result" "$(duration $secs)" >>"$state/stages"
  echo "== $title: $result, $(duration $secs)"
done
total=$(($(date +%s) - total_start))

echo
echo "== stages"
while IFS=$'\t' read -r title result time; do
  printf '  %-66s %8s  %s\n' "$title" "$time" "$result"
done <"$state/stages"
printf '  %-66s %8s\n' "total" "$(duration $total)"

# One line: which Windows and 32-bit checks ran, which failed, which did not run
# (grouped by the reason), and what this machine is.
listed() {  # KIND [REASON]: the checks of that kind (and reason), with their details
  local kind=$1 reason=${2-} k name detail list="" sep=""
  while IFS=$'\t' read -r k name detail; do
    [ "$k" = "$kind" ] || continue
    if [ $# -ge 2 ]; then
      [ "$detail" = "$reason" ] || continue
      detail=""
    fi
    list="$list$sep$name${detail:+ ($detail)}"
    sep="; "
  done <"$state/checks"
  printf '%s' "$list"
}
case ${runs_32bit:-} in
  1) machine="32-bit programs run here" ;;
  0) machine=$no_32bit_reason ;;
  *) machine="not known whether 32-bit programs run here" ;;
esac
line="Windows and 32-bit checks [$machine]. Ran: $(listed ran)"
[ -n "$(listed failed)" ] && line="$line. FAILED: $(listed failed)"
while IFS= read -r reason; do
  [ -n "$reason" ] && line="$line. Could not run, $reason: $(listed not-run "$reason")"
done < <(awk -F'\t' '$1 == "not-run" { print $3 }' "$state/checks" | awk '!seen[$0]++')
[ -n "$(listed not-needed)" ] && line="$line. Not needed here: $(listed not-needed)"
[ -n "$failed_stage" ] && line="$line. Not reached: the stages after '$failed_stage', which failed"
echo
echo "$line."

[ -z "$failed_stage" ]
