// Delayed work: one thread sleeping until the earliest deadline of a heap of pending blocks.
//
// Each entry holds a node ready to submit and a reference to its target queue, so firing
// costs no allocation and a queue released meanwhile stays alive until its block is queued.
// Entries with equal deadlines fire in the order they were added. Started on first use and
// never destroyed (see worker_pool.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "work_item.h"

namespace pelkin::dispatch {

class TimerThread {
public:
  static TimerThread& Get();

  // Takes the node and one reference to node->queue.
  void Add(uint64_t deadline, BlockNode* node);

private:
  struct Entry {
    uint64_t deadline;
    uint64_t sequence;
    BlockNode* node;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };

  static void Main(void* raw_timers);
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> heap_;  // REQUIRES: mutex_; ordered by Later
  uint64_t next_sequence_ = 0;
  bool started_ = false;
};

}  // namespace pelkin::dispatch
