#!/usr/bin/env bash
# Memory and time of a run on a table with many classes and few rows each:
# CLASSES labels of two rows, 5 numeric attributes (about 265 KB for 3,000
# labels), `veltrane TABLE -target label -f DT`, with its peak resident memory
# (/usr/bin/time -v), wall time and the sizes of the predictor, the JSON report
# and the console text. The confusion matrices the report shows have CLASSES²
# cells; the rest of the run's memory should follow the work, not that square.
# When the reference pipeline shared/tools/peer_pipeline.py is found (PEER, needs
# Debian's python3-sklearn and python3-xgboost), it runs on the same table with
# --only DT beside it, with --split 0.5: its stratified split needs as many
# validation rows as classes.
# Usage: bench/many_classes.sh [BIN_DIR] [CLASSES] [PEER]   (defaults: build/bin, 3000, ../shared/tools/peer_pipeline.py)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
classes=${2:-3000}
peer=${3:-$here/../shared/tools/peer_pipeline.py}
python=/usr/bin/python3
veltrane=$bin/veltrane
[ -x "$veltrane" ] || { echo "no $veltrane: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_many_classes.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$python" - "$classes" "$work/many.csv" <<'PY'
import random, sys
n, path = int(sys.argv[1]), sys.argv[2]
random.seed(0)
with open(path, "w") as f:
    f.write("a,b,c,d,e,label\n")
    for k in range(n):
        base = [random.uniform(0, 10) for _ in range(5)]
        for _ in range(2):
            f.write(",".join(f"{v + random.gauss(0, 0.05):.3f}" for v in base) + f",class_{k:05d}\n")
PY

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
wall() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1"; }
size() { if [ -f "$1" ]; then stat -c %s "$1"; else echo -; fi; }

printf 'table: %s classes, %s rows, %s bytes\n' "$classes" "$((classes * 2))" "$(size "$work/many.csv")"
status=0
(cd "$work" && PATH=/usr/bin:$PATH /usr/bin/time -v "$veltrane" many.csv -target label -f DT -y \
    -json r.json -o p.py >console.txt 2>time.txt) || status=$?
printf '%-10s exit %-4s peak %8s MB  wall %-9s predictor %10s B  report %10s B  console %10s B\n' \
    veltrane "$status" "$(( $(peak "$work/time.txt") / 1024 ))" "$(wall "$work/time.txt")" \
    "$(size "$work/p.py")" "$(size "$work/r.json")" "$(size "$work/console.txt")"

if [ -f "$peer" ] && "$python" -c "import sklearn, xgboost" 2>/dev/null; then
    status=0
    /usr/bin/time -v "$python" "$peer" "$work/many.csv" label --only DT --split 0.5 >"$work/peer.json" 2>"$work/peer_time.txt" ||
        status=$?
    printf '%-10s exit %-4s peak %8s MB  wall %-9s %s\n' peer "$status" "$(( $(peak "$work/peer_time.txt") / 1024 ))" \
        "$(wall "$work/peer_time.txt")" "$(cat "$work/peer.json")"
else
    echo "peer pipeline skipped: no $peer, or no sklearn/xgboost for $python"
fi
