// When a file grew: each change of its size, timestamped on the steady clock as the kernel
// reports the write (inotify). The recorder writes each message it receives into its WAV at
// once, in the message's callback, so the moment the file first holds a frame is the moment
// the recorder's callback received it, give or take a wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FileGrowthWatch {
public:
  FileGrowthWatch() = default;
  FileGrowthWatch(const FileGrowthWatch&) = delete;
  FileGrowthWatch& operator=(const FileGrowthWatch&) = delete;
  ~FileGrowthWatch() { Stop(); }

  // The file must exist.
  bool Start(const std::string& path, std::string& error);
  void Stop();

  // The first moment the file was at least `bytes` long; false when it never was.
  bool FirstReached(uint64_t bytes, std::chrono::steady_clock::time_point& when) const;

private:
  void Watch();

  struct Growth {
    uint64_t size;
    std::chrono::steady_clock::time_point when;
  };
  std::string path_;
  int inotify_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // growth_
  std::vector<Growth> growth_;
  std::thread thread_;
};
