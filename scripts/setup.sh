#!/usr/bin/env bash
# Installs what the build, the player and the tests need on a fresh machine
# (Debian). Does nothing, quickly, when everything is present already.
#   scripts/setup.sh        everything: native and Windows builds, all the tests
#                           (which of them depends on whether this machine runs
#                           32-bit programs: scripts/probe-32bit.sh)
#   scripts/setup.sh play   only what building and playing on Linux needs
#   scripts/setup.sh web    only what the WebAssembly build and its tests need
#   scripts/setup.sh mix    only what the mixing scripts measure with (song_report.py,
#                           song_sections.py, song_parts.sh)
set -euo pipefail

what=${1:-all}

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Packages to install: those whose files are missing.
need=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
want() { for p in "$@"; do installed "$p" || need+=("$p"); done; }

if [ "$what" = mix ]; then
  # numpy for spectra, libebur128 for loudness, ffmpeg's ebur128 filter.
  want python3-numpy libebur128-1 ffmpeg
  if [ ${#need[@]} -gt 0 ]; then
    echo "setup: installing ${need[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${need[@]}" >/dev/null
  fi
  exit 0
fi

want cmake ninja-build
# Every build of the tarn tool: its options and help texts (CLI11, header-only) and
# the song source format of its build, dump and import commands (toml++).
want libcli11-dev libtomlplusplus-dev
if [ "$what" != web ]; then
  want g++ libgtest-dev googletest libbenchmark-dev
  # The tarn tool's loudness measurement.
  want libebur128-dev
  # The LV2 instrument plugin (its headers), its test host (liblilv), and the
  # checks of its bundle (lv2info, and sord_validate with lv2-dev's schemas).
  want lv2-dev liblilv-dev lilv-utils sordi
  # The player loads libasound at run time and plays through the default ALSA
  # device (PulseAudio's ALSA plugin where a sound server runs).
  want libasound2 libasound2-plugins
  # The manual pages, written at build time from the tool's own help.
  want help2man
fi

if [ "$what" != play ]; then
  # The WebAssembly build (emscripten), the page's server, and its tests: Node.js
  # with npm (a Node.js that brings its own npm is kept) and headless Chromium.
  want emscripten binaryen python3 chromium
  command -v node >/dev/null || want nodejs
  command -v npm >/dev/null || want npm
fi

add_i386=0
if [ "$what" = all ]; then
  # The 32-bit Windows build, checked on every machine.
  want g++-mingw-w64-i686 mingw-w64-i686-dev wine
  # The end-to-end tests: a private sound server, an X server for the title box.
  want xvfb xdotool pulseaudio
  # The fuzz targets: clang with libFuzzer and its sanitizer runtimes.
  want clang-14 libclang-rt-14-dev
  # Writes the MIDI test files again, to check the committed ones against it.
  want python3-mido
  # The install test: the manual pages read back, the Debian package made
  # (dpkg-shlibdeps, and file, with which cpack finds the programs) and checked.
  want man-db dpkg-dev file lintian
  if "$(dirname "$0")/probe-32bit.sh" >/dev/null; then
    # 32-bit programs run here: the 32-bit Windows build runs under Wine's 32-bit
    # loader, and plays through the 32-bit ALSA plugins.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      add_i386=1
      need+=(wine32:i386 libasound2-plugins:i386)
    else
      want wine32:i386 libasound2-plugins:i386
    fi
  else
    # They do not: the same sources as 64-bit Windows programs under Wine's
    # 64-bit loader, and a 32-bit Linux build under user-mode emulation.
    want g++-mingw-w64-x86-64 mingw-w64-x86-64-dev wine64 g++-multilib qemu-user-static
  fi
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  [ $add_i386 -eq 1 ] && $sudo dpkg --add-architecture i386
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${need[@]}" >/dev/null
fi
