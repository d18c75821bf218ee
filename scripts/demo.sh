#!/bin/sh
# Builds veltrane and runs it on the iris sample table.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
PATH="/usr/bin:$PATH" exec ./build/bin/veltrane data/iris.csv -target species "$@"
