#!/usr/bin/env bash
# Installs what is missing, checks the format of our sources, that every
# file compiles for Windows and that each header compiles alone, builds
# every target in Release, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then each benchmark once on a
# small input so that they keep building and running, with one line of its
# figures.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/asan
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# Each step says how long it took, so the log shows where CI's time goes
# (CTest gives its own total at the end).
step_start=$(date +%s)
step_done() {
  echo "== $1: $(($(date +%s) - step_start)) s"
  step_start=$(date +%s)
}

# First, as it takes seconds: a misformatted file fails the run.
bash scripts/check-format.sh
step_done "format check"

OSTREVAN_JOBS=$jobs bash scripts/check-windows.sh --out build/windows-check
step_done "windows check"

# Every target, tests and benchmarks included, must also build as users'
# and benchmarks build it: Release (-O3) with the warnings as errors, where
# GCC warns of things the sanitizer build's -O1 never sees. Built only, not
# run; shared libraries and eight sources to a unit, as below, keep it short.
cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREVAN_BUILD_TESTS=ON \
  -DOSTREVAN_SHARED_LIBS=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld "${launcher[@]}" >/dev/null
# The configured build gives the include paths: each header parsed alone.
OSTREVAN_JOBS=$jobs bash scripts/check-headers.sh build/release-check
step_done "header check"
cmake --build build/release-check -j "$jobs"
step_done "release build"

# The sanitizer build, configured as a newcomer's test build is.
OSTREVAN_JOBS=$jobs bash scripts/test-build.sh
step_done "build"

source scripts/sanitizer-env.sh

# One line for each benchmark: its figure against its target (the first line
# that names a target, else its last line), so that a slowdown shows in the
# log. A figure never fails the run; a benchmark that fails does.
for b in "$build"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue  # not the *_autogen folders
  start=$(date +%s%N)
  output=$("$b" --benchmark_min_time=0.01 --small)
  line=$(printf '%s\n' "$output" | grep -m1 -i 'target' || printf '%s\n' "$output" | grep -v '^\s*$' | tail -n 1)
  ms=$((($(date +%s%N) - start) / 1000000))
  printf '%s (%d.%d s): %s\n' "$(basename "$b")" $((ms / 1000)) $((ms % 1000 / 100)) "$(echo "$line" | sed 's/^ *//')"
done
step_done "benchmarks"

(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)
