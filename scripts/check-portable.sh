#!/usr/bin/env bash
# check-portable.sh [--help] [FOLDER...]: fails when Linux shows in a portable source file.
#
# The library, the helper and the driver keep their Linux pieces in linux/ folders beside the
# portable code, chosen by the build; every other source file there is portable and may use
# only what POSIX and C++ offer. This lists each Linux-only header, call, constant, path and
# platform #if found in a portable file, as file:line: what: text.
#
# Outside the check: linux/ folders, platform/ (the platform layers are Linux by design), and
# test code: *_test.cpp, tests/ folders, the test-support files and test programs beside the
# production code, the stress program. Comments are not looked at; string literals are.
#
# Exit status: 0 when the portable files are clean, 1 when something was found, 64 for a bad
# command line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

folders=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) echo "check-portable.sh: unknown option $arg" >&2; usage >&2; exit 64 ;;
    *) folders+=("$arg") ;;
  esac
done
[ ${#folders[@]} -eq 0 ] && folders=(lib helper driver)
cd "$top"
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || { echo "check-portable.sh: no folder $folder under $top" >&2; exit 64; }
done

# Linux-only system headers. Beyond the kernel's own (linux/, asm/) and systemd's and
# elfutils' folders: the sys/ headers of Linux system calls; mntent.h (the mount table);
# sys/random.h (getrandom; POSIX has getentropy in unistd.h); sys/mount.h, sys/auxv.h,
# sys/personality.h, sys/fsuid.h, sys/capability.h; malloc.h (glibc's allocator extensions);
# libudev.h. execinfo.h (backtrace) is shared with the BSDs and counts as portable.
linux_dirs='linux|asm|asm-generic|systemd|elfutils'
linux_sys='inotify|epoll|sysinfo|prctl|syscall|signalfd|eventfd|timerfd|xattr|vfs|statfs|sendfile'
linux_sys+='|pidfd|sysmacros|fanotify|memfd|random|mount|auxv|personality|fsuid|capability'
linux_top='mntent|malloc|libudev'

# Linux calls that POSIX lacks: pidfd_*, syscall, prctl, the *xattr family, sd_* (systemd),
# renameat2, copy_file_range, syncfs, getrandom, memfd_create, statfs/fstatfs (POSIX has
# statvfs), inotify_*, epoll_*, signalfd, eventfd, timerfd_*, sendfile, gettid. pipe2 and
# accept4 are POSIX since 2024 and count as portable.
linux_calls='pidfd_[a-z_]+|syscall|prctl|[lf]?(get|set|list|remove)xattr|sd_[a-z_]+|renameat2'
linux_calls+='|copy_file_range|syncfs|getrandom|memfd_create|f?statfs|inotify_[a-z_]+'
linux_calls+='|epoll_[a-z_]+|signalfd|eventfd|timerfd_[a-z_]+|sendfile|gettid'

# Linux-only constants: the FS_IOC_* ioctls (inode flags), renameat2's modes, open's O_PATH
# and O_TMPFILE, the peer credentials of SO_PEERCRED and SO_PEERPIDFD (POSIX has none;
# getpeereid is the BSDs').
linux_constants='FS_IOC_[A-Z_]+|RENAME_(EXCHANGE|NOREPLACE|WHITEOUT)|O_PATH|O_TMPFILE'
linux_constants+='|SO_PEERCRED|SO_PEERPIDFD'

# Each rule: what it finds, whether it looks at code only or at string literals too, and its
# pattern (grep -E).
rules=(
  "Linux header|code|#[[:space:]]*include[[:space:]]*<(${linux_dirs})/"
  "Linux header|code|#[[:space:]]*include[[:space:]]*<(sys/(${linux_sys})|${linux_top})\\.h>"
  "Linux call|code|(^|[^A-Za-z0-9_])(${linux_calls})[[:space:]]*\\("
  "Linux constant|code|(^|[^A-Za-z0-9_])(${linux_constants})([^A-Za-z0-9_]|$)"
  "platform chosen by #if|code|__(gnu_)?linux(__)?([^A-Za-z0-9_]|$)"
  "header of a linux/ folder|text|#[[:space:]]*include[[:space:]]*\"([^\"]*/)?linux/"
  "Linux path|text|\"/(proc|sys)(/|\")"
  "Linux path|text|\"[^\"]*os-release"
)

# The file's code line for line with its comments blanked; with "blank", also the insides of
# its string and character literals.
code_of() {
  awk -v blank="${2:-}" '
    BEGIN { inBlock = 0 }
    {
      out = ""; inString = ""; n = length($0)
      for (i = 1; i <= n; i++) {
        c = substr($0, i, 1); next2 = substr($0, i, 2)
        if (inBlock) { if (next2 == "*/") { inBlock = 0; i++ } continue }
        if (inString != "") {
          if (c == "\\") { out = out (blank ? "" : c substr($0, i + 1, 1)); i++ }
          else if (c == inString) { out = out c; inString = "" }
          else if (!blank) out = out c
          continue
        }
        if (next2 == "//") break
        if (next2 == "/*") { inBlock = 1; i++; continue }
        if (c == "\"" || c == "\047") inString = c
        out = out c
      }
      print out
    }' "$1"
}

is_outside_check() {
  case "$1" in
    */linux/*|platform/*|*/platform/*) return 0 ;;
    */tests/*|*_test.cpp|*/stress/*) return 0 ;;
  esac
  # Test support and test programs that still sit beside production code.
  [[ "${1##*/}" =~ Test(Support|Peer|Helper|Child)|Probe\.|CrossCheck\. ]]
}

# Every pattern at once, for a first pass over the raw files: a file none of them matches,
# comments and literals included, has nothing to report.
any_pattern=$(for rule in "${rules[@]}"; do echo "${rule#*|*|}"; done | paste -sd '|')

found=0
checked=0
while IFS= read -r -d '' file; do
  file=${file#./}
  is_outside_check "$file" && continue
  checked=$((checked + 1))
  if [[ "${file##*/}" =~ Linux\. ]]; then
    echo "$file: a Linux file outside a linux/ folder"
    found=1
  fi
  grep -qE -- "$any_pattern" "$file" || continue
  text=$(code_of "$file")
  code=$(code_of "$file" blank)
  for rule in "${rules[@]}"; do
    IFS='|' read -r what view pattern <<<"$rule"
    [ "$view" = code ] && subject=$code || subject=$text
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      echo "$file:$line: $what: $(sed -n "${line}{s/^[[:space:]]*//;p}" "$file")"
      found=1
    done < <(grep -nE -- "$pattern" <<<"$subject" | cut -d: -f1 || true)
  done
done < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' \
           -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) -print0 | sort -z)

if [ "$found" -ne 0 ]; then
  echo "check-portable: Linux in portable files (move it behind a header into a linux/ folder)" >&2
  exit 1
fi
echo "check-portable: $checked portable files clean"
