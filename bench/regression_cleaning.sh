#!/usr/bin/env bash
# Times the cleaning of a generated regression table (a clean-only run and a
# measure-only run), beside the same cleaning as the reference pipeline
# (../shared/tools/peer_pipeline.py) does it plus a scikit-learn ridge fit.
# Usage: bench/regression_cleaning.sh [BUILD_DIR] [ROWS...]   (defaults: build, 300000)
# The table: 10 numeric features and y = a linear rule plus noise, 6 decimals;
# about 1 % of the cells blank, NA or "-" (a stray text); once as it is, once
# with "-" in the first row's first cell. Wall time, processor time (user + system, all threads) and
# peak memory come from /usr/bin/time (bench/timed.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(300000)
python=/usr/bin/python3
veltrane=$build/bin/veltrane
[ -x "$veltrane" ] || { echo "no $veltrane: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_regression.XXXXXX")
trap 'rm -rf "$work"' EXIT

generate() {
    "$python" - "$1" "$2" "$3" <<'EOF'
import sys
import numpy as np

rows, out, stray = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "stray"
rng = np.random.default_rng(0)
x = rng.normal(size=(rows, 10)).round(6)
y = (x @ np.linspace(-2, 2, 10) + 0.1 * rng.normal(size=rows)).round(6)
cells = x.astype(str)
gaps = rng.random(size=cells.shape) < 0.01
cells[gaps] = rng.choice(["", "NA", "-"], size=int(gaps.sum()))
if stray:
    cells[0, 0] = "-"
with open(out, "w") as f:
    f.write(",".join([f"a{i}" for i in range(10)] + ["y"]) + "\n")
    for row, target in zip(cells, y):
        f.write(",".join(row) + f",{target}\n")
EOF
}

# The reference pipeline's cleaning (csv reader, float per cell, a column
# mean for blanks and markers), then a ridge fit. Prints the seconds of each.
cat >"$work/peer.py" <<'EOF'
import csv, sys, time
import numpy as np
start = time.perf_counter()
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
header, rows = rows[0], [r for r in rows[1:] if r]
def num(s):
    try: return float(s)
    except ValueError: return np.nan
X = np.array([[num(v) for v in r[:-1]] for r in rows])
X = np.where(np.isnan(X), np.nanmean(X, axis=0), X)
y = np.array([float(r[-1]) for r in rows])
clean = time.perf_counter() - start
from sklearn.linear_model import Ridge
start = time.perf_counter()
Ridge(alpha=1.0).fit(X, y)
print(f"{clean:.2f} {time.perf_counter() - start:.2f}")
EOF

. "$here/bench/timed.sh"
table_head

for rows in "${sizes[@]}"; do
    for first in plain stray; do
        run=$work/run_$rows
        mkdir -p "$run"
        generate "$rows" "$run/table.csv" "$first"
        row "veltrane -cleanonly ($first)" "$rows" "$(cd "$run" && PATH=/usr/bin:$PATH timed "$veltrane" table.csv -target y -cleanonly -q)"
        row "veltrane -measureonly ($first)" "$rows" "$(cd "$run" && PATH=/usr/bin:$PATH timed "$veltrane" table.csv -target y -measureonly -q)"
        if [ $have_sklearn -eq 1 ]; then
            row "reference clean + ridge ($first)" "$rows" "$(timed "$python" "$work/peer.py" "$run/table.csv")"
            read -r clean fit < <(tail -1 "$work/out.txt")
            row "  reference cleaning alone" "$rows" "$clean - - -"
            row "  scikit-learn ridge fit alone" "$rows" "$fit - - -"
        else
            echo "reference comparison skipped: python3-sklearn is not installed (apt-get install python3-sklearn)"
        fi
        rm -rf "$run"
    done
done
echo "load after: $(uptime | sed 's/.*load average: //')"
