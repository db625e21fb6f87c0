#!/usr/bin/env bash
# Builds the stress tests of control operations beside rendering with the thread
# sanitizer in BUILD_DIR and runs them; any data race the sanitizer reports fails.
#
#   tests/stress/run_tsan.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ $# -ne 1 ]; then
  echo "usage: tests/stress/run_tsan.sh BUILD_DIR" >&2
  exit 2
fi
build=$1
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TSAN=ON -DTARN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tarn_stress_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$build/tests/tarn_stress_tests"
