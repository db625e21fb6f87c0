#!/bin/sh
# Lists the plugin of the bundle with lv2info (Debian package lilv-utils) and
# checks that its four ports are there.
#   tests/lv2/lv2info.sh BUNDLE_DIR
set -eu
bundle=$1
if ! command -v lv2info >/dev/null; then
  echo "skipped: lv2info is not installed (Debian package lilv-utils)"; exit 77
fi
# A folder holding the bundle alone, so that nothing else is taken for a bundle.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$(cd "$bundle" && pwd)" "$dir/tarn.lv2"
# The system bundles give the class its name.
out=$(LV2_PATH="$dir:/usr/lib/lv2" lv2info urn:tarn:instrument 2>&1)
echo "$out"
for want in 'Name: *Tarn' 'Class: *Instrument Plugin' 'Symbol: *control' 'Symbol: *notify' \
            'Symbol: *out_left' 'Symbol: *out_right' 'worker#schedule' 'state#interface'; do
  echo "$out" | grep -Eq "$want" || { echo "lv2info does not show: $want"; exit 1; }
done
