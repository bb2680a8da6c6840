#!/usr/bin/env bash
# The test build alone, as CI makes it, without the rest of CI: installs
# what is missing, configures build/asan (AddressSanitizer and
# UndefinedBehaviorSanitizer) and builds the given targets, or every one.
#
#   bash scripts/test-build.sh                        # every target
#   bash scripts/test-build.sh test_workflows         # one test program
#   bash scripts/test-build.sh --run test_workflows --gtest_filter='WorkflowParser.*'
#
# With --run, the first name is a test program: it is built, then run with
# the sanitizer settings of CI and the arguments that follow. OSTREVAN_JOBS
# sets the number of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

run=0
if [ "${1:-}" = "--run" ]; then
  run=1
  shift
  if [ $# -eq 0 ]; then
    echo "usage: $0 --run TEST_PROGRAM [ARGUMENTS...]" >&2
    exit 2
  fi
fi

bash scripts/install-deps.sh

build=build/asan
jobs=${OSTREVAN_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# Line tables, compressed, are all a sanitizer report needs for file:line;
# full debug info made this build several gigabytes, more than some disks had.
# The libraries are shared here, so the many test programs link in moments,
# and the sources are compiled eight to a unit: each unit reads the headers
# and emits the inline code they share once, which halves the build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -gz" \
  -DOSTREVAN_SANITIZE=ON -DOSTREVAN_SHARED_LIBS=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld "${launcher[@]}" >/dev/null

if [ $run -eq 0 ]; then
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$build" -j "$jobs" "${targets[@]}"
  exit 0
fi

program=$1
shift
cmake --build "$build" -j "$jobs" --target "$program"
source scripts/sanitizer-env.sh
# As CTest gives every test (cmake/Ostrevan.cmake).
export LANG=C.UTF-8 LC_ALL=C.UTF-8
exec "$build/tests/$program" "$@"
