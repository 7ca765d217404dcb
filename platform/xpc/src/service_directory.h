// Named services: where their sockets live, and the listening socket of a service.
//
// A service name maps to "<service directory>/<name>". The directory is a setting: the
// environment variable PELKIN_XPC_SERVICE_DIR, else the system default under /run; a
// process may override it before its first connection (tests and demos run unprivileged in a
// private folder this way).
#pragma once

#include <string>

namespace pelkin::xpc {

// Reverse-DNS style names only: letters, digits, '.', '-', '_'; not starting with '.'.
bool IsValidServiceName(const char* name);

std::string ServiceSocketPath(const char* name);

struct ListeningSocket {
  int fd = -1;
  bool bound_here = false;  // false when systemd handed it over
  std::string path;
};

// The socket systemd passed for this service's path, or a new one bound here. A socket file
// that no one listens on any more is replaced; a live one makes this fail (fd -1).
ListeningSocket OpenServiceListener(const char* name);

}  // namespace pelkin::xpc
