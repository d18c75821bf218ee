#!/bin/sh
# Builds everything and runs every test.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
log=$(mktemp)
if ! (cd build && PATH="/usr/bin:$PATH" ctest --output-on-failure -j"$(nproc)") >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
grep -E 'tests passed|tests failed' "$log" || true
rm -f "$log"
