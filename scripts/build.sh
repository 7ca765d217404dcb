#!/usr/bin/env bash
# build.sh [plain|asan|tsan]: configures and builds one flavour into build/, build-asan/ or
# build-tsan/. Prints the build folder on its last line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
case "$flavour" in
  plain) dir=$top/build;      extra=() ;;
  asan)  dir=$top/build-asan; extra=(-DPELKIN_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)  dir=$top/build-tsan; extra=(-DPELKIN_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: build.sh [plain|asan|tsan]" >&2; exit 64 ;;
esac
jobs=$(nproc)
cmake -S "$top" -B "$dir" -DPELKIN_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" >&2
echo "$dir"
