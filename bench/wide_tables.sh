#!/usr/bin/env bash
# Times a default run and a measure-only run (at the default verbosity, so
# with the time estimates) on wide tables of 60 random rows
# (numbers with 6 decimals, 3 classes), beside the reference pipeline
# (../shared/tools/peer_pipeline.py: DT, RF, MLP and linear SVM) on the same
# table. A run still going after LIMIT seconds (default 600) is stopped and
# shown as FAILED(124).
# Usage: bench/wide_tables.sh [BUILD_DIR] [COLUMNS...]   (defaults: build, 250 1000 2000 5000)
# Wall time, processor time (user + system, all threads) and peak memory come
# from /usr/bin/time (bench/timed.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
widths=("$@")
[ ${#widths[@]} -gt 0 ] || widths=(250 1000 2000 5000)
python=/usr/bin/python3
veltrane=$build/bin/veltrane
peer=$here/../shared/tools/peer_pipeline.py
limit=${LIMIT:-600}
[ -x "$veltrane" ] || { echo "no $veltrane: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_wide.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$here/bench/timed.sh"
table_head columns
have_peer=0
[ -f "$peer" ] && "$python" -c 'import sklearn, xgboost' 2>/dev/null && have_peer=1

for cols in "${widths[@]}"; do
    run=$work/run_$cols
    mkdir -p "$run"
    "$python" - "$cols" "$run/table.csv" <<'EOF'
import sys
import numpy as np

cols, out = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(cols)
x = rng.normal(size=(60, cols)).round(6)
y = rng.integers(0, 3, size=60)
with open(out, "w") as f:
    f.write(",".join([f"a{i}" for i in range(cols)] + ["y"]) + "\n")
    for row, label in zip(x, y):
        f.write(",".join(map(str, row)) + f",c{label}\n")
EOF
    row "veltrane (default run)" "$cols" "$(cd "$run" && PATH=/usr/bin:$PATH timed timeout "$limit" "$veltrane" table.csv -target y -y)"
    row "veltrane -measureonly" "$cols" "$(cd "$run" && PATH=/usr/bin:$PATH timed timeout "$limit" "$veltrane" table.csv -target y -measureonly -y)"
    if [ $have_peer -eq 1 ]; then
        row "reference pipeline" "$cols" "$(timed timeout "$limit" "$python" "$peer" "$run/table.csv" y)"
    else
        echo "reference pipeline skipped: it needs $peer and python3-sklearn, python3-xgboost"
    fi
    rm -rf "$run"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
