/*
 * A thread waits on an inotify watch and notes the time and the file's size when a write wakes it.
 * Only a larger size is kept, so the list rises and its first entry big enough answers a query. A
 * mutex lets queries run beside the thread.
 */
#include "tests/pulse/FileGrowthWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool FileGrowthWatch::Start(const std::string& path, std::string& error) {
  path_ = path;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0 || inotify_add_watch(inotify_, path.c_str(), IN_MODIFY) < 0) {
    error = "cannot watch " + path + ": " + std::strerror(errno);
    if (inotify_ >= 0) close(inotify_);
    inotify_ = -1;
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Watch(); });
  return true;
}

void FileGrowthWatch::Stop() {
  stop_ = true;
  // The join comes before the close because the thread still uses the descriptor; it notices the
  // flag within about one 50 ms poll.
  if (thread_.joinable()) thread_.join();
  if (inotify_ >= 0) close(inotify_);
  inotify_ = -1;
}

void FileGrowthWatch::Watch() {
  alignas(inotify_event) char events[4096];
  pollfd ready{inotify_, POLLIN, 0};
  while (!stop_) {
    if (poll(&ready, 1, 50) <= 0) continue;
    const auto when = std::chrono::steady_clock::now();
    // Unread events would make poll return at once again; the non-blocking read fails when none
    // are left, ending the loop.
    while (read(inotify_, events, sizeof events) > 0) {}
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) continue;
    const auto size = static_cast<uint64_t>(st.st_size);
    std::lock_guard lock(mutex_);
    if (growth_.empty() || size > growth_.back().size) growth_.push_back({size, when});
  }
}

bool FileGrowthWatch::FirstReached(uint64_t bytes, std::chrono::steady_clock::time_point& when) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(growth_.begin(), growth_.end(), [&](const Growth& g) { return g.size >= bytes; });
  if (it == growth_.end()) return false;
  when = it->when;
  return true;
}
