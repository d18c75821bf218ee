#!/usr/bin/env bash
# Times the data meter (vgf-tool capacity -inputfile FILE -json) on the classification tables of data/ and on a generated 100,000-row table; usage: bench/datameter.sh [BUILD_DIR] [ROWS] (defaults: build, 100000). It also times `veltrane TABLE -target T -measureonly -q` on each sample table.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rows=${2:-100000}
python=/usr/bin/python3
tool=$build/bin/vgf-tool
veltrane=$build/bin/veltrane
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_datameter.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Clean files: attributes as numbers (text as the index of its sorted value),
# rows with a missing value dropped, the target last as its sorted class index.
"$python" - "$here/data" "$work" "$rows" <<'EOF'
import csv, sys
import numpy as np

data, work, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
targets = {"iris": "species", "wine": "cultivar", "breast_cancer": "diagnosis", "penguins": "species"}
for name, target in targets.items():
    with open(f"{data}/{name}.csv", newline="") as f:
        table = list(csv.reader(f))
    header, body = table[0], [r for r in table[1:] if all(v not in ("", "NA") for v in r)]
    t = header.index(target)
    order = [i for i in range(len(header)) if i != t] + [t]
    codes = []
    for i in order:
        values = [r[i] for r in body]
        try:
            if i == t:
                raise ValueError
            [float(v) for v in values]
            codes.append(None)
        except ValueError:
            codes.append({v: k for k, v in enumerate(sorted(set(values)))})
    with open(f"{work}/{name}.clean.csv", "w") as out:
        for r in body:
            out.write(",".join(str(c[r[i]]) if c else r[i] for i, c in zip(order, codes)) + "\n")

# A generated table: 10 attributes, 3 classes from a noisy linear rule.
rng = np.random.default_rng(0)
x = rng.normal(size=(rows, 10))
score = x[:, :3].sum(axis=1) + 0.5 * rng.normal(size=rows)
labels = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3]))
np.savetxt(f"{work}/generated.clean.csv", np.column_stack([x, labels]), delimiter=",", fmt="%.17g")
EOF

seconds() { date +%s.%N; }

printf '%-28s %9s %9s  %s\n' table rows seconds result
for clean in "$work"/iris.clean.csv "$work"/wine.clean.csv "$work"/breast_cancer.clean.csv \
             "$work"/penguins.clean.csv "$work"/generated.clean.csv; do
    name=$(basename "$clean" .clean.csv)
    n=$(wc -l < "$clean")
    start=$(seconds)
    if out=$("$tool" capacity -inputfile "$clean" -json 2>"$work/err.txt"); then
        result=$(printf '%s' "$out" | "$python" -c 'import json,sys; d=json.load(sys.stdin); print(d["data_sufficiency"], "| RF", d["random_forest"]["parameters_count"], "| progression", d["capacity_progression"])')
    else
        result="FAILED: $(tail -1 "$work/err.txt")"
    fi
    end=$(seconds)
    printf '%-28s %9d %9.2f  %s\n' "capacity $name" "$n" "$(awk "BEGIN { print $end - $start }")" "$result"
done

# The whole program, when it can run the engine tools.
declare -A target=([iris]=species [wine]=cultivar [breast_cancer]=diagnosis [penguins]=species)
if [ -x "$veltrane" ]; then
    for name in iris wine breast_cancer penguins; do
        mkdir -p "$work/run_$name"
        cp "$here/data/$name.csv" "$work/run_$name/"
        start=$(seconds)
        if (cd "$work/run_$name" && PATH=/usr/bin:$PATH "$veltrane" "$name.csv" -target "${target[$name]}" \
                -measureonly -q -json r.json >/dev/null 2>&1); then
            result=ok
        else
            result="FAILED (exit $?)"
        fi
        end=$(seconds)
        printf '%-28s %9s %9.2f  %s\n' "veltrane $name" "" "$(awk "BEGIN { print $end - $start }")" "$result"
    done
fi
