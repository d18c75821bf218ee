#!/bin/sh
# Builds everything and runs every test; prints the failures' output when any fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh -DVGF_BUILD_TESTS=ON
echo "== running tests"
log=$(mktemp)
if ! (cd build && PATH="/usr/bin:$PATH" ctest --output-on-failure --no-tests=error -j"$(nproc)") \
     >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
grep -E 'tests passed|tests failed' "$log" || true
rm -f "$log"
