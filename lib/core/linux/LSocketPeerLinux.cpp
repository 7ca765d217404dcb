/*
 * Compares the uid the kernel recorded for the socket's peer with our effective uid.
 */
#include "lib/core/LSocketPeer.h"

#include <sys/socket.h>
#include <unistd.h>

bool LSocketPeerIsOwnUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == geteuid();
}
