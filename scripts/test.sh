#!/usr/bin/env bash
# test.sh [plain|asan|tsan]...: sets up the machine, builds each flavour and runs its tests.
# With no argument: the plain build. 'all' runs the plain build, then ASan + UBSan, then the
# concurrent tests under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(plain)
[ "${flavours[0]}" = all ] && flavours=(plain asan tsan)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for f in "${flavours[@]}"; do
  dir=$("$top/scripts/build.sh" "$f" | tail -n 1)
  echo "== tests: $f =="
  label=()
  # Under ThreadSanitizer the concurrent tests run, but not the road's process trees: their
  # programs run and end many times slower there than the road's timing rules allow (a
  # recorder whose audio server is still running 300 ms after dropping the link takes that for
  # another recorder's takeover).
  # The plain and ASan builds run them.
  [ "$f" = tsan ] && label=(-L concurrent -E '^(CaptureRoad|DriverInstall|Servers/SoundServerRoad)[.]')
  # A case that fails is run once more before the run counts as failed, since the cases that
  # drive real sound servers and process trees can stumble on a heavily loaded machine. Such a
  # failure stays in the output above its rerun, to be mended rather than ignored.
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "${label[@]}" || status=1
done
exit $status
