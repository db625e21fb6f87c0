#!/usr/bin/env bash
# Builds everything (the player, the tarn tool, the tests) and plays the built-in
# song on the default sound device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh play
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"
exec build/shell/marigold
