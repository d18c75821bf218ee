#!/bin/sh
# usage: scripts/property.sh [SEEDS [FIRST]]
# Runs the property test of the programs (apps_tests, */PropertyTest.*) over
# SEEDS seeds from FIRST (default: 1000 seeds from 1), every model on each, in
# JOBS parallel runs of the test program (default 6), and prints a summary:
# runs, ended 0, agreeing, refused by code, and the disagreeing cases with their
# seeds and traits. The folders of failing cases are kept in
# $BUILD/property-failures/MODEL_SEED (BUILD defaults to build), and every
# case's outcome line (seed, model, status, verdict, traits) in
# $BUILD/property-failures/outcomes.txt.
set -eu
cd "$(dirname "$0")/.."
count=${1:-1000}
first=${2:-1}
jobs=${JOBS:-6}
build=$(cd "${BUILD:-build}" && pwd)
program=$build/apps/apps_tests
[ -x "$program" ] || { echo "no $program: build the apps_tests target first" >&2; exit 1; }
keep=$build/property-failures
rm -rf "$keep"
mkdir -p "$keep"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seeds in small ranges, so that the parallel runs finish together.
last=$((first + count - 1))
lo=$first
while [ "$lo" -le "$last" ]; do
  hi=$((lo + 4))
  [ "$hi" -gt "$last" ] && hi=$last
  echo "$lo-$hi"
  lo=$((hi + 1))
done | PROGRAM=$program WORK=$work KEEP=$keep xargs -P "$jobs" -I RANGE sh -c '
  VGF_PROPERTY_SEEDS=RANGE VGF_PROPERTY_LOG="$WORK/log.RANGE" VGF_PROPERTY_KEEP="$KEEP" PATH="/usr/bin:$PATH" \
    "$PROGRAM" --gtest_filter="*/PropertyTest.*" >"$WORK/out.RANGE" 2>&1 || true'

cat "$work"/log.* 2>/dev/null | sort -n >"$keep/outcomes.txt"
awk -v expected="$count" -v keep="$keep" '
  { runs++; status[$4]++ }
  $3 == 0 { ended0++ }
  $4 == "agree" { agree++ }
  $4 == "refused" { refused++; by_code[$3]++ }
  $4 == "badrefusal" { bad[++nbad] = $2 " " $1 " status " $3 "  traits: " $5 }
  $4 == "disagree" { wrong[++nwrong] = $2 " " $1 "  traits: " $5; traits[$5]++ }
  END {
    models = 5
    printf "runs: %d (of %d)\n", runs, expected * models
    printf "ended 0: %d, agreeing: %d, disagreeing: %d\n", ended0, agree, nwrong
    printf "refused: %d", refused
    sep = " ("
    for (c in by_code) { printf "%s%s: %d", sep, c, by_code[c]; sep = ", " }
    printf "%s\n", refused ? ")" : ""
    printf "refusals that broke the rules: %d\n", nbad
    for (i = 1; i <= nbad; i++) print "  " bad[i]
    if (nwrong) {
      print "disagreeing (model seed):"
      for (i = 1; i <= nwrong; i++) print "  " wrong[i]
      print "disagreeing by traits:"
      for (t in traits) printf "  %4d  %s\n", traits[t], t
    }
    if (nbad + nwrong) print "failing cases kept in " keep
  }' "$keep/outcomes.txt"
