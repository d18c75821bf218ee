#!/usr/bin/env bash
# Times a measure-only run, the data meter tool and the split tool on generated
# numeric classification tables of 20 attributes, and the same forest work done
# by scikit-learn (when Debian's python3-sklearn is installed).
# Usage: bench/measureonly.sh [BUILD_DIR] [ROWS...]   (defaults: build, 100000 1000000)
# Wall time, processor time (user + system, all threads) and peak memory come
# from /usr/bin/time; the load of the machine is printed first and last, since
# other work on it changes the wall times (the processor times less so).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
python=/usr/bin/python3
tool=$build/bin/vgf-tool
veltrane=$build/bin/veltrane
for exe in "$tool" "$veltrane"; do
    [ -x "$exe" ] || { echo "no $exe: build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_measureonly.XXXXXX")
trap 'rm -rf "$work"' EXIT

# NAME.csv: header a0..a19,target (6 decimals); NAME.clean.csv: the data meter's
# form of the same rows (no header, the class last). Three classes from a noisy
# linear rule; the same rows for the same size on every run.
generate() {
    "$python" - "$1" "$2" <<'EOF'
import sys
import numpy as np

rows, out = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(0)
x = rng.normal(size=(rows, 20)).round(6)
score = x[:, :5] @ np.array([1.0, -0.8, 0.6, 0.4, -0.3]) + 0.7 * rng.normal(size=rows)
labels = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3]))
table = np.column_stack([x, labels])
np.savetxt(f"{out}.clean.csv", table, delimiter=",", fmt="%.10g")
np.savetxt(f"{out}.csv", table, delimiter=",", fmt="%.10g",
           header=",".join([f"a{i}" for i in range(20)] + ["target"]), comments="")
EOF
}

# The data meter's forest work: for the table and for a uniform random table of
# the same class balance (one more attribute), a stratified 50/50 split, 100
# extra trees (random state 0, all cores, depth 4 beyond 1,500,000 rows),
# predictions on both halves. Prints the seconds of that work.
cat >"$work/peer.py" <<'EOF'
import sys, time
import numpy as np
from sklearn.ensemble import ExtraTreesClassifier
from sklearn.model_selection import train_test_split

table = np.loadtxt(sys.argv[1], delimiter=",", ndmin=2)
start = time.perf_counter()
def forest(x, y):
    xt, xv, yt, yv = train_test_split(x, y, train_size=0.5, random_state=0, stratify=y)
    depth = 4 if len(x) > 1500000 else None
    clf = ExtraTreesClassifier(n_estimators=100, max_depth=depth, random_state=0, n_jobs=-1)
    clf.fit(xt, yt)
    clf.predict(xt), clf.predict(xv)
x, y = table[:, :-1], table[:, -1]
forest(x, y)
rng = np.random.RandomState(0)
balance = np.bincount(y.astype(int)) / len(y)
forest(rng.random_sample((len(x), x.shape[1] + 1)), rng.choice(len(balance), len(x), p=balance))
print(f"{time.perf_counter() - start:.2f}")
EOF

. "$here/bench/timed.sh"
table_head

for rows in "${sizes[@]}"; do
    name=$work/t$rows
    generate "$rows" "$name"

    run=$work/run_$rows
    mkdir -p "$run"
    cp "$name.csv" "$run/table.csv"
    row "veltrane -measureonly" "$rows" "$(cd "$run" && PATH=/usr/bin:$PATH timed "$veltrane" table.csv -target target -measureonly -q)"

    row "vgf-tool capacity" "$rows" "$(timed "$tool" capacity -inputfile "$name.clean.csv" -json)"

    split=$work/split_$rows
    mkdir -p "$split"
    cp "$name.clean.csv" "$split/clean.csv"
    row "vgf-tool split_trainval" "$rows" "$(timed "$tool" split_trainval "$split/val.csv" -inputfile "$split/clean.csv" -trainfile "$split/train.csv")"

    if [ $have_sklearn -eq 1 ]; then
        whole=$(timed "$python" "$work/peer.py" "$name.clean.csv")
        row "scikit-learn, whole process" "$rows" "$whole"
        row "scikit-learn, forest work alone" "$rows" "$(tail -1 "$work/out.txt") - - -"
    else
        echo "scikit-learn comparison skipped: python3-sklearn is not installed (apt-get install python3-sklearn)"
    fi
    rm -rf "$run" "$split" "$name.csv" "$name.clean.csv"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
