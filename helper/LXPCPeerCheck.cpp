// The peer check: the requirement's users and programs against what the kernel says of the
// connecting process through its process handle (LXPCPeerProcess.h), confirmed afterwards
// against that handle.
#include "helper/LXPCPeerCheck.h"

#include "helper/LXPCPeerProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Inode numbers are unique only within one file system, so the device must match too. Two
// different paths to one file, such as a hard link, compare equal.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

const char* LXPCPeerVerdictText(LXPCPeerVerdict verdict) {
  switch (verdict) {
    case LXPCPeerVerdict::Accepted:
      return "accepted";
    case LXPCPeerVerdict::PidOutOfRange:
      return "process id out of range";
    case LXPCPeerVerdict::UserNotAllowed:
      return "user not allowed";
    case LXPCPeerVerdict::NoProcessHandle:
      return "no process handle from the socket";
    case LXPCPeerVerdict::ProcessGone:
      return "process has ended";
    case LXPCPeerVerdict::IdentityMismatch:
      return "process handle and credentials disagree";
    case LXPCPeerVerdict::ExecutableUnreadable:
      return "executable cannot be read";
    case LXPCPeerVerdict::ExecutableNotAllowed:
      return "executable not allowed";
  }
  // Reached only for a value outside the enum; without a default case, compilers can warn when a
  // new verdict lacks its text.
  return "unknown";
}

bool LXPCPidInRange(long pid, long pidMax) { return pid >= 1 && pid < pidMax; }

// stat follows symbolic links, so owner and mode are judged on the target, not on the link.
bool LXPCIsTrustedExecutable(const char* path, std::string* why) {
  auto fail = [&](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (path == nullptr || path[0] != '/') return fail("not an absolute path");
  struct stat st;
  if (::stat(path, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail("not owned by root");
  // Mode 0755 leaves 0 here and passes; 0775 leaves 020 and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by group or others");
  return true;
}

// The first failed test decides. Refusals before the program is read leave sExecutable empty.
LXPCPeerReport LXPCCheckPeer(const LXPCPeerRequirement& requirement, const LXPCPeerFacts& peer) {
  LXPCPeerReport report;
  auto verdict = [&](LXPCPeerVerdict v) {
    report.eVerdict = v;
    return report;
  };
  if (!LXPCPidInRange(peer.nPid, LXPCReadPidMax())) return verdict(LXPCPeerVerdict::PidOutOfRange);
  if (!requirement.arUsers.empty()) {
    bool known = false;
    for (uid_t uid : requirement.arUsers) known = known || uid == peer.nUid;
    if (!known) return verdict(LXPCPeerVerdict::UserNotAllowed);
  }
  if (peer.nPidfd < 0) return verdict(LXPCPeerVerdict::NoProcessHandle);

  long pid = LXPCPeerPidOfHandle(peer.nPidfd);
  if (pid == LONG_MIN) return verdict(LXPCPeerVerdict::NoProcessHandle);
  if (pid == -1) return verdict(LXPCPeerVerdict::ProcessGone);
  // A handle outside our pid namespace gives 0 and ends here too, since nPid is at least 1 by now.
  if (pid != peer.nPid) return verdict(LXPCPeerVerdict::IdentityMismatch);

  // The program is read by pid, which is only the peer's for as long as the handle's process
  // has not been reaped; the liveness test afterwards settles that.
  const LXPCPeerProgram program = LXPCReadPeerProgram(pid);
  // Tested before bStatted, so a process that ended during the read is reported as gone, not as
  // unreadable.
  if (!LXPCPeerHandleIsLive(peer.nPidfd)) return verdict(LXPCPeerVerdict::ProcessGone);
  report.sExecutable = program.sPath;
  if (!program.bStatted) return verdict(LXPCPeerVerdict::ExecutableUnreadable);

  // An empty list refuses every peer, unlike an empty user list.
  for (const std::string& allowed : requirement.arExecutables) {
    struct stat st;
    // Looked up afresh for each peer, so a program replaced on disk counts from the next check. An
    // entry that fails is skipped and the later ones still get their turn.
    if (!LXPCIsTrustedExecutable(allowed.c_str(), nullptr) || ::stat(allowed.c_str(), &st) != 0) continue;
    if (SameFile(st, program.stExecutable)) return verdict(LXPCPeerVerdict::Accepted);
  }
  return verdict(LXPCPeerVerdict::ExecutableNotAllowed);
}
