#!/bin/sh
# Installs the dependencies and builds every program and test into build/.
# Arguments are passed to CMake (e.g. -DVGF_BUILD_TESTS=OFF for the programs only).
set -eu
cd "$(dirname "$0")/.."
echo "== installing dependencies"
./scripts/install-deps.sh
log=$(mktemp)
echo "== configuring"
if ! cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE=/usr/bin/python3 "$@" \
     >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
echo "== building with $(nproc) jobs (a first build takes a while)"
if ! cmake --build build -j"$(nproc)" >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
rm -f "$log"
