#!/usr/bin/env bash
# unit_security_test.sh UNIT_FOLDER: the services as this build installs them are exposed at
# most MAX_EXPOSURE (OK or better) in `systemd-analyze security --offline=yes`; the scores are
# printed, and what counts against a unit that fails. (The package test verifies the installed
# units with `systemd-analyze verify`, which needs the programs they name in place.)
set -uo pipefail
units=$1
readonly MAX_EXPOSURE=4.0

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
status=0
for unit in com.pelkines.PelkinESVadHelper.service pelkines-audio-server.service; do
  out=$(cd "$units" && systemd-analyze security --offline=yes --no-pager "$unit" 2>&1)
  score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$out")
  if [ -z "$score" ]; then
    echo "FAIL: no exposure level for $unit:"; echo "$out"; status=1; continue
  fi
  echo "$unit: exposure $score (at most $MAX_EXPOSURE)"
  if ! awk -v s="$score" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(s <= m) }'; then
    echo "FAIL: $unit is exposed at $score:"; grep '✗' <<<"$out"; status=1
  fi
done

exit $status
