#!/usr/bin/env bash
# fuzz.sh replay            builds the fuzz targets (clang, build-fuzz/) and replays every seed
#                           corpus once
# fuzz.sh NAME [SECONDS]    runs the fuzz target NAME (any fuzz/NAME_fuzz.cpp: xpc_decode, plist,
#                           wav, ini, text, xml, setting_decrypt, datetime) for SECONDS
#                           (default 600) on a scratch copy of its corpus, with the limits the
#                           project's figures use; new inputs stay in build-fuzz/corpus-NAME/.
#                           FUZZ_JOBS=N runs N processes on that corpus (logs in
#                           build-fuzz/logs-NAME/) and prints the executions of all of them
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DPELKIN_FUZZERS=ON -DPELKIN_BENCHMARKS=OFF >/dev/null
what=${1:-replay}
if [ "$what" = replay ]; then
  targets=$(cd "$top/fuzz" && ls ./*_fuzz.cpp | sed 's|./\(.*\)_fuzz.cpp|pelkin_\1_fuzz|')
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$(nproc)" --target $targets >&2
  exec ctest --test-dir "$dir" --output-on-failure -R '_fuzz_corpus$'
fi
case "$what" in
  -h|--help) sed -n 2,8p "$0"; exit 0 ;;
esac
seconds=${2:-600}
target=pelkin_${what}_fuzz
[ -f "$top/fuzz/${what}_fuzz.cpp" ] || { echo "fuzz.sh: no fuzz target '$what' (see fuzz/*_fuzz.cpp)" >&2; exit 64; }
cmake --build "$dir" -j "$(nproc)" --target "$target" >&2
scratch=$dir/corpus-$what
mkdir -p "$scratch"
limits=(-timeout=1 -rss_limit_mb=256 -max_total_time="$seconds" -print_final_stats=1 -print_funcs=0)
jobs=${FUZZ_JOBS:-1}
if [ "$jobs" = 1 ]; then
  exec "$dir/bin/$target" "${limits[@]}" "$scratch" "$top/fuzz/corpus/$what"
fi
logs=$dir/logs-$what
rm -rf "$logs" && mkdir -p "$logs"
status=0
(cd "$logs" && "$dir/bin/$target" "${limits[@]}" -jobs="$jobs" -workers="$jobs" "$scratch" "$top/fuzz/corpus/$what") ||
  status=$?
total=$(cat "$logs"/fuzz-*.log | awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}')
echo "fuzz.sh: $jobs processes ran $total inputs of $what; logs in $logs"
exit $status
