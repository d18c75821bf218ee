#!/bin/sh
# Installs the dependencies and builds every program and test into build/.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
log=$(mktemp)
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE=/usr/bin/python3 &&
       cmake --build build -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
rm -f "$log"
