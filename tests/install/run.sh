#!/usr/bin/env bash
# Installs the built programs as a user would and checks what arrives:
#
#   tests/install/run.sh NATIVE_BUILD_DIR [WINDOWS_BUILD_DIR [WEB_BUILD_DIR]]
#
# - `cmake --install` into a temporary prefix puts exactly the expected files
#   there (with the LV2 bundle where the build has one), and none of them names
#   the source or the build folder;
# - the installed tarn, run from elsewhere, tells the build's version and renders
#   the built-in song as the build's tarn does; the installed marigold shows the
#   title and ends with status 1 (without a sound device: ALSA is given an empty
#   configuration);
# - `man -l` formats both installed pages without a warning, `man` finds them
#   with the installed bin folder on the PATH, and tarn's page has a section for
#   every command that `tarn --help` lists;
# - `cpack -G DEB` makes a package whose dependencies are the packages of the
#   libraries the programs link, with the sound library recommended, whose files
#   are those of the install byte for byte, and on which lintian finds no error
#   (its other findings are printed);
# - with a Windows build: `cpack` there makes a zip of marigold.exe, tarn.exe,
#   the README, the song format and the copyright notice, the programs as built;
# - with a WebAssembly build (scripts/web.sh build: build-web/cmake): its install
#   is the page that scripts/web.sh assembles beside it (build-web/site).
# Everything is installed and packed in a temporary folder; in the build folders,
# only the install's own list of the files it wrote (install_manifest.txt) changes.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(cd "$1" && pwd)
windows=${2:+$(cd "$2" && pwd)}
web=${3:+$(cd "$3" && pwd)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# version, bindir, mandir, docdir, man_pages, lv2_bundle of the native build.
. "$native/install_layout.sh"

# ---- the install ----
prefix="$work/prefix"
cmake --install "$native" --prefix "$prefix" --strip >/dev/null

expected="$work/expected.txt"
{
  printf '%s\n' "$bindir/marigold" "$bindir/tarn"
  for f in ARCHITECTURE.md README.md changelog.gz copyright marigold.song.toml song-format.md; do
    echo "$docdir/$f"
  done
  if [ "$man_pages" = ON ]; then
    echo "$mandir/man1/marigold.1.gz"
    echo "$mandir/man1/tarn.1.gz"
  fi
} | sort >"$expected"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed.txt"
if [ -n "$lv2_bundle" ]; then
  # The plugin bundle: its manifest and a shared object that hosts can load.
  if [ ! -f "$prefix/$lv2_bundle/manifest.ttl" ]; then
    fail "the LV2 bundle $lv2_bundle has no manifest.ttl"
  fi
  found_lib=0
  for lib in "$prefix/$lv2_bundle"/*.so; do
    [ -f "$lib" ] || continue
    if [ "$(head -c 4 "$lib" | od -An -c | tr -d ' ')" = '177ELF' ]; then found_lib=1; fi
  done
  if [ $found_lib = 1 ]; then pass "the LV2 bundle $lv2_bundle holds its manifest and plugin library"; else
    fail "the LV2 bundle $lv2_bundle holds no plugin library"; fi
  grep -v "^$lv2_bundle/" "$work/installed.txt" >"$work/installed_outside_bundle.txt" || true
else
  cp "$work/installed.txt" "$work/installed_outside_bundle.txt"
fi
if diff -u "$expected" "$work/installed_outside_bundle.txt"; then
  pass "cmake --install puts $(wc -l <"$work/installed.txt") files in their places"
else
  fail "cmake --install: the installed files differ from the expected ones (- expected, + installed)"
fi

# Nothing installed may lead back to the checkout or the build: no path of either
# in any file (compressed ones read uncompressed).
named=""
while IFS= read -r f; do
  reader=cat
  case $f in *.gz) reader="gzip -dc" ;; esac
  if $reader "$prefix/$f" | grep -qaF -e "$root/" -e "$native/"; then named="$named $f"; fi
done <"$work/installed.txt"
if [ -z "$named" ]; then pass "no installed file names the source or build folder"; else
  fail "installed files name the source or build folder:$named"; fi

# ---- the installed programs, run from elsewhere ----
mkdir "$work/elsewhere"
cd "$work/elsewhere"
tarn="$prefix/$bindir/tarn"
shown=$(env -i PATH=/usr/bin:/bin "$tarn" --version)
if [ "$shown" = "tarn $version" ]; then pass "installed tarn --version: $shown"; else
  fail "installed tarn --version says '$shown', the build's version is $version"; fi

# Three seconds of the built-in song, against the build's own tarn.
if env -i PATH=/usr/bin:/bin "$tarn" render --seconds 3 --seed 1 -o installed.wav >render.log 2>&1 &&
   "$native/tools/tarn" render --seconds 3 --seed 1 -o built.wav >/dev/null 2>&1; then
  if ! "$native/tests/tarn_pcm_compare" audible installed.wav >/dev/null; then
    fail "installed tarn render: the render is silent"
  elif cmp -s installed.wav built.wav; then
    pass "installed tarn render: $(stat -c %s installed.wav) bytes, the build's render byte for byte"
  else
    fail "installed tarn render differs from the build's render"
  fi
else
  cat render.log
  fail "installed tarn render failed"
fi

: >"$work/asound.conf"
status=0
ALSA_CONFIG_PATH="$work/asound.conf" "$prefix/$bindir/marigold" </dev/null >marigold.out 2>marigold.err || status=$?
if [ $status -eq 1 ] && grep -qF ' M a r i g o l d /  KVZ ' marigold.out; then
  pass "installed marigold shows the title and ends with status 1"
else
  cat marigold.out marigold.err
  fail "installed marigold: status $status"
fi

# ---- the manual pages ----
if [ "$man_pages" = ON ]; then
  for page in tarn marigold; do
    file="$prefix/$mandir/man1/$page.1.gz"
    if MANWIDTH=80 man -l --warnings=w "$file" >"$page.txt" 2>"$page.warnings" && [ ! -s "$page.warnings" ] &&
       grep -q '^NAME' "$page.txt" && grep -qF "$version" "$page.txt"; then
      pass "man -l $page.1.gz: $(wc -l <"$page.txt") lines, no warnings, version $version"
    else
      cat "$page.warnings"
      fail "man -l $page.1.gz"
    fi
  done
  # `man tarn` finds the page through PATH alone (man-db looks beside each bin
  # folder), as it does for a user whose ~/.local/bin is on the PATH.
  found=$(env -u MANPATH PATH="$prefix/$bindir:/usr/bin:/bin" man -w tarn marigold 2>&1 | tr '\n' ' ')
  if [ "$found" = "$prefix/$mandir/man1/tarn.1.gz $prefix/$mandir/man1/marigold.1.gz " ]; then
    pass "man finds both pages with the installed bin folder on the PATH"
  else
    fail "man -w tarn marigold with the installed bin folder on the PATH: $found"
  fi
  commands=$("$tarn" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
  missing=""
  for command in $commands; do
    upper=$(tr '[:lower:]' '[:upper:]' <<<"$command")
    grep -q "^TARN $upper\$" tarn.txt || missing="$missing $command"
  done
  if [ -z "$commands" ]; then fail "tarn --help lists no commands"
  elif [ -z "$missing" ]; then pass "tarn's page has a section for each command:" $commands
  else fail "tarn's page has no section for:$missing"; fi
else
  fail "the build made no manual pages (help2man missing when it was configured?)"
fi

# ---- the Debian package ----
(cd "$native" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/deb/*.deb 2>/dev/null | head -n1 || true)
if [ -n "$deb" ]; then
  dpkg-deb --info "$deb" >"$work/info.txt"
  cat "$work/info.txt"
  field() { sed -n "s/^ $1: //p" "$work/info.txt"; }
  # The package of each library the installed programs link must be a
  # dependency, and nothing else may be; the sound library is recommended.
  # (The library in this system's own multiarch folder: other builds of it, such
  # as the 32-bit C library of g++-multilib, do not count.)
  triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  owner() { dpkg-query --search "*/$triplet/$1" 2>/dev/null | sed -n '1s/[:,].*//p'; }
  depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
  libraries=$(find "$prefix" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print |
    xargs -r objdump -p | sed -n 's/^ *NEEDED *//p' | sort -u)
  wanted=$(for lib in $libraries; do owner "$lib"; done | sort -u)
  alsa=$(owner libasound.so.2)
  if [ "$(field Package)" != tarn ] || [ "$(field Version)" != "$version" ]; then
    fail "package: '$(field Package)' version '$(field Version)', expected tarn $version"
  elif [ -z "$wanted" ] || [ "$depends" != "$wanted" ]; then
    fail "package depends on" $depends "; the linked libraries ($(echo $libraries)) are in" $wanted
  elif grep -qx "${alsa:-libasound2}" <<<"$depends" || ! field Recommends | grep -qw "${alsa:-libasound2}"; then
    fail "package: ${alsa:-libasound2} should be recommended, not required"
  else
    pass "package tarn $version depends on" $depends "and recommends $(field Recommends)"
  fi

  # Its files are those of the install, byte for byte (the package installs
  # under /usr).
  dpkg-deb -x "$deb" "$work/unpacked"
  if diff -r "$prefix" "$work/unpacked/usr" >"$work/contents.diff"; then
    pass "the package holds the installed files, byte for byte"
  else
    cat "$work/contents.diff"
    fail "the package's files differ from the install"
  fi

  # Every finding is printed; only errors fail. (As root, lintian says first that
  # it would rather not run as root.)
  status=0
  lintian --fail-on error --display-info --pedantic "$deb" >"$work/lintian.txt" 2>&1 || status=$?
  grep -v 'root privileges' "$work/lintian.txt" | sed 's/^/  lintian: /' || true
  if [ $status -eq 0 ]; then pass "lintian finds no error"; else fail "lintian finds errors (status $status)"; fi
else
  fail "cpack -G DEB made no package"
fi

# ---- the Windows zip ----
if [ -n "$windows" ]; then
  (cd "$windows" && cpack -B "$work/zip" >"$work/cpack-zip.log" 2>&1) || { cat "$work/cpack-zip.log"; fail "cpack (zip)"; }
  zip=$(ls "$work"/zip/*.zip 2>/dev/null | head -n1 || true)
  if [ -n "$zip" ]; then
    top=$(basename "$zip" .zip)
    (cd "$work/zip" && cmake -E tar tf "$zip" | grep -v '/$' | sort) >"$work/zip.txt"
    printf '%s\n' "$top/README.md" "$top/copyright.txt" "$top/docs/song-format.md" "$top/marigold.exe" \
      "$top/tarn.exe" | sort >"$work/zip-expected.txt"
    mkdir "$work/zip/x"
    (cd "$work/zip/x" && cmake -E tar xf "$zip")
    if ! diff -u "$work/zip-expected.txt" "$work/zip.txt"; then
      fail "$(basename "$zip"): its files differ from the expected ones (- expected, + in the zip)"
    elif ! cmp -s "$work/zip/x/$top/marigold.exe" "$windows/shell/marigold.exe" ||
         ! cmp -s "$work/zip/x/$top/tarn.exe" "$windows/tools/tarn.exe"; then
      fail "$(basename "$zip"): the programs are not those of the build"
    else
      pass "$(basename "$zip"): marigold.exe, tarn.exe as built, README.md, docs/song-format.md, copyright.txt"
    fi
  else
    fail "cpack made no zip in $windows"
  fi
fi

# ---- the web page ----
if [ -n "$web" ]; then
  cmake --install "$web" --prefix "$work/web" >/dev/null
  if diff -r "$web/../site" "$work/web/share/tarn/web" >"$work/web.diff"; then
    pass "the web build installs the page in share/tarn/web: $(ls "$work/web/share/tarn/web" | wc -l) files"
  else
    cat "$work/web.diff"
    fail "the web build's install differs from the page in build-web/site"
  fi
fi

if [ $failures -eq 0 ]; then echo "install tests: all passed"; else echo "install tests: $failures failed"; fi
[ $failures -eq 0 ]
