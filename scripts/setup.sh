#!/usr/bin/env bash
# Installs what the project needs to build and test on a Debian machine. Idempotent: packages
# that are present already are not asked for again, and nothing is asked when all are there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libplist-dev libplist-utils
  libxml2-dev nettle-dev
  libsndfile1-dev libcli11-dev libsystemd-dev libpulse-dev libdw-dev util-linux libsoxr-dev sox python3
  psmisc clang libclang-rt-14-dev
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse pipewire-bin wireplumber
  systemd dpkg-dev acl systemd-journal-remote
  locales tzdata pci.ids
)

# Locales whose date orders the date tests check (month-day-year is C's).
locales=(de_DE ja_JP)
generate_locales() {
  local name
  for name in "${locales[@]}"; do
    locale -a 2>/dev/null | grep -qx "$name.utf8" && continue
    if [ "$(id -u)" -ne 0 ]; then
      echo "setup: locale $name.UTF-8 is missing; run as root to generate it" >&2
      return 69
    fi
    localedef -i "$name" -f UTF-8 "$name.UTF-8"
  done
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { generate_locales; exit $?; }

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root or install them" >&2
  exit 69
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
generate_locales
