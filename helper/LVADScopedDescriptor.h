// One owned file descriptor, closed when it goes out of scope: the installer's walks hold many
// and leave by many early returns.
#pragma once

#include <unistd.h>

class LVADScopedDescriptor {
public:
  explicit LVADScopedDescriptor(int fd = -1) : fd_(fd) {}
  ~LVADScopedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  LVADScopedDescriptor(const LVADScopedDescriptor&) = delete;
  LVADScopedDescriptor& operator=(const LVADScopedDescriptor&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

private:
  int fd_;
};
