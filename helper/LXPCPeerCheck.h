// The check applied to every process that connects to the helper: which programs, run by
// which users, may speak to it.
//
// The requirement names the allowed programs by absolute path and, optionally, the allowed
// users. A program counts only while its file is trusted: a regular file owned by root (or by
// the user the helper runs as, who could change the helper itself just as well) that neither
// its group nor others may write. The peer's program is compared with the allowed ones by
// device and inode, never by name.
//
// The peer is named by the process handle the socket gave at connect time (a pidfd), not by
// its bare pid, which another process may have taken over since. Every decision is confirmed
// afterwards against that handle: the process it names must still be alive, so that the
// program looked at was its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct LXPCPeerRequirement {
  std::vector<std::string> arExecutables;  // absolute paths
  std::vector<uid_t> arUsers;              // empty: any user
};

enum class LXPCPeerVerdict {
  Accepted,
  PidOutOfRange,  // not between 1 and the kernel's largest pid
  UserNotAllowed,
  NoProcessHandle,       // the socket gave no pidfd: no safe way to tell who it is
  ProcessGone,           // the connecting process has ended (its pid may be someone else's)
  IdentityMismatch,      // the pidfd and the socket's credentials disagree
  ExecutableUnreadable,  // its program could not be looked at
  ExecutableNotAllowed,
};

const char* LXPCPeerVerdictText(LXPCPeerVerdict verdict);

struct LXPCPeerFacts {
  pid_t nPid = 0;  // from the socket's credentials at connect time
  uid_t nUid = static_cast<uid_t>(-1);
  int nPidfd = -1;  // borrowed; -1 when the socket gave none
};

struct LXPCPeerReport {
  LXPCPeerVerdict eVerdict = LXPCPeerVerdict::NoProcessHandle;
  std::string sExecutable;  // the peer's program as far as it could be read, else empty
};

// The pid range test: 1 up to the largest pid the kernel hands out (pid_max - 1).
bool LXPCPidInRange(long pid, long pidMax);
// The kernel's pid_max, or its documented ceiling when it cannot be read.
long LXPCReadPidMax();

// Whether a path may stand in a requirement: absolute, and its file trusted as described
// above. On false, `why` says what is wrong.
bool LXPCIsTrustedExecutable(const char* path, std::string* why);

LXPCPeerReport LXPCCheckPeer(const LXPCPeerRequirement& requirement, const LXPCPeerFacts& peer);
