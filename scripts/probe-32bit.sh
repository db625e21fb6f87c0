#!/usr/bin/env bash
# Tells whether this machine runs 32-bit x86 programs: exit status 0 if it does;
# otherwise 1, with the reason on standard output.
#
# It does not guess from the processor or the kernel's name: it runs one. The
# program is written here byte by byte (a 96-byte static i386 executable that
# calls exit(42) through int 0x80), so the answer needs no compiler, no 32-bit C
# library and no Wine. The distinct status 42 tells a program that really ran from
# a loader that failed or a shell that reported an error.
#
# This answers for the kernel; whether Wine's 32-bit loader then starts is a
# second question (scripts/test.sh asks it with `wine --version` once the loader
# is installed): that needs the 32-bit libraries too, so it can only be asked
# after installing them, which only makes sense where the kernel said yes.
# Where binfmt_misc hands i386 programs to an emulator, this says yes as well:
# such a machine does run them, if slowly.
#
# TARN_ASSUME_NO_32BIT=1 makes the answer no, to run the path for machines that
# cannot run 32-bit programs on one that can.
set -uo pipefail

if [ "${TARN_ASSUME_NO_32BIT:-0}" = 1 ]; then
  echo "32-bit programs taken not to run here (TARN_ASSUME_NO_32BIT=1)"
  exit 1
fi

# Written into the project's build folder, not /tmp: that may be mounted noexec,
# and then every probe would fail for a reason that has nothing to do with the
# kernel.
dir="$(cd "$(dirname "$0")/.." && pwd)/build"
mkdir -p "$dir"
probe="$dir/probe-i386-$$"
trap 'rm -f "$probe"' EXIT
{
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'   # 32-bit, little endian, version 1
  printf '\x02\x00\x03\x00\x01\x00\x00\x00'                          # executable, i386, version 1
  printf '\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00'          # entry 0x08048054, program header at 52, no sections
  printf '\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'  # flags, header sizes, one program header
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'  # load the file from 0 at 0x08048000
  printf '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'  # 96 bytes, read and execute
  printf '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80'          # mov eax, 1; mov ebx, 42; int 0x80
} >"$probe"
chmod +x "$probe"

out=$("$probe" 2>&1)
status=$?
[ $status -eq 42 ] && exit 0
reason=$(printf '%s' "$out" | sed -n 's/.*: \([^:]*\)$/\1/p' | head -1)
echo "this machine cannot run 32-bit programs (a static i386 program ended with status $status${reason:+: $reason})"
exit 1
