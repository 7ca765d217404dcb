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
# Measuring programs, with the settings the report quotes. BENCH_PULSE_MINUTES sets the length
# of the sound-server drift run (0 skips it).
run() {
  local name=$1; shift
  echo "== $name $* =="
  "$dir/bin/$name" "$@" 2>&1 | tee "$out/$name.txt" || status=1
}
run pelkin_driver_stress --cycles 100000 --frames 32 --freeze-seconds 60
minutes=${BENCH_PULSE_MINUTES:-10}
if [ "$minutes" != 0 ] && command -v pulseaudio >/dev/null; then
  run vad-pulse-drift --private-server --minutes "$minutes" --period 512
fi
echo "results in $out"
exit $status
