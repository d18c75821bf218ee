#!/bin/sh
# usage: scripts/sanitize.sh [CTEST_ARGS...]
# Builds every program and test with AddressSanitizer and UndefinedBehaviorSanitizer
# (our own code only, -O1) into build-asan/ and runs the whole test suite there;
# arguments go to ctest (e.g. -L cleaning). Slow: not part of CI.
set -eu
cd "$(dirname "$0")/.."

# CPython, LibTorch and XGBoost are not built with ASan. The embedded interpreter
# keeps its objects until the process ends, so the leak checker would report
# little but the interpreter's own memory: leaks are not checked. Every UB report
# stops the program with its stack, so that its test fails.
export ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ ! -f build-asan/CMakeCache.txt ]; then
  launcher=""
  command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  echo "== configuring build-asan"
  # shellcheck disable=SC2086
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
    -DVGF_BUILD_TESTS=ON -DVGF_SANITIZE=ON $launcher >"$log" 2>&1 || { cat "$log"; exit 1; }
fi
echo "== building build-asan with ${JOBS:-$(nproc)} jobs (a first build takes long)"
cmake --build build-asan -j"${JOBS:-$(nproc)}" >"$log" 2>&1 || { tail -80 "$log"; exit 1; }
echo "== running the tests under the sanitizers"
cd build-asan
PATH="/usr/bin:$PATH" ctest --output-on-failure --no-tests=error -j"${JOBS:-$(nproc)}" "$@"
