#!/usr/bin/env bash
# Installs what the project needs to build and test on a Debian machine. Idempotent: packages
# that are present already are not asked for again, and nothing is asked when all are there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libplist-dev libplist-utils
  libsndfile1-dev libcli11-dev libsystemd-dev libpulse-dev libdw-dev util-linux libsoxr-dev sox python3
  psmisc clang libclang-rt-14-dev
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse pipewire-bin wireplumber
  systemd dpkg-dev acl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root or install them" >&2
  exit 69
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
