#!/usr/bin/env bash
# demo.sh [vad demo options]: sets up the machine, builds, and runs the whole capture road once
# in a private folder: helper, audio server with the driver, recorder. Prints the summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir=$("$top/scripts/build.sh" plain | tail -n 1)
exec "$dir/bin/vad" demo "$@"
