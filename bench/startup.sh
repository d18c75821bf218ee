#!/usr/bin/env bash
# Start-up cost of the programs: wall time (best of RUNS), peak memory and whether
# LibTorch was mapped, for `veltrane -h`, `vgf-report -h`, `vgf-tool capacity -h`,
# `vgf-accountd` (no arguments: usage and exit), a measure-only run of
# data/iris.csv and two runs of data/penguins.csv that end before any build:
# -cleanonly and an error exit (-nc 5, the table has 3 classes). Usage:
# bench/startup.sh [BIN_DIR] [RUNS] (defaults: build/bin, 5).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
runs=${2:-5}
for p in veltrane vgf-report vgf-tool vgf-accountd; do
    [ -x "$bin/$p" ] || { echo "no $bin/$p: build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$here/data/iris.csv" "$work/iris.csv"
cp "$here/data/penguins.csv" "$work/penguins.csv"
# The measure-only run needs python3 with numpy on PATH.
export PATH="/usr/bin:$PATH"

# measure NAME COMMAND...: prints the best wall time, the peak memory of that run
# and "yes" when the loader opened a libtorch file.
measure() {
    local name=$1
    shift
    local best="" best_kb="" t kb
    for ((i = 0; i < runs; i++)); do
        (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1) || true
        # A non-zero status adds a line before ours.
        read -r t kb < <(tail -n 1 "$work/time.txt")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$t
            best_kb=$kb
        fi
    done
    local torch=no opened
    opened=$(cd "$work" && LD_DEBUG=files "$@" 2>&1 >/dev/null || true)
    if grep -q 'file=libtorch' <<<"$opened"; then torch=yes; fi
    printf '%-52s %8s s %9s MB   %s\n' "$name" "$best" "$((best_kb / 1024))" "$torch"
}

printf '%-52s %10s %12s   %s\n' "program ($bin)" "wall" "peak memory" "libtorch"
measure "veltrane -h" "$bin/veltrane" -h
measure "vgf-report -h" "$bin/vgf-report" -h
measure "vgf-tool capacity -h" "$bin/vgf-tool" capacity -h
measure "vgf-accountd" "$bin/vgf-accountd"
measure "veltrane iris.csv -target species -measureonly" "$bin/veltrane" iris.csv -target species -measureonly -q
measure "veltrane penguins.csv -target species -cleanonly" "$bin/veltrane" penguins.csv -target species -cleanonly -y -q
measure "veltrane penguins.csv -target species -nc 5" "$bin/veltrane" penguins.csv -target species -nc 5 -y -q
