#!/usr/bin/env bash
# The forest candidate's cost: wall and CPU time (medians of RUNS) of
# `veltrane TABLE -f RF` on data/penguins.csv (344 rows), alone and beside 8
# busy processes, each next to the same run with OMP_NUM_THREADS=1; and on a
# generated table of 100,000 rows x 20 attributes (numpy, fixed seed) next to
# OMP_NUM_THREADS=1 (BIG_RUNS runs each). Targets: the small table within 1.5x
# of its one-thread wall time, also beside the busy processes; the large
# table at least 3x faster than on one thread.
# Usage: bench/forest.sh [BIN_DIR] [RUNS] [BIG_RUNS]   (defaults: build/bin, 5, 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
runs=${2:-5}
big_runs=${3:-3}
python=/usr/bin/python3
veltrane=$bin/veltrane
[ -x "$veltrane" ] || { echo "no $veltrane: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
"$python" -c "import numpy" 2>/dev/null || { echo "needs $python with numpy" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_forest.XXXXXX")
busy=()
stop_busy() {
    local pid
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap 'stop_busy; rm -rf "$work"' EXIT
export PATH="/usr/bin:$PATH"
unset OMP_NUM_THREADS OMP_WAIT_POLICY GOMP_SPINCOUNT

cp "$here/data/penguins.csv" "$work/small.csv"
"$python" - "$work/big.csv" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(12345)
n, d = 100000, 20
X = rng.normal(size=(n, d))
score = X[:, 0] + 0.8 * X[:, 1] - 0.6 * X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
y = np.digitize(score, [-0.7, 0.7])
with open(sys.argv[1], "w") as f:
    f.write(",".join(["a%d" % i for i in range(d)] + ["cls"]) + "\n")
    for row, c in zip(X, y):
        f.write(",".join("%.4f" % v for v in row) + ",c%d\n" % c)
PY

# measure N TABLE TARGET [VAR=VALUE...]: sets "wall cpu", the medians of N runs.
measure() {
    local n=$1 table=$2 target=$3
    shift 3
    local walls=() cpus=() t u s
    for ((i = 0; i < n; i++)); do
        (cd "$work" && env "$@" /usr/bin/time -f "%e %U %S" -o "$work/time.txt" \
            "$veltrane" "$table" -target "$target" -f RF -q -y >/dev/null 2>&1) || true
        read -r t u s < <(tail -n 1 "$work/time.txt")
        walls+=("$t")
        cpus+=("$(echo "$u + $s" | bc)")
    done
    local mw mc
    mw=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')
    mc=$(printf '%s\n' "${cpus[@]}" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')
    echo "$mw $mc"
}

# row NAME "wall cpu" "wall cpu": prints both and the wall ratio.
row() {
    read -r w c <<<"$2"
    read -r w1 c1 <<<"$3"
    printf '%-34s %8.2f %8.2f | %8.2f %8.2f | %6.2f\n' "$1" "$w" "$c" "$w1" "$c1" "$(echo "$w / $w1" | bc -l)"
}

# verdict TEXT CONDITION
verdict() {
    if [ "$(echo "$2" | bc -l)" = 1 ]; then printf '  %-60s ok\n' "$1"; else printf '  %-60s MISSED\n' "$1"; fi
}

echo "veltrane: $veltrane"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)   cpus: $(nproc)"
printf '%-34s %8s %8s | %8s %8s | %6s\n' "median s" wall cpu "1t wall" "1t cpu" ratio

small=$(measure "$runs" small.csv species)
small1=$(measure "$runs" small.csv species OMP_NUM_THREADS=1)
row "penguins (344 rows)" "$small" "$small1"

for ((k = 0; k < 8; k++)); do
    sh -c 'while :; do :; done' &
    busy+=($!)
done
loaded=$(measure "$runs" small.csv species)
loaded1=$(measure "$runs" small.csv species OMP_NUM_THREADS=1)
stop_busy
row "penguins, 8 busy processes" "$loaded" "$loaded1"

big=$(measure "$big_runs" big.csv cls)
big1=$(measure "$big_runs" big.csv cls OMP_NUM_THREADS=1)
row "100,000 x 20" "$big" "$big1"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "targets:"
verdict "penguins within 1.5x of one thread" "${small%% *} <= 1.5 * ${small1%% *}"
verdict "penguins beside 8 busy processes within 1.5x of one thread" "${loaded%% *} <= 1.5 * ${loaded1%% *}"
verdict "100,000 x 20 at least 3x faster than one thread" "${big1%% *} >= 3 * ${big%% *}"
