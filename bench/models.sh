#!/usr/bin/env bash
# Full runs (every candidate built, validated and the best written) on the
# sample tables, next to the reference pipeline (scikit-learn and XGBoost,
# tools/peer_pipeline.py of the shared folder, when it and Debian's
# python3-sklearn and python3-xgboost are present).
# Usage: bench/models.sh [BUILD_DIR]   (default: build)
# Per table: the chosen model, its validation accuracy and the run's wall time;
# the pipeline's best model, its validation accuracy and its wall time.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
python=/usr/bin/python3
veltrane=$build/bin/veltrane
peer=$(cd "$here/.." && pwd)/shared/tools/peer_pipeline.py
[ -x "$veltrane" ] || { echo "no $veltrane: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_models.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="/usr/bin:$PATH"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %-6s %-9s %-8s | %-6s %-9s %-8s\n' table model val_acc wall_s peer val_acc wall_s
for pair in iris:species wine:cultivar breast_cancer:diagnosis penguins:species; do
    table=${pair%%:*}
    target=${pair#*:}
    cp "$here/data/$table.csv" "$work/"
    start=$(date +%s.%N)
    (cd "$work" && "$veltrane" "$table.csv" -target "$target" -q -y -json r.json >/dev/null 2>&1) || true
    wall=$(echo "$(date +%s.%N) - $start" | bc)
    ours=$("$python" - "$work/r.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))["session"]
sm = s.get("system_meter") or {}
acc = (sm.get("validation_stats") or {}).get("accuracy", (sm.get("accuracy") or {}).get("model_accuracy"))
print(s.get("algorithm", "-"), round(acc, 4) if acc is not None else "-")
PY
)
    peer_out="- - -"
    if [ -f "$peer" ] && "$python" -c "import sklearn, xgboost" 2>/dev/null; then
        peer_out=$(cd "$work" && "$python" "$peer" "$table.csv" "$target" 2>/dev/null | "$python" -c \
            'import json,sys; d=json.loads(sys.stdin.read()); print(d["best"], d["best_val_acc"], d["total_s"])')
    fi
    read -r model acc <<<"$ours"
    read -r pmodel pacc pwall <<<"$peer_out"
    printf '%-18s %-6s %-9s %-8.2f | %-6s %-9s %-8s\n' "$table" "$model" "$acc" "$wall" "$pmodel" "$pacc" "$pwall"
    rm -f "$work"/*
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
