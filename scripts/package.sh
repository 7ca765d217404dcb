#!/usr/bin/env bash
# package.sh [FOLDER]: builds the Debian package of the helper, vad and the driver bundle.
# Configures FOLDER (default build-package/) for the package's own paths (prefix /usr), builds
# only what the package holds and runs CPack. Prints the package's path on its last line.
# PELKIN_JOBS sets the build's parallelism (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  -h|--help) sed -n '2,5s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
dir=${1:-$top/build-package}
jobs=${PELKIN_JOBS:-$(nproc)}
"$top/scripts/setup.sh"
cmake -S "$top" -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKIN_WERROR=ON \
  -DPELKIN_SANITIZE= -DPELKIN_BENCHMARKS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" --target vad PelkinESVadHelper PelkinESVirtualAudioDevice -j "$jobs" >&2
rm -f "$dir"/pelkines-vad_*.deb
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$dir"/pelkines-vad_*.deb)
echo "$deb"
