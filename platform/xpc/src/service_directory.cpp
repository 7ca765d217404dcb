/*
 * Turns a service name into a listening Unix socket under one process-wide directory, which is
 * settled on first use from the setter, the environment or the default. Opening a listener prefers
 * a matching socket passed by systemd; otherwise it makes the folders, binds, replaces a stale
 * socket file if need be, and listens. On failure the result carries the path, with no descriptor
 * stored in it.
 */
#include "service_directory.h"

#include <xpc/xpc.h>

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pelkin::xpc {

namespace {

constexpr const char* kDefaultServiceDirectory = "/run/pelkines/xpc";

std::mutex gDirectoryMutex;
std::string* gDirectory = nullptr;  // guarded by gDirectoryMutex; never freed

const std::string& Directory() {
  std::lock_guard<std::mutex> lock(gDirectoryMutex);
  if (gDirectory == nullptr) {
    const char* env = std::getenv("PELKIN_XPC_SERVICE_DIR");
    gDirectory = new std::string(env != nullptr && *env != '\0' ? env : kDefaultServiceDirectory);
  }
  return *gDirectory;
}

// Makes each prefix in turn: /run, /run/pelkines, then /run/pelkines/xpc. The search starts at 1
// to pass over the leading slash. Failure is not reported here; a missing folder shows up as a
// failed bind.
void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Room must remain for the terminating zero left by the memset: with Linux's 108-byte sun_path,
  // 107 characters fit.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// With no slash and no leading dot, a name stays a single entry directly inside the service
// directory.
bool IsValidServiceName(const char* name) {
  if (name == nullptr || *name == '\0' || *name == '.') return false;
  size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    char c = *p;
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return length <= 64;
}

std::string ServiceSocketPath(const char* name) { return Directory() + "/" + name; }

ListeningSocket OpenServiceListener(const char* name) {
  ListeningSocket result;
  result.path = ServiceSocketPath(name);
  sockaddr_un addr;
  if (!FillAddress(result.path, &addr)) return result;

  // Started on demand: systemd holds the socket and passes it on.
  int passed = sd_listen_fds(0);
  // Passing 0 above keeps systemd's environment variables, so a later call for another name can
  // search the same descriptors. A negative count skips the loop.
  for (int i = 0; i < passed; ++i) {
    int fd = SD_LISTEN_FDS_START + i;
    if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, result.path.c_str(), 0) > 0) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      result.fd = fd;
      return result;
    }
  }

  MakeFolders(Directory());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return result;
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (bound != 0 && errno == EADDRINUSE) {
    // A socket file is there. If someone still answers on it, the service is taken.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    struct stat st;
    // lstat does not follow links, so a symlink or plain file at the path is left alone and the
    // open fails.
    if (alive || lstat(result.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      close(fd);
      return result;
    }
    unlink(result.path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return result;
    }
  } else if (bound != 0) {
    close(fd);
    return result;
  }
  // Anyone may knock; the service decides whom it serves (its peer check).
  chmod(result.path.c_str(), 0666);
  if (listen(fd, SOMAXCONN) != 0) {
    close(fd);
    unlink(result.path.c_str());
    return result;
  }
  result.fd = fd;
  result.bound_here = true;
  return result;
}

}  // namespace pelkin::xpc

// Called before first use, this wins over the environment; called later, it affects paths built
// from then on, not sockets already bound.
void xpc_set_service_directory(const char* path) {
  if (path == nullptr) return;
  std::lock_guard<std::mutex> lock(pelkin::xpc::gDirectoryMutex);
  if (pelkin::xpc::gDirectory == nullptr) {
    pelkin::xpc::gDirectory = new std::string(path);
  } else {
    *pelkin::xpc::gDirectory = path;
  }
}

const char* xpc_get_service_directory(void) { return pelkin::xpc::Directory().c_str(); }
