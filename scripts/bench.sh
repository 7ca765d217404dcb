#!/usr/bin/env bash
# bench.sh: builds the plain flavour and runs every benchmark and measuring program once, one
# after the other, each result kept in build/bench-results/NAME.txt. The figures in
# docs/performance.md come from one run of this script.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir=$("$top/scripts/build.sh" plain | tail -n 1)
out=$dir/bench-results
mkdir -p "$out"
status=0
for bench in "$dir"/bin/bench_*; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  echo "== $name =="
  "$bench" --benchmark_counters_tabular=true 2>&1 | tee "$out/$name.txt" || status=1
done
# Measuring programs that are not Google Benchmark binaries take their defaults here.
for measure in "$dir"/bin/measure_*; do
  [ -x "$measure" ] || continue
  name=$(basename "$measure")
  echo "== $name =="
  "$measure" 2>&1 | tee "$out/$name.txt" || status=1
done
echo "results in $out"
exit $status
