// A handle on the process at the other end of a socket, taken as the connection is accepted.
//
// Where the kernel has it (Linux 6.5), SO_PEERPIDFD gives a pidfd of the process that
// connected, which no pid reuse can fool. On older kernels the pid from SO_PEERCRED is opened
// with pidfd_open (Linux 5.3), and the process it names is taken only if it had started by the
// time the connection was accepted and holds the other end of the socket (found through the
// kernel's socket diagnostics and the process's descriptors): a process that took over the pid
// of one that connected and went cannot pass.
#pragma once

#include <sys/types.h>

// Older C libraries do not name it yet; the number is the kernel's.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace pelkin::xpc {

// The pidfd for the peer of `socket`, whose SO_PEERCRED pid is `pid`, or -1. Call it right
// after the accept: its own start is taken as the moment of acceptance.
int OpenPeerPidfd(int socket, pid_t pid);

}  // namespace pelkin::xpc
