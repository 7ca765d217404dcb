#!/usr/bin/env bash
# package_test.sh SOURCE_TOP WORK_FOLDER: builds the Debian package (scripts/package.sh into
# WORK_FOLDER), installs it into this machine with dpkg -i, runs the installed programs and the
# whole capture road from the installed files, removes the package and checks what is left:
# after dpkg -r only what a purge is for, after dpkg -P nothing.
#
# It changes the machine, so it runs only as root (as CI does) and only where the package is
# not installed already and none of its accounts or folders exist; otherwise it skips and says
# why. PELKIN_SKIP_PACKAGE_TEST=1 skips it too. Whatever happens it purges the package again
# and removes the accounts it made.
set -uo pipefail
top=$1
work=$2
readonly PACKAGE=pelkines-vad
readonly HELPER=/usr/libexec/pelkines/PelkinESVadHelper
readonly VAD=/usr/bin/vad
readonly DRIVER=/var/lib/pelkines/root/Library/Audio/Plug-Ins/HAL/PelkinESVirtualAudioDevice.driver
readonly ACCOUNTS=(pelkines-audio pelkines-record pelkines-admin)

skip() { echo "SKIP: $*"; exit 77; }
[ "${PELKIN_SKIP_PACKAGE_TEST:-0}" = 1 ] && skip "PELKIN_SKIP_PACKAGE_TEST=1"
command -v dpkg >/dev/null || skip "dpkg is not installed: the package test needs a Debian system"
[ "$(id -u)" -eq 0 ] || skip "the package test installs into this machine and runs only as root"
# One package test at a time on a machine (several build folders may run theirs at once).
exec 9>/run/lock/pelkines-package-test.lock
flock -w 900 9 || skip "another package test has held the machine for 15 minutes"
dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q 'installed\|config-files' &&
  skip "$PACKAGE is installed on this machine; the test leaves it alone"
[ -e /var/lib/pelkines ] && skip "/var/lib/pelkines exists; the test leaves it alone"
made_accounts=()
for a in "${ACCOUNTS[@]}"; do getent group "$a" >/dev/null || made_accounts+=("$a"); done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  for u in pelkines-test-recorder pelkines-test-other; do getent passwd "$u" >/dev/null && userdel "$u"; done
  dpkg -P "$PACKAGE" >/dev/null 2>&1
  for a in "${made_accounts[@]}"; do
    getent passwd "$a" >/dev/null && userdel "$a" >/dev/null 2>&1
    getent group "$a" >/dev/null && groupdel "$a" >/dev/null 2>&1
  done
}
trap cleanup EXIT

# Every file and folder outside the places that change by themselves.
snapshot() {
  find /usr /etc /var /opt /srv -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log -o -path /var/tmp \
       -o -path /var/backups -o -path /var/mail -o -path /var/spool \) -prune -o -print 2>/dev/null | sort
}

echo "== building the package"
deb=$("$top/scripts/package.sh" "$work" | tail -n 1) || { echo "FAIL: scripts/package.sh failed"; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'"; exit 1; }
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Version\|Installed-Size\):/  \1:/p'

before=$(mktemp)
snapshot >"$before"

echo "== dpkg -i"
dpkg -i "$deb" || { fail "dpkg -i"; exit 1; }

"$VAD" --help >/dev/null || fail "$VAD --help"
version=$("$HELPER" --version) || fail "$HELPER --version"
[[ "$version" == PelkinESVadHelper\ * ]] || fail "helper --version printed '$version'"
echo "installed helper: $version"
# Nothing installed may look into the build tree for its libraries.
for f in "$VAD" "$HELPER" "$DRIVER/Contents/MacOS/PelkinESVirtualAudioDevice" /usr/lib/*/pelkines/*.so; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ "$runpath" == *"$top"* || "$runpath" == *"$work"* ]] && fail "$f has the build's run path $runpath"
done

# The accounts and folders the maintainer scripts made, with their owners and modes.
getent passwd pelkines-audio >/dev/null || fail "no user pelkines-audio"
getent group pelkines-record >/dev/null || fail "no group pelkines-record"
getent group pelkines-admin >/dev/null || fail "no group pelkines-admin"
expect_mode() {
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>/dev/null)
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
expect_mode /var/lib/pelkines/root/Library/Audio/Plug-Ins/HAL "755 root:root"
expect_mode "$DRIVER" "755 root:root"
# Shared objects are 0644 in a Debian package, the driver as the libraries.
expect_mode "$DRIVER/Contents/MacOS/PelkinESVirtualAudioDevice" "644 root:root"
expect_mode /run/pelkines/xpc "1775 root:pelkines-audio"
[ -L /etc/systemd/system/sockets.target.wants/com.pelkines.PelkinESVadHelper.socket ] ||
  fail "the helper's socket is not enabled"

# A recorder (a member of pelkines-record) and a user without a role, for the checks below.
# Names of this test's own: one left by an interrupted run is made afresh.
for u in pelkines-test-recorder pelkines-test-other; do getent passwd "$u" >/dev/null && userdel "$u"; done
useradd --system --no-create-home --groups pelkines-record pelkines-test-recorder
useradd --system --no-create-home pelkines-test-other

echo "== who may connect to the helper's socket"
# The socket unit's access list, applied as systemd would after binding, to a socket of the same
# mode in a folder of the run-time folder's mode: the role holders connect, others do not.
acl=$(sed -n 's/^ExecStartPost=-//p' /usr/lib/systemd/system/com.pelkines.PelkinESVadHelper.socket)
probe_dir=$(mktemp -d)
chmod 755 "$probe_dir"
probe=$probe_dir/probe.socket
# perl-base is in every Debian system, and it runs for any user.
perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_SEQPACKET, 0) or die "socket: $!\n";
  bind($s, pack_sockaddr_un($ARGV[0])) or die "bind: $!\n"; chmod 0600, $ARGV[0]; listen($s, 8); sleep 30' "$probe" &
listener=$!
for _ in $(seq 50); do [ -S "$probe" ] && break; sleep 0.1; done
${acl/\/run\/pelkines\/xpc\/com.pelkines.PelkinESVadHelper/$probe} || fail "the socket unit's access command failed: $acl"
connects() {
  setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups perl -MSocket -e \
    'socket(my $s, PF_UNIX, SOCK_SEQPACKET, 0) or die; connect($s, pack_sockaddr_un($ARGV[0])) or die' "$probe" 2>/dev/null
}
connects pelkines-audio || fail "the audio server's user cannot connect to the helper's socket"
connects pelkines-test-recorder || fail "a member of pelkines-record cannot connect to the helper's socket"
connects pelkines-test-other && fail "a user without a role can connect to the helper's socket"
kill "$listener"; wait "$listener" 2>/dev/null
rm -rf "$probe_dir"

echo "== systemd-analyze verify on the installed units"
for unit in /usr/lib/systemd/system/com.pelkines.PelkinESVadHelper.socket \
            /usr/lib/systemd/system/com.pelkines.PelkinESVadHelper.service \
            /usr/lib/systemd/system/pelkines-audio-server.service; do
  out=$(systemd-analyze verify --man=no "$unit" 2>&1)
  if [ $? -ne 0 ] || [ -n "$out" ]; then fail "verify $unit: $out"; fi
done

echo "== the capture road from the installed files"
# vad demo runs the installed helper, the installed vad as audio server and as recorder, and the
# installed driver bundle, in a private service folder; it checks the capture bit for bit.
if ! out=$(cd / && "$VAD" demo --helper "$HELPER" --driver "$DRIVER" --seconds 1 2>&1); then
  fail "vad demo from the installed files:"; echo "$out"
else
  tail -n 3 <<<"$out"
fi

echo "== the road under the package's accounts"
# As the units would run it, in a private service folder: the installed helper as root with its
# built-in requirement and roles, the audio server as pelkines-audio on the installed plug-in
# folder, the recorder as a member of pelkines-record.
road=$(mktemp -d)
chmod 755 "$road"
install -d -m 1775 -o root -g pelkines-audio "$road/xpc"
install -d -m 0700 -o pelkines-audio -g pelkines-audio "$road/state"
install -d -m 0700 -o pelkines-test-recorder "$road/recorder"
# Run in the background with &, the function's shell becomes the program, so that $! is its pid.
as() {
  local user=$1; shift
  exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups env PELKIN_XPC_SERVICE_DIR="$road/xpc" "$@"
}
wait_for() {  # wait_for FILE TEXT
  for _ in $(seq 150); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
"$HELPER" --foreground --service-dir "$road/xpc" 2>"$road/helper.log" &
helper=$!
for _ in $(seq 100); do [ -S "$road/xpc/com.pelkines.PelkinESVadHelper" ] && break; sleep 0.1; done
as pelkines-test-recorder HOME="$road/recorder" "$VAD" record "$road/recorder/capture.wav" >"$road/recorder.log" 2>&1 &
recorder=$!
wait_for "$road/recorder.log" "registered with the helper" || fail "the recorder was not registered"
as pelkines-audio HOME="$road/state" "$VAD" audio-server --plugins "${DRIVER%/*}" --state "$road/state" \
  >"$road/audio-server.log" 2>&1 &
audio=$!
wait_for "$road/recorder.log" "device connected" || fail "the driver, run by pelkines-audio, did not reach the recorder"
# A second of audio in the recorder's file (8 bytes a frame at 44.1 or 48 kHz).
for _ in $(seq 100); do [ "$(stat -c %s "$road/recorder/capture.wav" 2>/dev/null || echo 0)" -gt 400000 ] && break; sleep 0.1; done
[ "$(stat -c %s "$road/recorder/capture.wav" 2>/dev/null || echo 0)" -gt 400000 ] || fail "no audio reached the recorder"
# The user without a role may not register a recorder.
(as pelkines-test-other HOME=/ timeout 10 "$VAD" record /dev/null --seconds 2 >"$road/other.log" 2>&1)
grep -q "may not record" "$road/other.log" || fail "a user without a role was not refused:"$'\n'"$(cat "$road/other.log")"
kill -INT "$recorder"; kill -TERM "$audio"
timeout 20 tail --pid="$recorder" -f /dev/null; timeout 20 tail --pid="$audio" -f /dev/null
kill -KILL "$recorder" "$audio" 2>/dev/null; wait "$recorder" "$audio" 2>/dev/null
kill -TERM "$helper"; wait "$helper" 2>/dev/null
if [ $failures -gt 0 ]; then
  for log in "$road"/*.log; do echo "---- $log"; tail -n 20 "$log"; done
fi
rm -rf "$road"

echo "== dpkg -r"
dpkg -r "$PACKAGE" || fail "dpkg -r"
after=$(mktemp)
snapshot >"$after"
# Left for a purge: the state and system root, the masked socket and its enablement.
left=$(comm -13 "$before" "$after" | grep -v -E \
  '^/var/lib/pelkines(/|$)|^/etc/systemd/system/(sockets\.target\.wants/)?com\.pelkines\.PelkinESVadHelper\.socket$|^/etc/systemd/system/sockets\.target\.wants$|^/var/lib/systemd/deb-systemd-helper-(enabled|masked)(/|$)|^/etc/(passwd|group|shadow|gshadow)-$')
[ -z "$left" ] || fail "dpkg -r left files that a purge is not for:"$'\n'"$left"
[ -e "$VAD" ] && fail "$VAD is still there"

echo "== dpkg -P"
dpkg -P "$PACKAGE" || fail "dpkg -P"
snapshot >"$after"
left=$(comm -13 "$before" "$after" | grep -v -E '^/etc/(passwd|group|shadow|gshadow)-$')
[ -z "$left" ] || fail "dpkg -P left:"$'\n'"$left"
gone=$(comm -23 "$before" "$after")
[ -z "$gone" ] || fail "installing and purging removed files that were there before:"$'\n'"$gone"
rm -f "$before" "$after"

[ $failures -eq 0 ] && echo "package test passed" || echo "$failures failure(s)"
[ $failures -eq 0 ]
