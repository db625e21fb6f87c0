#!/usr/bin/env bash
# Writes tarn's manual page from the tool's own help, with help2man:
#   cmake/tarn_man_page.sh TARN OUT.1
# `tarn --help` gives the synopsis, the description, the options and the list of
# commands; every command that list names gets a section of its own ("TARN
# RENDER") from `tarn COMMAND --help`. A new command therefore appears in the page
# without anything to edit here. The date is this month, or that of
# SOURCE_DATE_EPOCH where it is set (help2man reads it), for reproducible builds.
set -euo pipefail

tarn=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The commands: the first word of each line of the "Subcommands:" block.
commands=$("$tarn" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
if [ -z "$commands" ]; then
  echo "$0: '$tarn --help' lists no commands" >&2
  exit 1
fi

# help2man reads "-o,--output FILE" as one option name followed by text: make both
# names bold, as for "-o, --output". It also takes a negative number in a
# description ("-90 dBFS") for an option; give it back its plain font.
tidy() {
  sed -E -e 's/^\\fB\\-([A-Za-z0-9])\\fR,\\-\\-([A-Za-z0-9\\-]+)/\\fB\\-\1\\fR, \\fB\\-\\-\2\\fR/' \
         -e 's/\\fB(\\-[0-9][0-9.]*)\\fR/\1/g'
}

{
  for command in $commands; do
    # The command's page as help2man writes it, from its synopsis on: its
    # sections become subsections of this command's section, and the command's
    # name, which help2man sets as an argument, is set as the literal it is.
    help2man --no-info --no-discard-stderr --help-option="$command --help" "$tarn" >"$work/$command.1"
    printf '[tarn %s]\n' "$command"
    sed -n '/^\.SH SYNOPSIS$/,$p' "$work/$command.1" | sed -E \
      -e '1d' \
      -e "s/^\\\\fI\\\\,$command \\\\\\/\\\\fR/\\\\fB$command\\\\fR /" \
      -e 's/^\.SH DESCRIPTION$/.PP/' \
      -e 's/^\.SH OPTIONS$/.SS "Options:"/' \
      -e 's/^\.SH (.*)$/.SS \1/' | tidy
    printf '\n'
  done
  cat <<'EOF'
[SEE ALSO]
.BR marigold (1),
the player of the built-in song.
.PP
The song source format that
.B tarn build
reads and
.B tarn dump
and
.B tarn import
write is described in
.IR song-format.md ,
and the built-in song's source is
.IR marigold.song.toml ,
both among the documentation in
.I share/doc/tarn
under the installation's prefix
.RI ( /usr/share/doc/tarn
for the Debian package).
EOF
} >"$work/commands.h2m"

help2man --no-info --no-discard-stderr --include "$work/commands.h2m" \
  --name "inspect, play and render song images, and build them from song source" "$tarn" |
  sed -e 's/^\.SS "Subcommands:"$/.SH COMMANDS/' | tidy >"$work/tarn.1"
mv "$work/tarn.1" "$out"
