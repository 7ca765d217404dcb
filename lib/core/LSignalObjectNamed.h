// Named events between processes of one user, on Unix-domain stream sockets in the user's data
// folder (XDG_DATA_HOME): the waiter listens on the socket of the name, a signaller connects and
// sends one byte, and the waiter's wait accepts that connection.
//
// The socket's path is the data folder joined with the name and must fit in
// kLNamedEventPathSize bytes with its terminating zero; a longer one is refused, never cut: such
// an event has no address, its waiter never listens and its Signal() fails.
//
// Only peers of the waiter's own user count: a connection whose peer credentials (SO_PEERCRED)
// name another user is closed and ignored. Every socket is non-blocking and close-on-exec, so a
// silent peer never blocks a reset, and sending never raises SIGPIPE when the waiter is gone.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "lib/core/LPollWait.h"

inline constexpr size_t kLNamedEventPathSize = 104;

// The address shared by the three classes; empty (no path) when the name did not fit.
struct LSignalObjectNamedAddress {
  explicit LSignalObjectNamedAddress(const char* name);
  bool IsValid() const { return address.sun_path[0] != 0; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address); }
  socklen_t Length() const { return sizeof address; }
  const char* Path() const { return address.sun_path; }

  sockaddr_un address{};
};

// Connects to the waiter of the address and sends one byte: 0 on success, -1 when no waiter
// could be reached.
int LSignalObjectNamedSend(const LSignalObjectNamedAddress& address);

class LSignalObjectNamedWaiter {
public:
  explicit LSignalObjectNamedWaiter(const char* name);
  ~LSignalObjectNamedWaiter();
  LSignalObjectNamedWaiter(const LSignalObjectNamedWaiter&) = delete;
  LSignalObjectNamedWaiter& operator=(const LSignalObjectNamedWaiter&) = delete;

  // True when a signaller of this user connected within ms; the connection is kept (the one
  // kept before is closed) until the next wait or the end.
  bool WaitSignal(unsigned ms);
  // Drains what the kept connection has sent so far, without waiting for more.
  void Reset();
  bool IsListening() const { return fdListen >= 0; }

private:
  LSignalObjectNamedAddress adrSocket;
  int fdListen = -1;
  int fdConnection = -1;
  // The socket file this waiter made, so that it removes its own and not a successor's.
  dev_t nFileDevice = 0;
  ino_t nFileInode = 0;
};

class LSignalObjectNamedSignaller {
public:
  explicit LSignalObjectNamedSignaller(const char* name) : adrSocket(name) {}
  int Signal() { return LSignalObjectNamedSend(adrSocket); }

private:
  LSignalObjectNamedAddress adrSocket;
};

// Signals like the signaller; its connection descriptor is never opened by the library, and
// Reset and the destructor act on it only when it is.
class LSignalObjectNamed {
public:
  explicit LSignalObjectNamed(const char* name) : adrSocket(name) {}
  ~LSignalObjectNamed();
  LSignalObjectNamed(const LSignalObjectNamed&) = delete;
  LSignalObjectNamed& operator=(const LSignalObjectNamed&) = delete;

  int Signal() { return LSignalObjectNamedSend(adrSocket); }
  void Reset();

private:
  LSignalObjectNamedAddress adrSocket;
  int fdConnection = -1;
};
