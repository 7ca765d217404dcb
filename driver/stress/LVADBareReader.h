// The reading end of a bare socket baseline: what the recorder's transport does with a record,
// less the decoding, so that a benchmark or the stress program can set the driver's send beside
// a bare sendmsg() to a reader that is woken the same way.
#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Reads and discards records until the socket closes, waiting as the recorder's transport
// does (edge-triggered epoll, then reading until the socket is empty), so that the sender's
// wake-up of its reader costs the same on both sides of the comparison. Runs in a child
// process of its own, which it ends.
[[noreturn]] inline void LVADDrainAsTheRecorderWaits(int fd) {
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest) != 0) _exit(1);
  static char buffer[65536];
  for (;;) {
    epoll_event ready{};
    if (epoll_wait(poller, &ready, 1, -1) < 0 && errno != EINTR) _exit(1);
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) _exit(0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        _exit(0);
      }
    }
  }
}

// Starts a reader process of the above on a new record socket and returns the sending end
// (-1 when either could not be made); *reader is its pid.
inline int LVADStartBareReader(pid_t* reader) {
  int fds[2];
  *reader = -1;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);  // it keeps no copy of the sending end, or the close would never reach it
    LVADDrainAsTheRecorderWaits(fds[1]);
  }
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    return -1;
  }
  *reader = child;
  return fds[0];
}
