// What the kernel says about a connecting process, through the process handle (pidfd) its
// socket gave. Internal to the peer check.
#pragma once

#include <sys/stat.h>

#include <string>

// The pid the handle names in our pid namespace: > 0 while the process runs (or is a zombie),
// -1 once it has been reaped, 0 when it is outside our namespace; LONG_MIN on failure.
long LXPCPeerPidOfHandle(int pidfd);

// True while the process the handle names has not been reaped.
bool LXPCPeerHandleIsLive(int pidfd);

// The program a running process executes. Valid only for as long as pid is still the peer's:
// the caller confirms that with LXPCPeerHandleIsLive afterwards.
struct LXPCPeerProgram {
  bool bStatted = false;  // stExecutable holds the program file's status
  struct stat stExecutable {};
  std::string sPath;  // the program's path as the kernel shows it; empty if unreadable
};
LXPCPeerProgram LXPCReadPeerProgram(long pid);
