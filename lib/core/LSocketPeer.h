// The identity the kernel gives with a connected local socket.
#pragma once

// True when the process at the other end of the connected local socket fd runs as this
// process's effective user; false when it runs as another user or the kernel cannot say.
bool LSocketPeerIsOwnUser(int fd);
