# The Windows helpers of scripts/test.sh, which sources them: warning-free cross
# builds, the DLLs a Windows build imports, Wine prefixes and unit tests under Wine.
# They use the stage runner's `check` and state (scripts/lib/stages.sh), and
# `jobs` from test.sh.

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
