#!/bin/sh
# Validates the bundle's description files against the LV2 schemas that Debian's
# lv2-dev installs (sord_validate from the sordi package).
#   tests/lv2/validate.sh BUNDLE_DIR
set -eu
bundle=$1
if ! command -v sord_validate >/dev/null; then
  echo "skipped: sord_validate is not installed (Debian package sordi)"; exit 77
fi
schemas=""
for dir in /usr/lib/lv2 /usr/lib/*/lv2 /usr/local/lib/lv2; do
  [ -d "$dir" ] && schemas="$schemas $(find "$dir" -name '*.ttl' ! -path '*tarn.lv2*' | sort)"
done
if [ -z "$(echo $schemas | grep -o 'lv2core.ttl' || true)" ]; then
  echo "skipped: the LV2 schemas are not installed (Debian package lv2-dev)"; exit 77
fi
# shellcheck disable=SC2086
out=$(sord_validate $schemas "$bundle"/manifest.ttl "$bundle"/tarn.ttl 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# It closes with "Found N errors among M files"; any warning fails the check too.
echo "$out" | grep -q 'Found 0 errors' || exit 1
if echo "$out" | grep -iq 'warning'; then exit 1; fi
