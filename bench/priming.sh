#!/usr/bin/env bash
# Times network priming on the penguins table: a run that forces the network
# (`-f NN`) and a measure-only run at default verbosity (its priming-time
# estimate trains a network for four epochs), each RUNS times; with a second
# build folder the two programs run in alternation, so that the load of the
# machine weighs on both alike. Prints each wall time and the median.
# Usage: bench/priming.sh [BUILD_DIR] [OTHER_BUILD_DIR] [RUNS]   (defaults: build, none, 5)
# Goals on an idle machine: `-f NN` within 3 s, `-measureonly` within 0.7 s.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
builds=("$(cd "${1:-$here/build}" && pwd)")
[ -n "${2:-}" ] && builds+=("$(cd "$2" && pwd)")
runs=${3:-5}
for b in "${builds[@]}"; do
    [ -x "$b/bin/veltrane" ] || { echo "no $b/bin/veltrane: build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_priming.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="/usr/bin:$PATH"
cp "$here/data/penguins.csv" "$work/"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for mode in "-f NN" "-measureonly"; do
    for i in $(seq "$runs"); do
        for b in "${builds[@]}"; do
            # shellcheck disable=SC2086
            (cd "$work" && /usr/bin/time -f "%e" -o "$work/t" "$b/bin/veltrane" penguins.csv -target species $mode \
                -y -o p.py >/dev/null 2>&1) || echo "run failed: $b $mode" >&2
            echo "$b $(cat "$work/t")" >>"$work/times$mode"
        done
    done
    for b in "${builds[@]}"; do
        walls=$(grep "^$b " "$work/times$mode" | cut -d' ' -f2)
        printf '%-14s %-50s median %6s s   runs: %s\n' "$mode" "$b" "$(echo "$walls" | median)" "$(echo $walls)"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
