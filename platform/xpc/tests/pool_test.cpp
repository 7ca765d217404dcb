// The block pool when blocks are made on one thread and released on another, as received
// messages are, so that they travel back through the shared stock: no block is ever handed
// out twice while in use, and none changes while its owner holds it. (Sanitizer builds
// bypass the caches; there this runs against the heap.)
#include "platform/xpc/src/pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

using namespace pelkin::xpc;

namespace {

struct Block {
  void* data;
  size_t size;
  uint8_t fill;
};

// A hand-over queue from the making thread to the releasing one.
class Conveyor {
public:
  void Put(Block b) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(b);
    cv_.notify_one();
  }
  bool Take(Block* b) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    *b = items_.front();
    items_.pop_front();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> items_;
  bool closed_ = false;
};

// The head (where a free block keeps its link), the middle and the tail still hold the fill.
bool Filled(const Block& b) {
  const auto* bytes = static_cast<const uint8_t*>(b.data);
  for (size_t at : {size_t{0}, b.size / 2, b.size - 16}) {
    for (size_t i = at; i < at + 16; ++i) {
      if (bytes[i] != b.fill) return false;
    }
  }
  return true;
}

TEST(Pool, BlocksMadeOnOneThreadAndReleasedOnAnotherStayIntact) {
  constexpr size_t kSizes[] = {40, 100, 4097, 9000, 70000};  // at least 32: see Filled
  constexpr int kRounds = 20000;
  Conveyor conveyor;
  std::mutex live_mu;
  std::set<void*> live;
  bool aliased = false, overwritten = false;

  std::thread releaser([&] {
    Block b;
    while (conveyor.Take(&b)) {
      if (!Filled(b)) overwritten = true;
      {
        std::lock_guard<std::mutex> lock(live_mu);
        live.erase(b.data);
      }
      PoolFree(b.data, b.size);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    size_t size = kSizes[i % std::size(kSizes)];
    Block b{PoolAllocate(size), size, static_cast<uint8_t>(i)};
    {
      std::lock_guard<std::mutex> lock(live_mu);
      if (!live.insert(b.data).second) aliased = true;
    }
    std::memset(b.data, b.fill, b.size);
    conveyor.Put(b);
  }
  conveyor.Close();
  releaser.join();
  EXPECT_FALSE(aliased) << "a block was handed out while still in use";
  EXPECT_FALSE(overwritten) << "a block changed while its owner held it";
}

}  // namespace
