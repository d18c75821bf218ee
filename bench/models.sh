#!/usr/bin/env bash
# Full runs (every candidate built, validated and the best written) on the
# sample tables and on a generated 20,000-row table, next to the reference
# pipeline (scikit-learn and XGBoost, tools/peer_pipeline.py of the shared
# folder, when it and Debian's python3-sklearn and python3-xgboost are present).
# Usage: bench/models.sh [BUILD_DIR]   (default: build; the program is
# BUILD_DIR/bin/veltrane, or $VELTRANE when set)
# Runs are at default verbosity (as a user runs it, with the network time
# estimate). Per table: the wall time of our run and of the pipeline's (both measured
# from process start to end), their ratio, the validation accuracy of each
# one's chosen model, then our time per step as the run's JSON report records
# it (cleaning, split, data meter, each candidate's build, predictor compile
# and validation, bias meter when it runs), the slowest marked with "*".
# At the end: median and max of the ratios and whether the targets hold
# (median <= 1.5, none > 3). The pipeline has classifiers only, so the
# regression table (diabetes) is left out.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
python=/usr/bin/python3
veltrane=${VELTRANE:-$build/bin/veltrane}
peer=$(cd "$here/.." && pwd)/shared/tools/peer_pipeline.py
[ -x "$veltrane" ] || { echo "no $veltrane: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_models.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="/usr/bin:$PATH"

echo "program: $veltrane"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$python" - "$here/data" "$work" "$veltrane" "$peer" <<'PY'
import json, os, re, statistics, subprocess, sys, time
import numpy as np

data, work, veltrane, peer = sys.argv[1:5]

# A learnable table: 8 numeric columns, 4 classes from two noisy linear scores.
def make_synthetic(path, rows=20000, seed=7):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(rows, 8))
    X[:, 5] = rng.uniform(0, 100, size=rows)
    s1 = X[:, 0] + 0.8 * X[:, 1] - 0.5 * X[:, 2] + 0.3 * rng.normal(size=rows)
    s2 = X[:, 3] - 0.7 * X[:, 4] + 0.02 * (X[:, 5] - 50) + 0.3 * rng.normal(size=rows)
    y = (s1 > 0).astype(int) * 2 + (s2 > 0).astype(int)
    names = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    with open(path, "w") as f:
        f.write(",".join(names + ["label"]) + "\n")
        for row, label in zip(X, y):
            f.write(",".join("%.4f" % v for v in row) + ",c%d\n" % label)

tables = [("iris", "species"), ("wine", "cultivar"), ("breast_cancer", "diagnosis"),
          ("penguins", "species"), ("synthetic20k", "label")]
peer_ok = os.path.isfile(peer) and subprocess.run(
    [sys.executable, "-c", "import sklearn, xgboost"], capture_output=True).returncode == 0

def label(step):
    m = re.fullmatch(r"(building|compiling|validating|architecting|priming)_(\w+?)_(model|classifier|predictor)", step)
    if m:
        verb = {"building": "build", "compiling": "compile", "validating": "validate",
                "architecting": "architect", "priming": "prime"}[m.group(1)]
        return "%s_%s" % (verb, m.group(2).upper())
    m = re.fullmatch(r"measuring_(\w+)_bias", step)
    if m:
        return "bias_" + m.group(1).upper()
    return {"cleaning": "clean", "splitting_into_training_and_validation": "split",
            "pre-training_measurements": "datameter"}.get(step, step)

# The report records no step for the network time estimate: it is the time
# from the data meter's end to the start of the first candidate's build (that
# candidate's system meter start less its build and compile steps).
def estimate_seconds(s, steps):
    dm = s.get("data_meter") or {}
    keys = list(steps)
    first = next((i for i, k in enumerate(keys) if k.startswith(("building_", "architecting_"))), None)
    if first is None or "end_time" not in dm:
        return None
    done = next((i for i in range(first, len(keys)) if keys[i].startswith("validating_")), None)
    if done is None:
        return None
    alg = keys[done][len("validating_"):-len("_predictor")].upper()
    meter = s.get("system_meter_" + alg) or {}
    if "start_time" not in meter:
        return None
    build_start = meter["start_time"] - sum(steps[k] for k in keys[first:done])
    return max(0.0, build_start - dm["end_time"])

print("%-14s %6s | %-5s %-7s %8s | %-5s %-7s %8s | %6s" %
      ("table", "rows", "ours", "val_acc", "wall_s", "peer", "val_acc", "wall_s", "ratio"))
ratios = []
for table, target in tables:
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    csv = os.path.join(work, table + ".csv")
    if table == "synthetic20k":
        make_synthetic(csv)
    else:
        with open(os.path.join(data, table + ".csv"), "rb") as src, open(csv, "wb") as dst:
            dst.write(src.read())
    with open(csv) as f:
        rows = sum(1 for _ in f) - 1

    start = time.perf_counter()
    subprocess.run([veltrane, table + ".csv", "-target", target, "-y", "-json", "r.json"],
                   cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    model, acc, steps, estimate = "-", "-", {}, None
    try:
        s = json.load(open(os.path.join(work, "r.json")))["session"]
        sm = s.get("system_meter") or {}
        a = (sm.get("validation_stats") or {}).get("accuracy")
        model, acc = s.get("algorithm", "-"), ("%.4f" % a if a is not None else "-")
        steps = s.get("durations") or {}
        estimate = estimate_seconds(s, steps)
    except (OSError, ValueError, KeyError):
        pass

    pmodel, pacc, pwall = "-", "-", None
    if peer_ok:
        start = time.perf_counter()
        r = subprocess.run([sys.executable, peer, table + ".csv", target], cwd=work,
                           capture_output=True, text=True)
        pwall = time.perf_counter() - start
        try:
            d = json.loads(r.stdout)
            pmodel, pacc = d["best"], "%.4f" % d["best_val_acc"]
        except (ValueError, KeyError):
            pwall = None
    ratio = wall / pwall if pwall else None
    if ratio is not None:
        ratios.append(ratio)
    print("%-14s %6d | %-5s %-7s %8.2f | %-5s %-7s %8s | %6s" %
          (table, rows, model, acc, wall, pmodel, pacc, "%.2f" % pwall if pwall else "-",
           "%.2f" % ratio if ratio is not None else "-"))
    if steps:
        slowest = max(steps, key=steps.get)
        print("    steps: " + "  ".join(("*" if k == slowest else "") + "%s %.2f" % (label(k), v)
                                     for k, v in steps.items()))
        rest = wall - sum(steps.values())
        if estimate is not None:
            print("    network time estimate (between the data meter and the first build): %.2f" % estimate)
            rest -= estimate
        print("    outside steps (start, login, report, end): %.2f" % rest)

if ratios:
    med, worst = statistics.median(ratios), max(ratios)
    print("ratio ours/peer: median %.2f, max %.2f; targets (median <= 1.5, none > 3): %s" %
          (med, worst, "hold" if med <= 1.5 and worst <= 3 else "missed"))
else:
    print("ratio ours/peer: no pipeline runs")
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
