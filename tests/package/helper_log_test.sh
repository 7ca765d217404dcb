#!/usr/bin/env bash
# helper_log_test.sh HELPER VAD: the helper's log lines as a service and on a terminal.
#   - with JOURNAL_STREAM naming its standard error, every line opens with a level prefix;
#   - without it, or when it names another stream (inherited from a parent), none does;
#   - a command it runs (the audio server's restart after a "LOAD_DRIVER") is one line with
#     its exit status and its output, and the command's own text never stands alone.
set -uo pipefail
helper=$1
vad=$2
folder=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null; wait 2>/dev/null; rm -rf "$folder"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A process name no process has, so that killall finds nothing and says so.
name=pelkin-none-$$

# run_helper LOG [JOURNAL_STREAM]: starts the helper with standard error appended to LOG.
run_helper() {
  local log=$1 stream=${2:-}
  rm -rf "$folder/xpc" && mkdir -p "$folder/xpc" "$folder/root"
  env ${stream:+JOURNAL_STREAM=$stream} "$helper" --foreground --trust-own-user --service-dir "$folder/xpc" \
    --system-root "$folder/root" --allow-executable "$vad" --audio-server-process "$name" 2>>"$log" &
  pid=$!
  for _ in $(seq 100); do [ -S "$folder/xpc/com.pelkines.PelkinESVadHelper" ] && return 0; sleep 0.1; done
  fail "the helper did not offer its service:"; cat "$log"; return 1
}
stop_helper() { kill -TERM "$pid"; wait "$pid"; pid=; }
# A "LOAD_DRIVER" of a bundle with a version: installed (or refused), and either way the audio
# server is restarted.
mkdir -p "$folder/offered.driver/Contents"
cat >"$folder/offered.driver/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleVersion</key><string>1.0</string></dict></plist>
PLIST
offer() {
  PELKIN_XPC_SERVICE_DIR=$folder/xpc timeout 30 "$vad" install "$folder/offered.driver" >/dev/null 2>&1 ||
    fail "vad install failed"
}

log=$folder/journal.log
: >"$log"
run_helper "$log" "$(stat -c '%d:%i' "$log")" && { offer; stop_helper; }
[ -s "$log" ] || fail "the helper logged nothing to the journal stream"
bad=$(grep -v -E '^<[3-7]>' "$log")
[ -z "$bad" ] || fail "lines without a level prefix on the journal stream:"$'\n'"$bad"
grep -q -E "^<5>command \"killall $name\" exited with status 1: $name: no process found$" "$log" ||
  fail "no line for the restart command:"$'\n'"$(cat "$log")"

for variant in plain inherited; do
  log=$folder/$variant.log
  other=$folder/other
  : >"$log"; : >"$other"
  stream=
  [ $variant = inherited ] && stream=$(stat -c '%d:%i' "$other")
  run_helper "$log" "$stream" && { offer; stop_helper; }
  [ -s "$log" ] || fail "$variant: the helper logged nothing"
  bad=$(grep -E '^<[0-9]>' "$log")
  [ -z "$bad" ] || fail "$variant: level prefixes on a plain stream:"$'\n'"$bad"
  grep -q -E "^command \"killall $name\" exited with status 1: $name: no process found$" "$log" ||
    fail "$variant: no line for the restart command:"$'\n'"$(cat "$log")"
  alone=$(grep -E "^$name: no process found" "$log")
  [ -z "$alone" ] || fail "$variant: the command's output reached the log on its own"
done

[ $failures -eq 0 ] && echo "helper log test passed"
[ $failures -eq 0 ]
