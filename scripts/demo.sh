#!/usr/bin/env bash
# demo.sh [vad demo options]: sets up the machine, builds the demo's own programs (vad, the
# helper and the driver bundle; not the tests or benchmarks, which scripts/test.sh builds) and
# runs the whole capture road once in a private folder: helper, audio server with the driver,
# recorder. Prints the summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build
"$top/scripts/setup.sh"
cmake -S "$top" -B "$dir" -DPELKIN_WERROR=ON >/dev/null
cmake --build "$dir" --target vad PelkinESVadHelper PelkinESVirtualAudioDevice -j "$(nproc)" >&2
exec "$dir/bin/vad" demo "$@"
