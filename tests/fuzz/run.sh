#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/<name>_fuzz.cpp) with clang in BUILD_DIR, runs
# each on its regression inputs, which must stay clean, then fuzzes each for SECONDS
# from its seed corpus.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS
#
# Inputs of a target <name>: seeds in tests/fuzz/corpus/<name>/, regression inputs
# in tests/fuzz/regressions/<name>/ (for the song target also the files of
# tests/fixtures/bad_songs/). What a run discovers grows a working corpus in
# BUILD_DIR/fuzz/<name>/corpus, kept between runs. An input that fails (crash,
# sanitizer report, timeout, non-finite sample) is copied into
# tests/fuzz/regressions/<name>/ to be fixed and committed, and the script fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: tests/fuzz/run.sh BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARN_FUZZ=ON -DTARN_TESTS=OFF -DTARN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tarn_fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Regression inputs of a target, one path a line.
regression_inputs() {
  local name=$1 dirs=("tests/fuzz/regressions/$1")
  [ "$name" = song ] && dirs+=(tests/fixtures/bad_songs)
  for d in "${dirs[@]}"; do
    [ -d "$d" ] && find "$d" -type f ! -name 'README*' | sort
  done
  return 0
}

# Copies what a failed run left in its artifact folder into the regressions.
keep_failures() {
  local name=$1 out=$2 kept=0
  mkdir -p "tests/fuzz/regressions/$name"
  for f in "$out"/crash-* "$out"/timeout-* "$out"/oom-* "$out"/leak-* "$out"/slow-unit-*; do
    [ -f "$f" ] || continue
    cp "$f" "tests/fuzz/regressions/$name/"
    echo "fuzz: $name: kept $(basename "$f") in tests/fuzz/regressions/$name/" >&2
    kept=1
  done
  [ $kept -eq 1 ] || echo "fuzz: $name: the run failed without leaving an input" >&2
}

status=0
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  target="$build/tests/fuzz/${name}_fuzz"
  out="$root/$build/fuzz/$name"
  mkdir -p "$out/corpus"
  rm -f "$out"/crash-* "$out"/timeout-* "$out"/oom-* "$out"/leak-* "$out"/slow-unit-*

  mapfile -t inputs < <(regression_inputs "$name")
  if [ ${#inputs[@]} -gt 0 ]; then
    echo "== fuzz $name: ${#inputs[@]} regression inputs"
    if ! "$target" -timeout=10 "${inputs[@]}" >"$out/regressions.log" 2>&1; then
      tail -n 30 "$out/regressions.log" >&2
      echo "fuzz: $name: a regression input fails (log: $out/regressions.log)" >&2
      status=1
      continue
    fi
  fi

  echo "== fuzz $name: ${seconds} s"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/" "$out/corpus" "${seeds[@]}" >"$out/fuzz.log" 2>&1; then
    # The last status line carries the coverage (cov: edges, ft: features).
    grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$out/fuzz.log"
  else
    tail -n 40 "$out/fuzz.log" >&2
    keep_failures "$name" "$out"
    status=1
  fi
done
exit $status
