#!/usr/bin/env bash
# The generated predictors on large tables: wall time and peak memory
# (/usr/bin/time -f "%e %M") of `python3 PREDICTOR TABLE > predictions` for
# the DT, RF, SVM and NN classifiers and the linear regression, next to the
# matching scikit-learn / XGBoost model (fitted on the same training rows,
# loaded from disk) predicting the same rows and writing them to a file.
# Tables: 20 numeric columns, 3 classes (or a numeric target), numpy with fixed
# seeds; 100,000 and 1,000,000 rows; models trained on 3,000 rows. NNrank is
# the NN on tables whose first column is scaled past 65,536, so that the
# network rank-codes it and the predictor places each new value.
# Targets at 1,000,000 rows: at most 2x the library's wall time, peak memory
# under 600 MB. With OLD_BIN, the predictors that program writes are measured
# too ("before").
# Usage: bench/predictor.sh [BIN_DIR] [quick|full] [OLD_BIN]
#        (defaults: build/bin, full; quick measures 100,000 rows only)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
mode=${2:-full}
old_bin=${3:-}
python=/usr/bin/python3
[ -x "$bin/veltrane" ] || { echo "no $bin/veltrane: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
"$python" -c "import numpy, sklearn, xgboost" 2>/dev/null || { echo "needs $python with numpy, sklearn, xgboost" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_predictor.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="/usr/bin:$PATH"
sizes="100000 1000000"
[ "$mode" = quick ] && sizes=100000

# gen KIND PATH ROWS SEED TARGET(yes|no)
cat > "$work/gen.py" <<'PY'
import sys
import numpy as np
kind, path, n, seed, with_target = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "yes"
scale = 100000.0 if kind == "rank" else 1.0
rng = np.random.default_rng(seed)
d = 20
with open(path, "w") as f:
    f.write(",".join(["a%d" % i for i in range(d)] + ([("y" if kind == "reg" else "cls")] if with_target else [])) + "\n")
    for start in range(0, n, 100000):
        m = min(100000, n - start)
        X = rng.normal(size=(m, d))
        score = X[:, 0] + 0.8 * X[:, 1] - 0.6 * X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=m)
        cls = np.digitize(score, [-0.7, 0.7])
        lines = []
        for row, c, s in zip(X, cls, score):
            cells = ["%.4f" % v for v in row]
            cells[0] = "%.4f" % (row[0] * scale)
            if with_target:
                cells.append("%.4f" % s if kind == "reg" else "c%d" % c)
            lines.append(",".join(cells))
        f.write("\n".join(lines) + "\n")
PY

# The library side: fit on the training rows, save; predict loads and writes.
cat > "$work/lib_fit.py" <<'PY'
import pickle, sys
import numpy as np
from sklearn.tree import DecisionTreeClassifier
from sklearn.svm import LinearSVC
from sklearn.neural_network import MLPClassifier
from sklearn.linear_model import LinearRegression
from xgboost import XGBClassifier
kind, train, out = sys.argv[1], sys.argv[2], sys.argv[3]
raw = np.genfromtxt(train, delimiter=",", skip_header=1, dtype=str)
X = raw[:, :-1].astype(np.float64)
if kind == "reg":
    model = LinearRegression().fit(X, raw[:, -1].astype(np.float64))
else:
    y = np.unique(raw[:, -1], return_inverse=True)[1]
    model = {"DT": DecisionTreeClassifier(max_depth=8, random_state=0),
             "RF": XGBClassifier(n_estimators=20, max_depth=4, random_state=0),
             "SVM": LinearSVC(random_state=0),
             "NN": MLPClassifier(hidden_layer_sizes=(8,), max_iter=300, random_state=0)}[kind].fit(X, y)
with open(out, "wb") as f:
    pickle.dump(model, f)
PY
cat > "$work/lib_predict.py" <<'PY'
import pickle, sys
import numpy as np
model_file, table, out = sys.argv[1], sys.argv[2], sys.argv[3]
with open(model_file, "rb") as f:
    model = pickle.load(f)
X = np.loadtxt(table, delimiter=",", skiprows=1, dtype=np.float64)
np.savetxt(out, model.predict(X), fmt="%s")
PY

# measure CMD...: sets "wall peak_MB"
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
        echo "failed: $*" >&2
        cat "$work/err.txt" >&2
    }
    read -r wall kb < <(tail -n 1 "$work/time.txt")
    peak=$((kb / 1024))
}

cd "$work"
"$python" gen.py cls train.csv 3000 1 yes
"$python" gen.py rank trainrank.csv 3000 1 yes
"$python" gen.py reg trainreg.csv 3000 2 yes
for n in $sizes; do
    "$python" gen.py cls "cls_$n.csv" "$n" 10 no
    "$python" gen.py rank "rank_$n.csv" "$n" 10 no
    "$python" gen.py reg "reg_$n.csv" "$n" 11 no
done

# predictor KIND BIN: trains veltrane in its own folder and prints the predictor's path
predictor() {
    local kind=$1 vbin=$2 dir
    dir="$work/$(basename "$(dirname "$vbin")").$kind"
    mkdir -p "$dir"
    if [ "$kind" = reg ]; then
        cp trainreg.csv "$dir/train.csv"
        (cd "$dir" && "$vbin/veltrane" train.csv -target y -q -y >/dev/null 2>&1) || true
    elif [ "$kind" = NNrank ]; then
        cp trainrank.csv "$dir/train.csv"
        (cd "$dir" && "$vbin/veltrane" train.csv -target cls -f NN -q -y >/dev/null 2>&1) || true
    else
        cp train.csv "$dir/train.csv"
        (cd "$dir" && "$vbin/veltrane" train.csv -target cls -f "$kind" -q -y >/dev/null 2>&1) || true
    fi
    ls "$dir"/*.py 2>/dev/null | head -n 1
}

printf "%-5s %9s | %14s | %14s | %14s | %s\n" model rows "ours s / MB" "library s / MB" "before s / MB" "targets (1M: <=2x library, <600 MB)"
for kind in DT RF SVM NN NNrank reg; do
    ours=$(predictor "$kind" "$bin")
    [ -n "$ours" ] || { echo "no predictor for $kind" >&2; continue; }
    old=""
    [ -n "$old_bin" ] && old=$(predictor "$kind" "$(cd "$old_bin" && pwd)")
    case $kind in
        reg) "$python" lib_fit.py reg trainreg.csv "lib.$kind" ;;
        NNrank) "$python" lib_fit.py NN trainrank.csv "lib.$kind" ;;
        *) "$python" lib_fit.py "$kind" train.csv "lib.$kind" ;;
    esac
    for n in $sizes; do
        table="cls_$n.csv"
        [ "$kind" = reg ] && table="reg_$n.csv"
        [ "$kind" = NNrank ] && table="rank_$n.csv"
        measure sh -c "\"$python\" \"$ours\" \"$table\" > ours.out"
        o_wall=$wall o_peak=$peak
        measure "$python" lib_predict.py "lib.$kind" "$table" lib.out
        l_wall=$wall l_peak=$peak
        before="-"
        if [ -n "$old" ]; then
            measure sh -c "\"$python\" \"$old\" \"$table\" > old.out"
            before="$wall / $peak"
            cmp -s ours.out old.out || before="$before DIFFERENT OUTPUT"
        fi
        verdict="-"
        if [ "$n" = 1000000 ]; then
            verdict=$(awk -v o="$o_wall" -v l="$l_wall" -v m="$o_peak" 'BEGIN {
                printf "%s time (%.2fx), %s memory", (o <= 2 * l ? "met" : "MISSED"), o / l, (m < 600 ? "met" : "MISSED") }')
        fi
        printf "%-5s %9s | %6s / %5s | %6s / %5s | %14s | %s\n" "$kind" "$n" "$o_wall" "$o_peak" "$l_wall" "$l_peak" "$before" "$verdict"
    done
done
