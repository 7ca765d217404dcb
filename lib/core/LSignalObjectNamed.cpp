/*
 * An address is worked out once, when its object is constructed, and stays empty if the name is
 * refused. A signal is one whole short connection: connect, send, close. The waiter binds and
 * listens in its constructor, so a signal sent before the first wait is already queued by the
 * kernel. Each successful wait takes one connection from that queue, and the last one taken is
 * what a reset drains.
 */
#include "lib/core/LSignalObjectNamed.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/core/LFile.h"
#include "lib/core/LSocketPeer.h"

namespace {

// The descriptor must be non-blocking, or the last read would hang on a peer that stays connected.
// A negative one is ignored, so a reset before the first signal does nothing.
void Drain(int fd) {
  if (fd < 0) return;
  unsigned char chunk[64];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // end, nothing more for now (EAGAIN), or a failure
  }
}

}  // namespace

LSignalObjectNamedAddress::LSignalObjectNamedAddress(const char* name) {
  address.sun_family = AF_UNIX;
  char folder[kLFilePathSize];
  char path[kLFilePathSize];
  LFile::GetUserDataFolder(folder);
  if (name == nullptr || name[0] == 0) return;
  // A join that the path buffer would cut names another socket than the one asked for, and
  // so does one that the address cannot hold: both are refused.
  if (std::strlen(folder) + 1 + std::strlen(name) >= sizeof path) return;
  const size_t written = LFile::_MakeFilePath(path, folder, name, "");
  const size_t length = std::strlen(path);
  // The terminator counts: 103 characters need 104 bytes and pass, 104 need 105 and are refused.
  if (written != std::strlen(name) || length + 1 > kLNamedEventPathSize) return;
  std::memcpy(address.sun_path, path, length + 1);
}

int LSignalObjectNamedSend(const LSignalObjectNamedAddress& address) {
  if (!address.IsValid()) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, address.Get(), address.Length()) != 0) {
    // EAGAIN: the waiter's backlog is full of earlier signals, which it has yet to take; it
    // is set already.
    const bool pending = errno == EAGAIN;
    close(fd);
    return pending ? 0 : -1;
  }
  const unsigned char one = 1;
  ssize_t sent;
  do {
    sent = send(fd, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  const int closed = close(fd);
  return sent == 1 ? closed : -1;
}

LSignalObjectNamedWaiter::LSignalObjectNamedWaiter(const char* name) : adrSocket(name) {
  if (!adrSocket.IsValid()) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // bind fails on a path that exists, so a socket file left by an earlier waiter has to go first.
  unlink(adrSocket.Path());
  struct stat made {};
  if (bind(fd, adrSocket.Get(), adrSocket.Length()) != 0 || listen(fd, 5) != 0 || lstat(adrSocket.Path(), &made) != 0) {
    close(fd);
    return;
  }
  fdListen = fd;
  nFileDevice = made.st_dev;
  nFileInode = made.st_ino;
}

LSignalObjectNamedWaiter::~LSignalObjectNamedWaiter() {
  if (fdConnection >= 0) close(fdConnection);
  if (fdListen < 0) return;
  close(fdListen);
  struct stat now {};
  // A later waiter of the same name replaces the file with its own; the path then leads to another
  // inode and is left alone.
  if (lstat(adrSocket.Path(), &now) == 0 && now.st_dev == nFileDevice && now.st_ino == nFileInode) {
    unlink(adrSocket.Path());
  }
}

bool LSignalObjectNamedWaiter::WaitSignal(unsigned ms) {
  if (fdListen < 0) return false;
  const uint64_t start = LMonotonicMilliseconds();
  for (;;) {
    // Recomputed each round, so ignored peers don't extend the wait: with ms 100 and 30 elapsed,
    // 70 remain. At zero the queue still gets one last look.
    unsigned left = ms;
    if (ms != kLWaitForever) {
      const uint64_t elapsed = LMonotonicMilliseconds() - start;
      left = elapsed >= ms ? 0 : static_cast<unsigned>(ms - elapsed);
    }
    pollfd entry{fdListen, POLLIN, 0};
    if (LPollWait(&entry, 1, left) < 0) return false;
    int connection = accept4(fdListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      // A poll that timed out also comes through here with EAGAIN; the loop ends after a round
      // that had no time left.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        if (left == 0) return false;
        continue;
      }
      return false;
    }
    if (!LSocketPeerIsOwnUser(connection)) {
      close(connection);
      if (left == 0) return false;
      continue;
    }
    if (fdConnection >= 0) close(fdConnection);
    fdConnection = connection;
    return true;
  }
}

void LSignalObjectNamedWaiter::Reset() { Drain(fdConnection); }

LSignalObjectNamed::~LSignalObjectNamed() {
  if (fdConnection < 0) return;
  close(fdConnection);
  unlink(adrSocket.Path());
}

void LSignalObjectNamed::Reset() { Drain(fdConnection); }
