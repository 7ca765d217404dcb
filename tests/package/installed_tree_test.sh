#!/usr/bin/env bash
# installed_tree_test.sh TREE PREFIX BUILD: an installation of this build into TREE (DESTDIR)
# under PREFIX runs where it lands: vad and the helper start and find every library, and
# nothing installed looks into the build folder BUILD for one.
set -uo pipefail
tree=$1
prefix=$2
build=$3
root=$tree$prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

vad=$root/bin/vad
helper=$root/libexec/pelkines/PelkinESVadHelper
[ -x "$vad" ] || fail "no $vad"
[ -x "$helper" ] || fail "no $helper"
"$vad" --help >/dev/null || fail "installed vad --help"
out=$("$helper" --version) || fail "installed helper --version"
[[ "$out" == PelkinESVadHelper\ * ]] || fail "helper --version printed '$out'"

libs=$(find "$root" -name 'libpelkin_*.so')
[ -n "$libs" ] || fail "no platform library installed"
driver=$(find "$tree" -path '*PelkinESVirtualAudioDevice.driver/Contents/MacOS/PelkinESVirtualAudioDevice')
[ -n "$driver" ] || fail "no driver bundle installed"
for f in "$vad" "$helper" $libs; do
  missing=$(ldd "$f" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$f: $missing"
done
for f in "$vad" "$helper" $libs $driver; do
  runpath=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  [[ "$runpath" == *"$build"* ]] && fail "$f looks into the build folder: $runpath"
done
# The driver is copied about by the helper: it names the installed library folder itself.
for f in $driver; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  lib=$(dirname "$(head -n 1 <<<"$libs")")
  [ "$tree$runpath" = "$lib" ] || fail "$f has run path '$runpath', expected ${lib#"$tree"}"
done
[ $failures -eq 0 ] && echo "installed tree runs"
[ $failures -eq 0 ]
