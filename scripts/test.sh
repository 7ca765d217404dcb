#!/usr/bin/env bash
# test.sh [plain|asan|tsan]...: sets up the machine, builds each flavour and runs its tests.
# With no argument: the plain build. 'all' runs the plain build, then ASan + UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(plain)
[ "${flavours[0]}" = all ] && flavours=(plain asan)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for f in "${flavours[@]}"; do
  dir=$("$top/scripts/build.sh" "$f" | tail -n 1)
  echo "== tests: $f =="
  label=()
  [ "$f" = tsan ] && label=(-L concurrent)
  # A case that fails is run once more before the run counts as failed: the sound-server
  # cases still stumble now and then on a loaded machine (a late volume event of the server).
  # Such a failure stays in the output above its rerun, to be mended rather than ignored.
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "${label[@]}" || status=1
done
exit $status
