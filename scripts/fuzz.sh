#!/bin/sh
# usage: scripts/fuzz.sh TARGET [SECONDS [LIBFUZZER_FLAGS...]]
# Builds the fuzz targets of fuzz/ with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs one of them for SECONDS
# (default 60) on its seeds (fuzz/corpus/TARGET). What it finds stays in
# build-fuzz/: new inputs in corpus/TARGET, crashing inputs in artifacts/TARGET.
# Not part of CI.
set -eu
cd "$(dirname "$0")/.."
targets="csv_clean xmlrpc report_json stxstate"
if [ $# -lt 1 ]; then
  echo "usage: $0 TARGET [SECONDS [LIBFUZZER_FLAGS...]]  (TARGET: $targets)" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift 1
case " $targets " in
  *" $target "*) ;;
  *) echo "$0: unknown target $target (one of: $targets)" >&2; exit 2 ;;
esac

if [ ! -f build-fuzz/CMakeCache.txt ]; then
  log=$(mktemp)
  launcher=""
  command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  # shellcheck disable=SC2086
  cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
    -DVGF_BUILD_TESTS=OFF -DVGF_FUZZ=ON $launcher >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
  rm -f "$log"
fi
# The build runs the version stamp program, itself built with the sanitizers.
ASAN_OPTIONS=detect_leaks=0 cmake --build build-fuzz -j"${JOBS:-4}" --target "fuzz_$target" >build-fuzz/build.log 2>&1 ||
  { tail -60 build-fuzz/build.log; exit 1; }

mkdir -p "build-fuzz/corpus/$target" "build-fuzz/artifacts/$target"
dict=""
case $target in
  xmlrpc) dict=-dict=fuzz/xmlrpc.dict ;;
  report_json | stxstate) dict=-dict=fuzz/json.dict ;;
esac
# Every UB report stops the run with its stack, as a crash.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# -timeout: an input taking over 5 s counts as a hang; -rss_limit_mb: over 2 GB as running out of memory.
exec "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
  -artifact_prefix="build-fuzz/artifacts/$target/" $dict "$@" "build-fuzz/corpus/$target" "fuzz/corpus/$target"
